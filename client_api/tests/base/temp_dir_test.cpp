#include "support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

namespace tarvo::test {
namespace {

// A pid that has ended: a child that exited and was reaped.
pid_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TempDirTest, FoldersOfEndedProcessesAreRemovedAndOthersKept) {
  TempDir base;
  const std::string ended = base.file("tarvo-test-" + std::to_string(endedPid()) + "-abc123");
  const std::string alive = base.file("tarvo-test-" + std::to_string(::getpid()) + "-def456");
  const std::string unnamed = base.file("tarvo-test-Qx7Lm2");  // no process id in its name
  const std::string other = base.file("unrelated-1-abc");
  for (const std::string& dir : {ended, alive, unnamed, other}) {
    ASSERT_TRUE(boost::filesystem::create_directories(dir + "/inner")) << dir;
    writeFile(dir + "/inner/file", "x");
  }
  removeFoldersOfEndedProcesses(base.path());
  EXPECT_FALSE(boost::filesystem::exists(ended));
  EXPECT_TRUE(boost::filesystem::exists(alive + "/inner/file"));
  EXPECT_TRUE(boost::filesystem::exists(unnamed + "/inner/file"));
  EXPECT_TRUE(boost::filesystem::exists(other + "/inner/file"));
}

TEST(TempDirTest, NameCarriesTheProcessId) {
  TempDir dir;
  const std::string name = boost::filesystem::path(dir.path()).filename().string();
  EXPECT_EQ(name.rfind("tarvo-test-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
}

}  // namespace
}  // namespace tarvo::test
