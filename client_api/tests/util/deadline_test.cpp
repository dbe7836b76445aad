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

// A pause never runs past the limit: with less time left than the back-off, the test sleeps
// only what is left. A sleep never ends early, so one call that returned in less than its
// back-off while less than that was left shows the cap; without it every such call would take
// the whole back-off. Load only lengthens sleeps, hence a few tries.
TEST(DeadlineTest, PauseIsCappedByTheTimeLeft) {
  bool capped = false;
  for (int run = 0; run < 20 && !capped; ++run) {
    // 0+0+2+2+4+4 ms of back-off, then 8 ms with about 2 ms left.
    constexpr int kLimitMs = 14;
    Deadline deadline;
    const Clock::time_point limit = Clock::now() + milliseconds(kLimitMs);
    deadline.start(kLimitMs);
    for (int call = 0; call < 1000; ++call) {
      const std::uint32_t attempt = deadline.attempts();
      const Clock::time_point before = Clock::now();
      const bool expired = deadline.expired();
      const Clock::time_point after = Clock::now();
      if (expired) break;
      const milliseconds pause = Deadline::backoff(attempt);
      if (limit - before + milliseconds(3) < pause && after - before < pause) capped = true;
    }
  }
  EXPECT_TRUE(capped);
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
