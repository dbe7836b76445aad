// The device world program (testing/world/tools/device_world_main.cpp) run as a child process
// for the tests that link only the shared library: started with a pipe on its standard input
// and output, read line by line, stopped by closing its input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace shared_library_test {

using namespace std::chrono_literals;

// The world program: started with a pipe on its standard input and output; stopped by
// closing its input (it then prints the requests it received).
class WorldProcess {
 public:
  ~WorldProcess() { stop(); }

  bool start(const std::vector<std::string>& arguments, std::string& error) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all = {TARVO_DEVICE_WORLD};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, TARVO_DEVICE_WORLD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      error = std::string("spawn: ") + std::strerror(spawned);
      return false;
    }
    return true;
  }

  // The next line of its output, waiting at most `limit`; false at its end or on time-out.
  bool readLine(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and collects the "request=" lines up to "end".
  std::vector<std::string> finish() {
    std::vector<std::string> requests;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    std::string line;
    while (readLine(line, 30s) && line != "end") {
      if (line.rfind("request=", 0) == 0) requests.push_back(line.substr(8));
    }
    stop();
    return requests;
  }

  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      int status = 0;
      // Bounded: ask once more by signal when it does not end by itself.
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        if (i == 200) ::kill(pid_, SIGTERM);
        std::this_thread::sleep_for(50ms);
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      exitStatus_ = status;
    }
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  int exitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exitStatus_ = -1;
  std::string buffered_;
};

}  // namespace shared_library_test
