/*
 * Turns each change to the network into one run of a bash script and lets code work inside the
 * namespaces that result. `NatNetwork` passes the script a command word and its process-specific
 * prefix, and reads success from the exit code and the reason for a failure from the captured
 * output. `up` clears away old namespaces before it builds, and `down` acts only after an `up`.
 * `NamespaceIoService` finds a namespace by name under /var/run/netns, so the network has to be up
 * before one is constructed.
 */
#include "netns/nat_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace tarvo::testing {

namespace {

constexpr const char* kPrefixStem = "tvnat";

// Looks in four fixed directories and not in the PATH variable, so a tool installed elsewhere
// counts as missing.
bool executableOnPath(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The word the script takes for a router kind. Without a `default` label the compiler can warn
// when a new kind has no case here.
const char* natName(NatKind kind) {
  switch (kind) {
    case NatKind::EndpointIndependent:
      return "eim";
    case NatKind::PortChanging:
      return "random";
    case NatKind::FullCone:
      return "full";
    case NatKind::SharedWithA:
      return "shared";
    case NatKind::None:
      break;
  }
  return "none";
}

// Runs the program without a shell; its standard output and error go to `output`.
int runProgram(const std::vector<std::string>& arguments, std::string* output) {
  // Both ends are close-on-exec, so the child keeps just the copies that dup2 makes on its
  // standard output and error. No stray write end is left in it to hold back the end of the
  // output.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // The pointers refer to the strings in `arguments`, which outlive the spawn; exec needs the
  // closing null. posix_spawn does not search PATH, so the first argument has to be a full path.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string text;
  // Reads to the end before waiting for the child: a child that fills the pipe would block on its
  // write while we blocked in waitpid. The end comes once every write end is closed, which is why
  // ours is closed first.
  if (spawned == 0) {
    std::array<char, 4096> chunk;
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], chunk.data(), chunk.size());
      if (n > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  } else {
    text = std::string("posix_spawn: ") + std::strerror(spawned);
  }
  ::close(pipeFds[0]);
  if (output) *output = text;
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 stands for a pipe or spawn failure and for death by a signal, so it cannot be confused with
  // an exit code (0 to 255).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

NatNetwork::NatNetwork() : prefix_(kPrefixStem + std::to_string(::getpid())) {}

NatNetwork::~NatNetwork() { down(); }

std::string NatNetwork::scriptPath() {
#ifdef TARVO_TESTING_DIR
  return std::string(TARVO_TESTING_DIR) + "/netns/nat_topology.sh";
#else
  return "testing/netns/nat_topology.sh";
#endif
}

// Stops at the first thing missing, so `reason` names one cause even when several apply.
bool NatNetwork::available(std::string* reason) {
  auto fail = [reason](const std::string& text) {
    if (reason) *reason = text;
    return false;
  };
  if (::geteuid() != 0) return fail("network namespaces need root");
  if (!executableOnPath("ip")) return fail("the ip tool (iproute2) is missing");
  if (!executableOnPath("nft")) return fail("the nft tool (nftables) is missing");
  if (::access(scriptPath().c_str(), R_OK) != 0) return fail("missing " + scriptPath());
  return true;
}

bool NatNetwork::run(const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> command{"/bin/bash", scriptPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, output) == 0;
}

// Takes the process id out of each namespace name and runs the script's `down` for ids that no
// longer exist. For "tvnat4242-ha" the dash is at 9, the digits are the 4 characters from 5,
// "4242", and the prefix to remove is "tvnat4242".
void NatNetwork::removeStale() {
  // Namespaces of test processes that died before they could clean up.
  DIR* dir = ::opendir("/var/run/netns");
  if (!dir) return;
  std::vector<std::string> prefixes;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefixStem, 0) != 0) continue;
    const std::size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    const std::string digits =
        name.substr(std::strlen(kPrefixStem), dash - std::strlen(kPrefixStem));
    // Names that merely begin like ours are left alone.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 tests for existence without sending anything. Only ESRCH proves the process gone;
    // EPERM would mean it lives under another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) prefixes.push_back(name.substr(0, dash));
  }
  ::closedir(dir);
  // The removals wait until the directory is closed, so the listing does not change while it is
  // being read.
  for (const std::string& prefix : prefixes) {
    runProgram({"/bin/bash", scriptPath(), "down", prefix}, nullptr);
  }
}

