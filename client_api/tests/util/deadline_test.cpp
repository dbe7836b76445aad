#include "util/deadline.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <boost/chrono/duration.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_only.hpp>

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(DeadlineTest, BackoffGrowsToEightMilliseconds) {
  const std::int64_t expected[] = {0, 0, 2, 2, 4, 4, 8, 8, 8};
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(Deadline::backoff(i).count(), expected[i]) << i;
  EXPECT_EQ(Deadline::backoff(1000000).count(), 8);
}

TEST(DeadlineTest, ZeroOrNegativeLimitAndUnstartedDeadlineHaveExpired) {
  for (const std::int64_t limit : {0, -5}) {
    Deadline deadline;
    deadline.start(limit);
    EXPECT_TRUE(deadline.expired()) << limit;
    EXPECT_EQ(deadline.attempts(), 0u);
  }
  Deadline never;
  EXPECT_TRUE(never.expired());
}

TEST(DeadlineTest, HugeLimitDoesNotOverflowIntoThePast) {
  Deadline deadline;
  deadline.start(INT64_MAX);
  EXPECT_FALSE(deadline.expired());
}

// Expiry is never reported early, and every unexpired test pauses at least its back-off
// (unless less time than that was left).
TEST(DeadlineTest, PausesByBackoffAndNeverExpiresEarly) {
  constexpr int kLimitMs = 100;
  Deadline deadline;
  const Clock::time_point start = Clock::now();
  deadline.start(kLimitMs);
  const Clock::time_point limit = start + milliseconds(kLimitMs);
  std::uint32_t tests = 0;
  while (true) {
    const Clock::time_point before = Clock::now();
    const std::uint32_t attempt = deadline.attempts();
    const bool expired = deadline.expired();
    const Clock::time_point after = Clock::now();
    ++tests;
    ASSERT_LT(tests, 100000u);
    if (expired) {
      EXPECT_GE(after, limit);
      break;
    }
    EXPECT_EQ(deadline.attempts(), attempt + 1);
    const milliseconds pause = Deadline::backoff(attempt);
    if (pause.count() > 0 && limit - before > pause + milliseconds(1)) {
      EXPECT_GE(after - before, pause) << "attempt " << attempt;
    }
  }
  // Pauses only lengthen under load, so the count of attempts has no fixed lower bound beyond
  // the deadline having been asked more than once.
  EXPECT_GE(deadline.attempts(), 2u);

  deadline.start(kLimitMs);
  EXPECT_EQ(deadline.attempts(), 0u);
}

// A clock that moves only when the deadline pauses, by exactly the pause asked for.
struct FakeTime {
  static Clock::time_point now() { return current; }
  static void pause(milliseconds duration) {
    pauses.push_back(duration.count());
    current += duration;
  }
  static Clock::time_point current;
  static std::vector<std::int64_t> pauses;
};
Clock::time_point FakeTime::current{};
std::vector<std::int64_t> FakeTime::pauses;

// A pause never runs past the limit: with less time left than the back-off, the test pauses
// only what is left, and expiry comes exactly at the limit.
TEST(DeadlineTest, PauseIsCappedByTheTimeLeft) {
  const struct {
    std::int64_t limitMs;
    std::vector<std::int64_t> pauses;  // the last one is the yield of the expired test
  } cases[] = {
      {14, {0, 0, 2, 2, 4, 4, 2, 0}},
      {12, {0, 0, 2, 2, 4, 4, 0}},
      {3, {0, 0, 2, 1, 0}},
      {30, {0, 0, 2, 2, 4, 4, 8, 8, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limitMs);
    FakeTime::current = Clock::time_point(std::chrono::hours(1));
    FakeTime::pauses.clear();
    const Clock::time_point limit = FakeTime::current + milliseconds(c.limitMs);
    Deadline deadline(&FakeTime::now, &FakeTime::pause);
    deadline.start(c.limitMs);
    int tests = 0;
    while (!deadline.expired()) ASSERT_LT(++tests, 100);
    EXPECT_EQ(FakeTime::pauses, c.pauses);
    EXPECT_EQ(FakeTime::current, limit);
  }
}

TEST(DeadlineTest, PauseIsAnInterruptionPoint) {
  std::atomic<bool> interrupted{false};
  std::atomic<bool> running{false};
  boost::thread waiter([&] {
    Deadline deadline;
    deadline.start(60000);
    try {
      running = true;
      while (!deadline.expired()) {
      }
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  while (!running.load()) boost::this_thread::yield();
  waiter.interrupt();
  ASSERT_TRUE(waiter.try_join_for(boost::chrono::seconds(20)));
  EXPECT_TRUE(interrupted.load());
}

}  // namespace
}  // namespace tarvo
