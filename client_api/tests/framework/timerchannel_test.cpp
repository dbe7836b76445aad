/*
 * Checks that a timer channel posts an armed message into an automata list after its delay, and
 * that stopping it cancels what is still waiting. Each test arms timers on a channel over a
 * running list, whose worker hands the messages to one recording automaton. The tests then compare
 * arrival times and object identity, or use weak pointers to see when messages and the channel are
 * released. The channel is stopped before the list, so no timer can fire into a list that has
 * ended.
 */
#include "framework/timerchannel.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/automatalist.h"
#include "framework_test_util.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

using std::chrono::milliseconds;

// A running list with one recording automaton ('t', 1, 0) and a timer channel on it.
class TimerChannelTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    list = AutomataList::create("timers");
    list->setWorkerCount(1);
    target = std::make_shared<RecordingAutomata>(nullptr, AutomataId('t', 1, 0));
    // The target is registered before the worker starts, so a message for ('t', 1, 0) finds its
    // receiver from the beginning.
    list->add(target);
    ASSERT_TRUE(list->startWorkers());
    channel = std::make_shared<TimerChannel>(list, 1);
  }
  void TearDown() override {
    // Dereferences the channel without a check, so a test that releases it must put another in its
    // place.
    channel->stop();
    channel->join();
    list->stop();
  }
  std::shared_ptr<NumberedMessage> message(int number) {
    return std::make_shared<NumberedMessage>(AutomataId('t', 1, 0), number);
  }

  std::shared_ptr<AutomataList> list;
  std::shared_ptr<RecordingAutomata> target;
  std::shared_ptr<TimerChannel> channel;
};

TEST_F(TimerChannelTest, ChannelBasics) {
  std::int32_t reason = -1;
  EXPECT_TRUE(channel->initialise(reason));
  EXPECT_EQ(reason, 0);
  EXPECT_TRUE(channel->start());
  EXPECT_EQ(channel->name(), "TimerChannel");
}

TEST_F(TimerChannelTest, MessageArrivesNoEarlierThanItsDelay) {
  // Deliberately unsorted: the 1 ms timer is armed last but is due first, so arrivals cannot be
  // matched to delays by position.
  const int delays[] = {10, 30, 1};
  std::vector<std::shared_ptr<NumberedMessage>> messages;
  std::vector<Clock::time_point> armed;
  for (int i = 0; i < 3; ++i) {
    messages.push_back(message(delays[i]));
    // Taken before arming, so the measured span includes the whole delay and the lower bound holds
    // however slow the machine is.
    armed.push_back(Clock::now());
    ASSERT_NE(channel->setTimer(delays[i], messages.back()), nullptr);
  }
  ASSERT_TRUE(target->waitForCount(3));
  for (const auto& entry : target->entries()) {
    const auto it = std::find(messages.begin(), messages.end(), entry.message);
    ASSERT_NE(it, messages.end());  // the very object that was armed
    // The position in the armed list selects the delay and start time; the message armed with 1 ms
    // gives index 2, whatever its place among the arrivals.
    const auto index = static_cast<std::size_t>(it - messages.begin());
    EXPECT_GE(entry.at - armed[index], milliseconds(delays[index])) << delays[index];
  }
  // Polled, because the message may be recorded before the channel has finished accounting for its
  // timer.
  EXPECT_TRUE(waitUntil([&] { return channel->pendingCount() == 0; }));
}

TEST_F(TimerChannelTest, ZeroOrNegativeDelayPostsAtOnce) {
  channel->setTimer(0, message(1));
  channel->setTimer(-5, message(2));
  // The smallest value has no positive counterpart in 32 bits, so it would expose code that
  // negates the delay.
  channel->setTimer(std::numeric_limits<std::int32_t>::min(), message(3));
  ASSERT_TRUE(target->waitForCount(3));
}

TEST_F(TimerChannelTest, DroppingTheHandleKeepsTheTimer) {
  LogCapture capture;
  logEnable("TIMER.debug", __FILE__, __LINE__);
  auto m = message(1);
  // The returned handle is released at once, while the timer is still pending.
  channel->setTimer(5, m).reset();
  ASSERT_TRUE(target->waitForCount(1));
  EXPECT_EQ(target->entries()[0].message, m);
  EXPECT_EQ(capture.count("Enqueue Message: Timer " + m->toString()), 1);
}

TEST_F(TimerChannelTest, StopCancelsEveryPendingTimer) {
  std::vector<std::weak_ptr<Message>> watches;
  for (int i = 0; i < 5; ++i) {
    auto m = message(i);
    // The local pointer ends with each round, so afterwards the message lives through the
    // channel's timer alone.
    watches.push_back(m);
    ASSERT_NE(channel->setTimer(60000 + i, m), nullptr);
  }
  // The sixth timer, whose handle stays held across the stop. Its message is not among the watched
  // ones.
  auto kept = channel->setTimer(60000, message(9));
  EXPECT_EQ(channel->pendingCount(), 6U);
  const auto start = Clock::now();
  channel->stop();
  channel->join();
  // Far below the 60 s delays: stopping must cancel the timers, not wait for them.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(channel->pendingCount(), 0U);
  // The cancelled completions have run and released their messages.
  for (const auto& watch : watches) EXPECT_TRUE(watch.expired());
  EXPECT_EQ(list->queueSize(), 0U);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(target->count(), 0U);
}

TEST_F(TimerChannelTest, SetTimerAfterStopIsRefusedAndDropsTheMessage) {
  channel->stop();
  auto m = message(1);
  std::weak_ptr<Message> watch = m;
  // Even a zero delay, which otherwise posts at once, is refused. The message is moved in, so the
  // expired watch below shows that no reference was kept.
  EXPECT_EQ(channel->setTimer(0, std::move(m)), nullptr);
  EXPECT_TRUE(watch.expired());
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(target->count(), 0U);
  EXPECT_EQ(list->queueSize(), 0U);
}

TEST_F(TimerChannelTest, HandleOutlivingTheChannelIsHarmless) {
  auto handle = channel->setTimer(60000, message(1));
  ASSERT_TRUE(handle);
  std::weak_ptr<TimerChannel> gone = channel;
  channel->stop();
  // Drops the test's reference while the timer handle is still alive, which is the order under
  // test.
  channel.reset();
  // The handle does not keep the channel; it keeps what its timer needs (freed last).
  EXPECT_TRUE(gone.expired());
  handle.reset();
  EXPECT_EQ(target->count(), 0u);  // the stopped timer posted nothing
  // TearDown stops and joins whatever is in this member, so it must not stay null.
  channel = std::make_shared<TimerChannel>(list, 0);
}

}  // namespace
}  // namespace tarvo::test
