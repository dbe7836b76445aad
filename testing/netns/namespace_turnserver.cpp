/*
 * Runs a STUN server as a child process inside a named network namespace and reports success only
 * when its four address and port pairs have answered. start creates a temporary directory for the
 * log and the server's files, spawns the program through `ip netns exec`, then probes it from a
 * thread that has entered the namespace. pid_ and directory_ record what there is to clean up, and
 * stop releases whichever is set. Failures inside start go through stop as well, so a failed start
 * leaves no process or directory behind.
 */
#include "netns/namespace_turnserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "stun/turnserver_process.h"

extern char** environ;

namespace tarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One binding request from a fresh socket; true when any answer comes within `wait`.
bool answers(const boost::asio::ip::address& address, std::uint16_t port,
             std::chrono::milliseconds wait) {
  // The socket belongs to the network namespace of the calling thread, so the caller must have
  // entered the right one. The address must be IPv4, as to_v4 throws for others.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address.to_v4().to_uint());
  // Binding request, no attributes, magic cookie, a fixed transaction id.
  const std::array<std::uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4,
                                                0x42, 't',  'a',  'r',  'v',  'o',  '-',
                                                'n',  'e',  't',  'n',  's',  '!'};
  bool answered = false;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      std::array<std::uint8_t, 1500> reply;
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      // A STUN header is 20 bytes long and type 0x0101 is a binding success response; an error
      // response or a shorter datagram does not count.
      answered = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

NamespaceTurnserver::~NamespaceTurnserver() { stop(); }

bool NamespaceTurnserver::start(const std::string& netns, const boost::asio::ip::address& primary,
                                const boost::asio::ip::address& alternate, std::string* error) {
  // Ends a server from an earlier start, so pid_ and directory_ are free for this one.
  stop();
  primary_ = primary;
  alternate_ = alternate;
  std::string reason;
  const std::string program = TurnserverProcess::executable();
  // Callers build the text before stop runs, which matters because stop may change errno and
  // deletes the log.
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    stop();
    return false;
  };
  if (program.empty()) return fail("turnserver not found (install coturn)");
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array. On failure
  // directory_ stays empty and stop removes nothing.
  char pattern[] = "/tmp/tarvo-nsturn-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  directory_ = pattern;
  const std::string logFile = directory_ + "/turnserver.log";
  // Two -L addresses and two ports make the four listeners probed later. The log goes to stdout,
  // which the spawn redirects into logFile, and the pid file and database lie in the temporary
  // directory, so stop removes them too.
  std::vector<std::string> arguments = {"/usr/sbin/ip",
                                        "netns",
                                        "exec",
                                        netns,
                                        program,
                                        "-n",
                                        "-S",
                                        "-L",
                                        primary.to_string(),
                                        "-L",
                                        alternate.to_string(),
                                        "-p",
                                        std::to_string(kPort),
                                        "--alt-listening-port",
                                        std::to_string(kAltPort),
                                        "--no-tls",
                                        "--no-dtls",
                                        "--no-cli",
                                        "--log-file",
                                        "stdout",
                                        "--simple-log",
                                        "--pidfile",
                                        directory_ + "/turn.pid",
                                        "--userdb",
                                        directory_ + "/turndb",
                                        "--no-software-attribute"};
  // posix_spawn does not search PATH, so the tool's other usual place is tried by full path.
  if (::access(arguments[0].c_str(), X_OK) != 0) arguments[0] = "/sbin/ip";
  std::vector<char*> argv;
  // The pointers lead into the strings of `arguments`, which must not change or go away before the
  // spawn; the program path is therefore settled first.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: stdout must already be the log file when stderr
  // becomes a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The server must not hold the test's own sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno. pid_ is still unset here,
  // so stop has no process to signal.
  if (spawned != 0) return fail(std::string("posix_spawn: ") + std::strerror(spawned));
  // `ip netns exec` replaces itself with the server, so this is the server's process id.
  pid_ = pid;
  if (!waitUntilAnswering(netns, reason)) return fail(reason);
  return true;
}

bool NamespaceTurnserver::waitUntilAnswering(const std::string& netns, std::string& error) {
  bool ready = false;
  // Asked from a thread inside the namespace: the listeners are not reachable from outside it.
  std::thread prober([&] {
    // setns moves only the calling thread, so the test's own threads stay in their namespace and
    // nothing has to be switched back.
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      // The text is made before close, which could overwrite errno.
      error = "cannot enter " + netns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    const std::array<std::pair<boost::asio::ip::address, std::uint16_t>, 4> listeners = {
        {{primary_, kPort}, {primary_, kAltPort}, {alternate_, kPort}, {alternate_, kAltPort}}};
    // A bound for a start that failed, not an expected time: a loaded machine may take many
    // seconds to start the server, and the wait ends as soon as all listeners answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    // Counts the leading listeners that have answered and is kept between rounds. If the first two
    // answer and the third does not, the next round begins with the third.
    std::size_t answered = 0;
    while (Clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs. Once it returns the id, the child is
      // reaped and the system may reuse that number, so pid_ is reset to keep stop from signalling
      // another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "turnserver ended early";
        return;
      }
      // A silent listener costs up to 100 ms; then the outer loop checks the deadline and the
      // child again.
      while (answered < listeners.size() &&
             answers(listeners[answered].first, listeners[answered].second,
                     std::chrono::milliseconds(100))) {
        ++answered;
      }
      if (answered == listeners.size()) {
        ready = true;
        return;
      }
    }
    error = "turnserver did not answer within 60 s";
  });
  // `ready`, `error` and pid_ are written by the prober without a lock; they may be read only
  // after this join.
  prober.join();
  // The log is added now because the caller's failure path deletes it.
  if (!ready) error += ": " + log();
  return ready;
}

void NamespaceTurnserver::stop() {
  // Guards the kill as well: an id of -1 would signal every process the test is allowed to signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
    bool reaped = false;
    while (Clock::now() < deadline && !reaped) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means that there is no such child left to wait for, which counts as ended.
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // The server has had 3 seconds to end on SIGTERM. SIGKILL cannot be caught or ignored, so the
    // wait that follows can block without a time limit.
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Done after the process has ended, so it cannot write there any more. The overload with an
  // error code does not throw on a failed removal, which matters as the destructor runs this.
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

std::string NamespaceTurnserver::log() const {
  // After stop, or before a start, the result is empty; a log file that cannot be opened gives an
  // empty string too. While the server runs this is what it has written so far.
  if (directory_.empty()) return std::string();
  std::ifstream in(directory_ + "/turnserver.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarvo::testing
