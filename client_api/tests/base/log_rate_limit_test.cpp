#include "base/log_rate_limit.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using Clock = LogRateLimit::Clock;
using std::chrono::milliseconds;

// One call: at `atMs` after the start, whether it may log and the count it reports.
struct Step {
  int atMs;
  bool allowed;
  std::uint64_t leftOut;
};

TEST(LogRateLimit, AllowsNLinesPerSecondAndReportsTheLinesLeftOut) {
  const struct {
    const char* name;
    std::uint32_t perSecond;
    std::vector<Step> steps;
  } cases[] = {
      {"within the limit", 3, {{0, true, 0}, {10, true, 0}, {999, true, 0}}},
      {"over the limit, then the next second reports the count",
       2,
       {{0, true, 0},
        {1, true, 0},
        {2, false, 0},
        {500, false, 0},
        {999, false, 0},
        {1000, true, 3},
        {1001, true, 0},
        {1002, false, 0},
        {5000, true, 1}}},
      // The window starts at the first line of a burst, not on a fixed clock grid.
      {"window starts with the burst",
       1,
       {{0, true, 0}, {700, false, 0}, {1000, true, 1}, {1999, false, 0}, {2000, true, 1}}},
      {"zero means one", 0, {{0, true, 0}, {1, false, 0}, {1000, true, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRateLimit limit(c.perSecond);
    const Clock::time_point start = Clock::now();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      std::uint64_t leftOut = 99;
      EXPECT_EQ(limit.allow(leftOut, start + milliseconds(step.atMs)), step.allowed);
      EXPECT_EQ(leftOut, step.leftOut);
    }
  }
}

TEST(LogRateLimit, ResetAllStartsEveryLimiterAfresh) {
  LogRateLimit first(1);
  LogRateLimit second(1);
  const Clock::time_point start = Clock::now();
  std::uint64_t leftOut = 0;
  ASSERT_TRUE(first.allow(leftOut, start));
  ASSERT_TRUE(second.allow(leftOut, start));
  ASSERT_FALSE(first.allow(leftOut, start));
  ASSERT_FALSE(second.allow(leftOut, start));
  LogRateLimit::resetAll();
  EXPECT_TRUE(first.allow(leftOut, start));
  EXPECT_EQ(leftOut, 0u);
  EXPECT_TRUE(second.allow(leftOut, start));
}

TEST(LogRateLimit, LeftOutText) {
  EXPECT_EQ(LogRateLimit::leftOutText(0), "");
  EXPECT_EQ(LogRateLimit::leftOutText(1), " (1 similar lines left out)");
  EXPECT_EQ(LogRateLimit::leftOutText(12345), " (12345 similar lines left out)");
}

// A limited log statement: each statement has its own budget, a disabled level uses none of it,
// and the first line after a flood reports how many lines were left out.
class LimitedLogLineTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog({"DEFAULT.info"});
    LogRateLimit::resetAll();
  }
  void flood(int lines) {
    for (int i = 0; i < lines; ++i) TLOG_LIMITED(error) << "flooded line";
  }
  void other() { TLOG_LIMITED(error) << "other line"; }
  void quiet(int lines) {
    for (int i = 0; i < lines; ++i) TLOG_LIMITED(trace) << "quiet line";
  }
};

TEST_F(LimitedLogLineTest, EachStatementHasItsOwnBudget) {
  constexpr int kFloods = 1000;
  flood(kFloods);
  const int lines = count(LogLevel::error, "flooded line");
  // The first lines always; never a line per call, even if the loop crosses a few one-second
  // windows on a slow machine.
  EXPECT_GE(lines, static_cast<int>(LogRateLimit::kDefaultLinesPerSecond));
  EXPECT_LT(lines, kFloods / 4);
  other();
  EXPECT_EQ(count(LogLevel::error, "other line"), 1);
  // A level that is off writes nothing and spends nothing: once on, its lines appear.
  quiet(kFloods);
  EXPECT_EQ(count(LogLevel::trace, "quiet line"), 0);
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  quiet(1);
  EXPECT_EQ(count(LogLevel::trace, "quiet line"), 1);
}

TEST_F(LimitedLogLineTest, TheNextWindowReportsTheLinesLeftOut) {
  flood(100);
  ASSERT_EQ(count(LogLevel::error, "flooded line"),
            static_cast<int>(LogRateLimit::kDefaultLinesPerSecond));
  capture->clear();
  // The window is one second from its first line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  flood(1);
  EXPECT_EQ(count(LogLevel::error, "flooded line (95 similar lines left out)"), 1);
}

}  // namespace
}  // namespace tarvo
