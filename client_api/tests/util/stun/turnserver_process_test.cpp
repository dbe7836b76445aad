// The coturn helper itself: a test process that dies without stopping its server takes the
// server with it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stun/turnserver_process.h"

namespace tarvo::testing {
namespace {

// True while `pid` is a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  if (!(stat >> pidField >> name >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(TurnserverProcessTest, ServerDiesWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The "crashing test": starts a server, reports its pid and directory and ends without
    // stopping it.
    ::close(fds[0]);
    TurnserverProcess* server = new TurnserverProcess;  // never destroyed, never stopped
    pid_t serverPid = server->start() ? server->pid() : -1;
    const std::string& directory = server->directory();
    if (::write(fds[1], &serverPid, sizeof serverPid) != sizeof serverPid ||
        ::write(fds[1], directory.data(), directory.size()) !=
            static_cast<ssize_t>(directory.size())) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t serverPid = -1;
  const ssize_t got = ::read(fds[0], &serverPid, sizeof serverPid);
  std::string directory;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) directory.append(chunk, n);
  ::close(fds[0]);
  // The dead child could not remove the server's directory: the test does.
  struct RemoveDirectory {
    const std::string& path;
    ~RemoveDirectory() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } removeDirectory{directory};
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof serverPid));
  ASSERT_GT(serverPid, 0) << "turnserver did not start";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(serverPid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool survived = alive(serverPid);
  if (survived) ::kill(serverPid, SIGKILL);  // leave nothing running either way
  EXPECT_FALSE(survived) << "turnserver " << serverPid << " outlived its parent";
}

}  // namespace
}  // namespace tarvo::testing
