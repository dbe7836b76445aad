/*
 * Runs a STUN server as a child process on loopback and reports it as started only when it really
 * answers. Starting finds the program, then makes up to three attempts, each with a new temporary
 * directory and new ports: probe for free ports, fork and exec, then send binding requests until
 * all four address and port pairs reply. The process id and the directory are the shared state,
 * and stopping clears both. Failure texts copy the server's log, because stopping deletes the
 * directory that holds it.
 */
#include "stun/turnserver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on scope exit; -1 means none. Copying is deleted because two
// owners would close the same number twice, and by then it could belong to another socket.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

// Tests a port by really binding it. The probe socket closes on return, so the port is free again
// for the server but not reserved.
bool bindable(int type, const char* address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const sockaddr_in in = loopback(address, port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0;
}

// A UDP port that is free for UDP and TCP on both listener addresses right now.
std::uint16_t freePort(std::uint16_t avoid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in in = loopback("127.0.0.1", 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) continue;
    socklen_t length = sizeof in;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length);
    const std::uint16_t port = ntohs(in.sin_port);
    // The first port is no longer held when the second is sought, so the kernel may offer it
    // again.
    if (port == avoid) continue;
    if (bindable(SOCK_DGRAM, "127.0.0.2", port) && bindable(SOCK_STREAM, "127.0.0.1", port) &&
        bindable(SOCK_STREAM, "127.0.0.2", port)) {
      return port;
    }
  }
  return 0;
}

// A Binding Request without attributes.
std::array<std::uint8_t, 20> bindingRequest(std::mt19937& random) {
  // Type 0x0001, length 0 and the magic cookie 0x2112A442 fill the first 8 bytes; the other 12 are
  // the random transaction id.
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(random());
  return request;
}

// True when `address`:`port` answers a binding request within `timeout`.
bool answers(const char* address, std::uint16_t port, std::chrono::milliseconds timeout) {
  static thread_local std::mt19937 random(std::random_device{}());
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const std::array<std::uint8_t, 20> request = bindingRequest(random);
  const sockaddr_in to = loopback(address, port);
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd poll{fd.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts 0.4 ms down to 0, and a negative time-out would make poll wait without limit,
    // so at least 1 ms is passed. The loop condition ends the wait.
    if (::poll(&poll, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
    std::array<std::uint8_t, 1500> answer{};
    const ssize_t size = ::recv(fd.get(), answer.data(), answer.size(), 0);
    // An answer counts only with a full 20-byte header and our transaction id at offset 8; other
    // datagrams are dropped and the wait goes on.
    if (size >= 20 && std::memcmp(answer.data() + 8, request.data() + 8, 12) == 0) return true;
  }
  return false;
}

}  // namespace

TurnserverProcess::~TurnserverProcess() { stop(); }

std::string TurnserverProcess::executable() {
  // A non-empty variable decides alone: if its path is not executable the result is empty, and
  // PATH is not searched.
  if (const char* given = std::getenv("TARVO_TURNSERVER"); given != nullptr && *given != '\0') {
    return ::access(given, X_OK) == 0 ? given : "";
  }
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    std::string folder;
    while (std::getline(list, folder, ':')) {
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  // Added last, so a match on PATH wins.
  folders.push_back("/usr/bin");
  folders.push_back("/usr/sbin");
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/turnserver";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

boost::asio::ip::udp::endpoint TurnserverProcess::primary() const {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), port_};
}

boost::asio::ip::udp::endpoint TurnserverProcess::alternate() const {
  return {boost::asio::ip::make_address_v4("127.0.0.2"), altPort_};
}

std::string TurnserverProcess::log() const {
  if (directory_.empty()) return "";
  std::ifstream in(directory_ + "/turnserver.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TurnserverProcess::start(std::string* error) {
  std::string reason;
  const std::string program = executable();
  if (program.empty()) {
    reason = "turnserver not found (install coturn)";
  } else {
    // Does nothing when a server already runs. Another attempt helps when a port was taken between
    // the probe and the server's own bind. The return value, not the text, tells success.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
      if (startOnce(program, reason)) break;
    }
  }
  if (error != nullptr) *error = reason;
  return running();
}

bool TurnserverProcess::startOnce(const std::string& program, std::string& error) {
  // Clears what an earlier attempt left, such as the directory of a server that ended early.
  stop();
  char pattern[] = "/tmp/tarvo-turnserver-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  directory_ = pattern;
  port_ = freePort(0);
  altPort_ = freePort(port_);
  if (port_ == 0 || altPort_ == 0) {
    error = "no free port";
    removeDirectory();
    return false;
  }

  const std::string portText = std::to_string(port_);
  const std::string altPortText = std::to_string(altPort_);
  const std::string pidFile = directory_ + "/turn.pid";
  const std::string userDb = directory_ + "/turndb";
  const std::string logFile = directory_ + "/turnserver.log";
  std::vector<std::string> arguments = {program,        "-n",
                                        "-S",           "-L",
                                        "127.0.0.1",    "-L",
                                        "127.0.0.2",    "-p",
                                        portText,       "--alt-listening-port",
                                        altPortText,    "--no-tls",
                                        "--no-dtls",    "--no-cli",
                                        "--log-file",   "stdout",
                                        "--simple-log", "--pidfile",
                                        pidFile,        "--userdb",
                                        userDb,         "--no-software-attribute"};
  // These pointers refer into `arguments`, which must stay unchanged until the exec. The list ends
  // with a null pointer, as execve requires.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child asks for SIGKILL when its parent dies,
  // so a test that crashes or is killed leaves no server behind. Between fork and exec the
  // child makes only async-signal-safe calls on what was prepared here.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    removeDirectory();
    return false;
  }
  if (pid == 0) {
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that case. _exit skips the exit handlers and stream buffers inherited from the test.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The server logs to stdout, so this redirection is what fills the file that log() reads.
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    // The server must not hold the test's own sockets open.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  pid_ = pid;
  // The error text already holds the log here, so stop() may delete the directory.
  if (waitUntilAnswering(error)) return true;
  stop();
  return false;
}

bool TurnserverProcess::waitUntilAnswering(std::string& error) {
  // A bound for a start that failed, not an expected time: a loaded machine may take many
  // seconds to start the server, and the wait ends as soon as all listeners answer.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  const std::array<std::pair<const char*, std::uint16_t>, 4> listeners = {
      {{"127.0.0.1", port_},
       {"127.0.0.1", altPort_},
       {"127.0.0.2", port_},
       {"127.0.0.2", altPort_}}};
  std::size_t ready = 0;
  while (Clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. A match means it has ended and is now reaped, so the
    // id is dropped at once: the system may reuse it, and stop() must not signal a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "turnserver ended early: " + log();
      return false;
    }
    // A silent listener costs up to 100 ms, which paces the outer loop without a sleep and lets it
    // check the child between probes.
    while (ready < listeners.size() && answers(listeners[ready].first, listeners[ready].second,
                                               std::chrono::milliseconds(100))) {
      ++ready;
    }
    if (ready == listeners.size()) return true;
  }
  error = "turnserver did not answer within 60 s: " + log();
  return false;
}

void TurnserverProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    bool reaped = false;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so it counts as ended.
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // Blocking is fine here, since SIGKILL cannot be caught or ignored.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Comes after the child has ended, because the server writes its log in there. It also runs
  // without a child, to clean up after a failed start.
  removeDirectory();
}

void TurnserverProcess::removeDirectory() {
  if (directory_.empty()) return;
  // With an error code a failed removal is reported rather than thrown, which matters because the
  // destructor comes through here.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
  directory_.clear();
}

}  // namespace tarvo::testing
