/*
 * Runs a real application with a root automaton that counts how often its collection handler is
 * called. The fixture writes a short clean-up interval and idle time, initialises the application,
 * which creates the root and asks for collection, and then runs it. From there collections go on
 * in the background, while the tests watch the counter, weak pointers and the timer channel from
 * their own thread. Stopping the application has to end the cycle.
 */
#include "framework/rootautomata.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/application.h"
#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "framework_test_util.h"
#include "support/config_fixture.h"

namespace tarvo::test {
namespace {

// The override records the call and does not forward to a base handler, so the removal of idle
// automata seen in the first test cannot depend on this body. The fields are atomic because the
// tests read the counter while the application is running.
class CountingRoot : public RootAutomata {
 public:
  using RootAutomata::RootAutomata;
  void onGarbageCollect(std::chrono::steady_clock::time_point now) override {
    last_.store(now.time_since_epoch().count());
    collections_.fetch_add(1);
  }
  int collections() const { return collections_.load(); }

 private:
  std::atomic<int> collections_{0};
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// An application whose root automaton is a RootAutomata; the collection is scheduled (twice)
// after initialisation, as the client peer does.
class GcApplication : public Application {
 public:
  GcApplication() : Application("gcapp", 2) {}
  ~GcApplication() override = default;
  std::shared_ptr<CountingRoot> root;

 protected:
  bool initRootAutomata(std::int32_t& /*reason*/) override {
    root = std::make_shared<CountingRoot>(this, AutomataId('C', 0, 0), automataList());
    // The list and the public member share one object, so a test can read the counter of the very
    // root that receives the messages.
    insertAutomata(root);
    return true;
  }
  bool initChannels(std::int32_t& /*reason*/) override { return true; }
  bool postInitialise(std::int32_t& /*reason*/) override {
    root->scheduleGarbageCollection();
    // The repeat is deliberate: every test in this fixture starts from a doubly scheduled root and
    // must still see a single cycle.
    root->scheduleGarbageCollection();
    return true;
  }
};

class RootAutomataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to exist before the application is built and initialised; the root later reports the 20
    // given here as its clean-up interval.
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"automataCleanUpInterval=20", "maxAutomataIdleTime=50"});
    ASSERT_TRUE(configuration_->readOk());
    application_ = std::make_unique<GcApplication>();
    std::int32_t reason = -1;
    ASSERT_TRUE(application_->initialise(reason));
    application_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(application_->run());
  }
  void TearDown() override {
    // The pointer is null if SetUp failed before creating the application. After the test that
    // stops it itself, this is a second stop.
    if (application_) application_->stop(false);
    application_.reset();
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<GcApplication> application_;
};

TEST_F(RootAutomataTest, CollectsIdleAutomataPeriodicallyAndKeepsPermanentOnes) {
  const std::shared_ptr<CountingRoot> root = application_->root;
  EXPECT_EQ(root->cleanUpInterval(), 20);
  EXPECT_TRUE(root->gcScheduled());
  auto idle = std::make_shared<RecordingAutomata>(application_.get(), AutomataId('x', 1, 1));
  auto permanent = std::make_shared<RecordingAutomata>(application_.get(), AutomataId('P', 0, 0));
  application_->insertAutomata(idle);
  application_->insertAutomata(permanent);
  // Once the test drops its own pointer, expiry of the weak one shows that the application has let
  // go of the automaton too, not merely closed it.
  std::weak_ptr<RecordingAutomata> watchIdle = idle;
  idle.reset();

  ASSERT_TRUE(waitUntil([&] { return watchIdle.expired(); }));
  EXPECT_GE(root->collections(), 3);  // timed out, closed, pending, deleted: one step each
  EXPECT_EQ(permanent->closes(), 0);
  EXPECT_EQ(application_->automataList()->find(AutomataId('P', 0, 0)), permanent);
  EXPECT_EQ(application_->automataList()->find(AutomataId('C', 0, 0)), root);
}

TEST_F(RootAutomataTest, ASecondScheduleDoesNotStartASecondLoop) {
  const std::shared_ptr<CountingRoot> root = application_->root;
  // Third request in all, this time with the application already running.
  root->scheduleGarbageCollection();
  const std::shared_ptr<TimerChannel> timers = application_->getTimerChannel();
  ASSERT_NE(timers, nullptr);
  // Ten further rounds give a second loop, if there were one, many chances to show up as a second
  // pending timer.
  const int until = root->collections() + 10;
  while (root->collections() < until) {
    // One armed timer at most: the message in flight re-arms it only after it was handled.
    ASSERT_LE(timers->pendingCount(), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(RootAutomataTest, NoCollectionAfterTheApplicationStopped) {
  const std::shared_ptr<CountingRoot> root = application_->root;
  // Proves that the cycle was alive before the stop; otherwise an unchanged counter afterwards
  // would mean nothing.
  ASSERT_TRUE(waitUntil([&] { return root->collections() >= 2; }));
  application_->stop(false);
  const int atStop = root->collections();
  // Ten times the 20 ms interval, so a surviving cycle would have moved the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(root->collections(), atStop);
}

TEST_F(RootAutomataTest, GarbageCollectMessageReachesOnlyTheCollectionHandler) {
  auto other = std::make_shared<RecordingAutomata>(application_.get(), AutomataId('y', 2, 2));
  auto message = std::make_shared<GarbageCollectMessage>(AutomataId('y', 2, 2));
  EXPECT_EQ(message->zinkAId(), AutomataId());
  // An automaton without a collection handler leaves the message to its generic handler.
  EXPECT_FALSE(message->dispatchTo(message, other));
  const std::shared_ptr<CountingRoot> root = application_->root;
  const int before = root->collections();
  {
    // The test dispatches from its own thread while the application may be dispatching to the same
    // root, so it takes the root's dispatch lock first.
    std::lock_guard<std::recursive_mutex> guard(root->dispatchLock());
    // The message is addressed to ('y', 2, 2), yet the root handles it: dispatchTo goes by the
    // automaton it is given.
    EXPECT_TRUE(message->dispatchTo(message, root));
  }
  // Greater than, not exactly one more, because the periodic cycle may add its own collections in
  // between.
  EXPECT_GT(root->collections(), before);
}

}  // namespace
}  // namespace tarvo::test
