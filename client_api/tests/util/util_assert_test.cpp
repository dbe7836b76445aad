/*
 * Triggers Boost assertion failures and checks the two ways they can end: an exception when
 * exitOnBoostAssertFail is 0, or process exit with status 1 when it is 1 or no configuration has
 * been read. The handler remembers across calls that a failure was already recorded, so the
 * throwing tests reset it before and after each run. The exit tests run the failure in a child
 * process that shares the parent's data directory through an environment variable, and the parent
 * then reads the crash log the child left.
 */
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/assert.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "util/util.h"

namespace tarvo {
namespace {

using test::LogCapture;
using test::readFile;
using test::TestDataHome;
using test::writeFile;

// The kernel's thread id in lower-case hex without prefix or padding, so 255 gives "ff". A 64-bit
// value needs at most 16 digits, which the buffer holds with its ending zero.
std::string hexTid() {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%lx", static_cast<unsigned long>(::syscall(SYS_gettid)));
  return buffer;
}

// The record carries the id of the failing thread, so this must be called on the thread that
// triggers the assertion.
std::string expectedRecord(const std::string& expression, const std::string& function,
                           const std::string& file, long line) {
  return "Application thrd {" + hexTid() + "} aborted as assertion '" + expression +
         "' failed in " + file + ", line " + std::to_string(line) + " (" + function + ")";
}

// Each crash-log line: ISO time (fraction only when not zero), ": ", the record, '\n'.
void expectCrashLog(const std::string& content, const std::string& record) {
  // The colons inside the time are followed by digits, not by a space, so the first ": " is the
  // end of the time.
  const std::size_t separator = content.find(": ");
  ASSERT_NE(separator, std::string::npos) << content;
  EXPECT_TRUE(std::regex_match(content.substr(0, separator),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)")))
      << content;
  // Comparing everything after the separator also proves that the log holds just this one record.
  EXPECT_EQ(content.substr(separator + 2), record + "\n");
}

void checkPointer(const int* p) { BOOST_ASSERT(p != nullptr); }
void checkPointerWithMessage(const int* p) { BOOST_ASSERT_MSG(p != nullptr, "a note"); }

class AssertionTest : public ::testing::Test {
 protected:
  // Without the reset, a failure in one test would count as a later one in the next, which would
  // then find neither a crash log nor a log line.
  void SetUp() override { resetAssertionHandlerForTesting(); }
  void TearDown() override { resetAssertionHandlerForTesting(); }
  std::string crashLog() const { return readFile(home_.dataFile("tarvo-crash-log.txt")); }

  TestDataHome home_;
  // With 0 the handler throws, so the test process survives and can inspect the result.
  test::TestConfiguration configuration_{"exitOnBoostAssertFail=0\n"};
  LogCapture capture_;
};

TEST_F(AssertionTest, FirstFailureIsRecordedOnceAndThrown) {
  const std::string record = expectedRecord("px != 0", "void f(int)", "src/x.cpp", 42);
  std::string message;
  try {
    boost::assertion_failed("px != 0", "void f(int)", "src/x.cpp", 42);
    FAIL() << "returned";
  } catch (const AssertionFailedException& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Boost assertion failure: " + record);
  expectCrashLog(crashLog(), record);
  ASSERT_EQ(capture_.count(record), 1);
  for (const std::string& line : capture_.messages()) {
    if (line.find(record) != std::string::npos) {
      EXPECT_NE(line.find("[_______LOG,error]"), std::string::npos) << line;
    }
  }

  // A later failure writes and logs nothing, and still does not return.
  capture_.clear();
  const std::string before = crashLog();
  EXPECT_THROW(boost::assertion_failed("second", "g()", "y.cpp", 1), AssertionFailedException);
  EXPECT_EQ(crashLog(), before);
  EXPECT_EQ(capture_.count("aborted as assertion"), 0);
}

TEST_F(AssertionTest, MessageFormWritesTheSameRecordWithoutItsMessage) {
  EXPECT_THROW(boost::assertion_failed_msg("ok()", "secret note", "void h()", "z.cpp", 9),
               AssertionFailedException);
  const std::string record = expectedRecord("ok()", "void h()", "z.cpp", 9);
  expectCrashLog(crashLog(), record);
  EXPECT_EQ(crashLog().find("secret note"), std::string::npos);
  EXPECT_EQ(capture_.count("secret note"), 0);
}

TEST_F(AssertionTest, BoostChecksReachTheHandlerInEveryBuild) {
  try {
    checkPointer(nullptr);
    FAIL() << "returned";
  } catch (const AssertionFailedException& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("aborted as assertion 'p != nullptr' failed in "), std::string::npos);
    // The line number is left out because it moves with every edit above checkPointer.
    EXPECT_NE(what.find("util_assert_test.cpp, line "), std::string::npos) << what;
    EXPECT_NE(what.find("checkPointer"), std::string::npos) << what;
  }
  // The failure above used up the one recording. Without this reset the next failure would write
  // nothing, and the missing note would prove nothing.
  resetAssertionHandlerForTesting();
  EXPECT_THROW(checkPointerWithMessage(nullptr), AssertionFailedException);
  EXPECT_EQ(crashLog().find("a note"), std::string::npos);
  int value = 0;
  EXPECT_NO_THROW(checkPointer(&value));
}

TEST_F(AssertionTest, NoDataDirectoryWritesAndLogsNothing) {
  const std::string file = home_.root() + "/in-the-way";
  // A plain file stands where the home directory should be, so no directory can be created below
  // it, even when the test runs as root.
  writeFile(file, "x");
  CommonEnvironment::instance()->setHomeDirOverride(file);
  testing::internal::CaptureStderr();
  EXPECT_THROW(boost::assertion_failed("e", "f()", "g.cpp", 3), AssertionFailedException);
  // Ends the capture; the text itself is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(file), "x");
  EXPECT_EQ(capture_.count("aborted as assertion"), 0);
}

// The death tests re-run the test in a child process; the child finds the parent's data home
// through this variable.
const char kInheritedHome[] = "TARVO_TEST_CRASH_XDG";

class AssertionExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test program again from the start, so SetUp runs there too
    // and must recognise the child by the inherited variable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = ::getenv(kInheritedHome)) {
      xdg_ = inherited;
      ::setenv("XDG_DATA_HOME", xdg_.c_str(), 1);
      // home_ stays null in the child, which therefore uses the parent's directory without owning
      // it.
      return;
    }
    home_ = std::make_unique<TestDataHome>();
    xdg_ = home_->xdgDataHome();
    // The child writes its cfg.ini straight into this directory, so it has to exist beforehand.
    boost::filesystem::create_directories(xdg_);
    ::setenv(kInheritedHome, xdg_.c_str(), 1);
  }
  // Left set, the variable would make the next test in this process take the child's branch and
  // reuse a directory that is not its own.
  void TearDown() override { ::unsetenv(kInheritedHome); }
  std::string crashLog() const { return readFile(xdg_ + "/Tarvo/tarvo-crash-log.txt"); }

  std::unique_ptr<TestDataHome> home_;
  std::string xdg_;
};

TEST_F(AssertionExitTest, EndsTheProcessWithStatusOneAfterRecording) {
  EXPECT_EXIT(
      {
        test::writeFile(xdg_ + "/cfg.ini", "exitOnBoostAssertFail=1\n");
        Configuration::read(xdg_, true, "cfg.ini");
        boost::assertion_failed("fatal()", "void k()", "k.cpp", 77);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string content = crashLog();
  // The parent does not know the child's thread id, so the match starts at the brace that closes
  // it.
  EXPECT_NE(content.find("} aborted as assertion 'fatal()' failed in k.cpp, line 77 (void k())\n"),
            std::string::npos)
      << content;
  EXPECT_EQ(content.find('\n'), content.size() - 1);  // one line
}

TEST_F(AssertionExitTest, BeforeTheConfigurationIsReadTheDefaultEndsTheProcess) {
  EXPECT_EXIT(
      {
        Configuration::resetForTesting();
        boost::assertion_failed("early()", "void e()", "e.cpp", 5);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(crashLog().find("aborted as assertion 'early()' failed in e.cpp, line 5"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo
