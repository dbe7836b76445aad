/*
 * Puts the owner's process id into each directory name, so that a later process can tell from the
 * name alone whether the owner is gone. The constructor sweeps such leftovers once per process and
 * then has mkdtemp create a unique folder, which the destructor deletes. The sweep and the
 * constructor must agree on the prefix and the form of the name.
 */
#include "support/temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>

namespace tarvo::test {

namespace {

constexpr char kPrefix[] = "tarvo-test-";

// The folder temporary directories go in: $TMPDIR, else /tmp.
std::string baseDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return base != nullptr && *base ? base : "/tmp";
}

}  // namespace

void removeFoldersOfEndedProcesses(const std::string& base) {
  boost::system::error_code error;
  // With the error code, a base that cannot be read just ends the loop instead of throwing.
  for (boost::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // tarvo-test-<pid>-XXXXXX
    const std::size_t digits = sizeof kPrefix - 1;
    // For "tarvo-test-123-abcdef" digits is 11 and dash is 14, which gives the pid "123".
    const std::size_t dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits) continue;
    const std::string pid = name.substr(digits, dash - digits);
    // Nine digits at most keep the number below 2^31, so stol cannot throw and the cast keeps the
    // value.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; EPERM means it
    // runs under another user, so its folder stays.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    boost::system::error_code ignored;
    boost::filesystem::remove_all(it->path(), ignored);
  }
}

TempDir::TempDir() {
  // A process that was killed (a time-out, an interrupted run) could not remove its folders:
  // the first folder a process makes clears those of processes that no longer exist.
  static std::once_flag swept;
  std::call_once(swept, [] { removeFoldersOfEndedProcesses(baseDir()); });
  std::string pattern = baseDir() + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X's in place, hence the writable, null-terminated copy.
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tarvo::test