bool NatNetwork::up(NatKind natA, NatKind natB, int lossPercent, std::string* error) {
  removeStale();
  down();
  std::string output;
  // Set before the script runs: `down` does nothing while this is false, and a build that fails
  // halfway must still be torn down.
  up_ = true;
  shared_ = natB == NatKind::SharedWithA;
  if (!run({"up", prefix_, natName(natA), natName(natB), std::to_string(lossPercent)}, &output)) {
    if (error) *error = "nat_topology.sh up failed: " + output;
    down();
    return false;
  }
  return true;
}

bool NatNetwork::setLoss(int lossPercent, std::string* error) {
  std::string output;
  if (run({"loss", prefix_, std::to_string(lossPercent)}, &output)) return true;
  if (error) *error = "nat_topology.sh loss failed: " + output;
  return false;
}

bool NatNetwork::setRate(int mbitPerSecond, std::string* error) {
  std::string output;
  // A negative rate fails without running the script, so the error then ends with an empty output.
  if (mbitPerSecond >= 0 && run({"rate", prefix_, std::to_string(mbitPerSecond)}, &output)) {
    return true;
  }
  if (error) *error = "nat_topology.sh rate failed: " + output;
  return false;
}

bool NatNetwork::addDropRule(const std::vector<std::string>& match, std::string* error) {
  // Each match word stays an argument of its own, after the command and the prefix.
  std::vector<std::string> arguments{"drop", prefix_};
  arguments.insert(arguments.end(), match.begin(), match.end());
  std::string output;
  if (run(arguments, &output)) return true;
  if (error) *error = "nat_topology.sh drop failed: " + output;
  return false;
}

bool NatNetwork::forgetMappingsOfNatA(std::string* error) {
  std::string output;
  if (run({"flush", prefix_, "na"}, &output)) return true;
  if (error) *error = "nat_topology.sh flush failed: " + output;
  return false;
}

// Separate from `available`, because the network can be built without this tool.
bool NatNetwork::canForgetMappings(std::string* reason) {
  if (executableOnPath("conntrack")) return true;
  if (reason) *reason = "the conntrack tool is missing";
  return false;
}

void NatNetwork::down() {
  if (!up_) return;
  run({"down", prefix_}, nullptr);
  up_ = false;
}

boost::asio::ip::address NatNetwork::hostAAddress() {
  return boost::asio::ip::make_address("10.0.1.2");
}
boost::asio::ip::address NatNetwork::hostBAddress() {
  return boost::asio::ip::make_address("10.0.2.2");
}
boost::asio::ip::address NatNetwork::natAPublic() {
  return boost::asio::ip::make_address("192.0.2.2");
}
boost::asio::ip::address NatNetwork::natBPublic() {
  return boost::asio::ip::make_address("198.51.100.2");
}
boost::asio::ip::address NatNetwork::hostBPublic() const {
  // Follows the kind given to the latest `up`; before any `up` it is NAT B's address.
  return shared_ ? natAPublic() : natBPublic();
}
boost::asio::ip::address NatNetwork::serverAddress1() {
  return boost::asio::ip::make_address("203.0.113.1");
}
boost::asio::ip::address NatNetwork::serverAddress2() {
  return boost::asio::ip::make_address("203.0.113.2");
}

// Starts the workers and returns once each has either entered the namespace or failed to. The work
// guard keeps `run` from returning while nothing is queued yet.
NamespaceIoService::NamespaceIoService(const std::string& name, unsigned threads)
    : work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  const std::string path = "/var/run/netns/" + name;
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves the calling thread alone, so every worker has to enter for itself.
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::lock_guard<std::mutex> guard(errorLock_);
        error_ = "cannot enter " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        // A failed worker is counted too, or the constructor would wait forever.
        ++started_;
        startedChanged_.notify_all();
        // Stays out of the io_context: nothing may run in the wrong namespace.
        return;
      }
      ::close(fd);
      {
        std::lock_guard<std::mutex> guard(errorLock_);
        ++started_;
        startedChanged_.notify_all();
      }
      io_.run();
    });
  }
  std::unique_lock<std::mutex> guard(errorLock_);
  // `workers_` is complete by now, so its size is the final target; with zero threads the wait
  // ends at once.
  startedChanged_.wait(guard, [&] { return started_ == workers_.size(); });
}

NamespaceIoService::~NamespaceIoService() {
  // Dropping the guard and stopping the context makes `run` return without running handlers still
  // queued; the joins then finish before the members the workers use are destroyed.
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) worker.join();
}

// Check this before using `call`: if no worker got in, nothing runs the posted task and `call`
// would wait without end.
bool NamespaceIoService::ok(std::string* reason) const {
  std::lock_guard<std::mutex> guard(errorLock_);
  if (reason) *reason = error_;
  return error_.empty();
}

}  // namespace tarvo::testing
