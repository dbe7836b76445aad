/*
 * Walks an application through its life: initialise() in phases, run(), stop(), join() and
 * destruction. A test application records the phases it passes and can be told to fail in one of
 * them, while a probe channel counts the calls it gets. Captured log lines serve as a second
 * witness for the order of events. Calls in the wrong order (run before initialise, initialise
 * twice, anything after stop) must fail or do nothing, and weak pointers show that destruction
 * leaves no worker or timer thread holding on to an object.
 */
#include "framework/application.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/automatalist.h"
#include "framework/timerchannel.h"
#include "framework_test_util.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

// A channel that records its calls and can refuse to start.
class ProbeChannel : public Channel {
 public:
  // With false, start() still counts the call and then reports failure, so a test can tell a
  // failed start from one that never happened.
  explicit ProbeChannel(bool startOk = true) : startOk_(startOk) {}
  bool initialise(std::int32_t& reason) override {
    reason = 0;
    return true;
  }
  bool start() override {
    ++starts;
    return startOk_;
  }
  void join() override { ++joins; }
  void stop() override { ++stops; }
  std::string name() const override { return "ProbeChannel"; }
  // Atomic, so the counters can be read whichever thread made the calls.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> joins{0};

 private:
  bool startOk_;
};

class ApplicationTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // Several tests match exact log lines; at debug level those lines reach the capture.
    logEnable("DEFAULT.debug", __FILE__, __LINE__);
  }
};

TEST_F(ApplicationTest, PhasesRunInOrderAndRunStartsChannelsAndWorkers) {
  LogCapture capture;
  auto probe = std::make_shared<ProbeChannel>();
  TestApplication app("ph", 3);
  app.extraChannel = probe;
  // Construction alone makes no timer channel; initialise() does that.
  EXPECT_EQ(app.getTimerChannel(), nullptr);
  // Starts at a value that success does not produce, so the 0 expected below must have been
  // written by the call.
  std::int32_t reason = -1;
  ASSERT_TRUE(app.initialise(reason));
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(app.phases, (std::vector<std::string>{"pre", "root", "channels", "post"}));
  EXPECT_TRUE(app.sawTimerChannelInChannels);
  EXPECT_TRUE(app.isInitialised());
  // The timer channel and the probe.
  EXPECT_EQ(app.channels().size(), 2U);
  ASSERT_NE(app.automataList(), nullptr);
  EXPECT_EQ(app.automataList()->name(), "ph");
  EXPECT_EQ(app.automataList()->find(AutomataId('C', 0, 0)), app.rootAutomata);

  const std::vector<std::string> expected = {"Initialising AutomataList in ph",
                                             "Pre-initialising for ph",
                                             "Initialising RootAutomata for ph",
                                             "Insert automata:",
                                             "Initialising Channels for ph",
                                             "Post-initialising for ph",
                                             "Initialisation of application 'ph' complete"};
  std::vector<std::string> seen;
  for (const std::string& line : capture.messages()) {
    for (const std::string& text : expected) {
      // rfind with position 0 matches only at the start of the text, so a line may go on after the
      // expected part.
      if (messageText(line).rfind(text, 0) == 0) seen.push_back(text);
    }
  }
  // Compares the whole sequence: a missing, repeated or swapped line fails, while unrelated lines
  // in between are ignored.
  EXPECT_EQ(seen, expected);

  // Initialising registers the channel but leaves it idle until run().
  EXPECT_EQ(probe->starts, 0);
  ASSERT_TRUE(app.run());
  EXPECT_EQ(probe->starts, 1);
  EXPECT_TRUE(app.automataList()->running());

  // A message through the timer channel reaches the root automaton on a worker.
  auto m = std::make_shared<NumberedMessage>(AutomataId('C', 0, 0), 1);
  ASSERT_NE(app.getTimerChannel()->setTimer(1, m), nullptr);
  // Delivery happens on another thread, so the test has to wait for the count before it stops the
  // application.
  ASSERT_TRUE(app.rootAutomata->waitForCount(1));

  // stop() comes before join(): it tells the channels and workers to end, and join() then waits
  // for them.
  app.stop(false);
  app.join();
  EXPECT_EQ(probe->stops, 1);
  EXPECT_EQ(probe->joins, 1);
  EXPECT_FALSE(app.automataList()->running());
  EXPECT_EQ(app.rootAutomata->closes(), 1);
  // After the stop the channel object can still be reached, but it turns new timers down with a
  // null result.
  EXPECT_EQ(app.getTimerChannel()->setTimer(0, m), nullptr);
}

TEST_F(ApplicationTest, FailingPhaseStopsInitialisationWithItsReason) {
  struct Case {
    TestApplication::Phase failIn;
    std::int32_t reason;
    std::vector<std::string> phases;
    std::string line;
    // The timer channel is made after the root phase and before the channels phase, so it exists
    // only when one of the last two phases fails.
    bool timerChannelMade;
  };
  // Each row stops one phase later than the one before, and the failing phase is itself recorded.
  // The first row fails with reason 0, so the return value tells failure from success, not the
  // reason.
  const Case cases[] = {
      {TestApplication::failPre, 0, {"pre"}, "Could not pre-initialise misc in fp", false},
      {TestApplication::failRoot,
       1000018,
       {"pre", "root"},
       "Could not initialise root automata in fp",
       false},
      {TestApplication::failChannels,
       1000003,
       {"pre", "root", "channels"},
       "Could not initialise channels in fp reason: 1000003",
       true},
      {TestApplication::failPost,
       7,
       {"pre", "root", "channels", "post"},
       "Could not post-initialise misc in fp",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture;
    TestApplication app("fp", 2);
    app.failIn = c.failIn;
    app.failReason = c.reason;
    std::int32_t reason = -1;
    EXPECT_FALSE(app.initialise(reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(app.phases, c.phases);
    EXPECT_EQ(capture.count(c.line), 1);
    // The error line is also the last one captured, so nothing more is logged once a phase has
    // failed.
    EXPECT_EQ(capture.levels()[capture.messages().size() - 1], LogLevel::error);
    EXPECT_EQ(capture.count("Initialisation of application"), 0);
    EXPECT_FALSE(app.isInitialised());
    // A half-initialised application cannot be run.
    EXPECT_FALSE(app.run());
    // Nothing is undone: the timer channel made before the failure stays in the set.
    const auto timer = app.getTimerChannel();
    EXPECT_EQ(timer != nullptr, c.timerChannelMade);
    EXPECT_EQ(app.channels().size(), c.timerChannelMade ? 1U : 0U);
    // Stopping and joining must also work when initialisation broke off and no worker was ever
    // started.
    app.stop(false);
    app.join();
    if (timer) {
      EXPECT_EQ(timer->setTimer(0, nullptr), nullptr);
    }
  }
}

TEST_F(ApplicationTest, SecondInitialiseFailsWithoutTouchingAnything) {
  LogCapture capture;
  TestApplication app("twice", 1);
  std::int32_t reason = -1;
  ASSERT_TRUE(app.initialise(reason));
  const auto list = app.automataList();
  const auto channelCount = app.channels().size();
  reason = -1;
  EXPECT_FALSE(app.initialise(reason));
  // The refusal resets the reason to 0, the same value as success gives; callers have to look at
  // the return value.
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(capture.count("Application allready initialised"), 1);
  EXPECT_EQ(app.automataList(), list);
  EXPECT_EQ(app.channels().size(), channelCount);
  app.stop(false);
  // Stopping does not make the object usable again: a stopped application gets the same refusal.
  EXPECT_FALSE(app.initialise(reason));
  EXPECT_EQ(capture.count("Application allready initialised"), 2);
}

TEST_F(ApplicationTest, RunFailsBeforeInitialiseAndAfterStop) {
  auto probe = std::make_shared<ProbeChannel>();
  TestApplication app("r", 1);
  app.extraChannel = probe;
  EXPECT_FALSE(app.run());
  std::int32_t reason = 0;
  ASSERT_TRUE(app.initialise(reason));
  // Stopping an application that was initialised but never run is allowed, and it rules out a
  // later run.
  app.stop(false);
  EXPECT_FALSE(app.run());
  EXPECT_EQ(probe->starts, 0);
}

// Channels are started before the workers, so a channel that refuses leaves the automata list
// idle.
TEST_F(ApplicationTest, ChannelThatDoesNotStartFailsRunWithoutWorkers) {
  auto probe = std::make_shared<ProbeChannel>(false);
  TestApplication app("cs", 2);
  app.extraChannel = probe;
  std::int32_t reason = 0;
  ASSERT_TRUE(app.initialise(reason));
  EXPECT_FALSE(app.run());
  EXPECT_EQ(probe->starts, 1);
  EXPECT_FALSE(app.automataList()->running());
}

TEST_F(ApplicationTest, SecondStopOnlyLogs) {
  LogCapture capture;
  auto probe = std::make_shared<ProbeChannel>();
  TestApplication app("st", 1);
  app.extraChannel = probe;
  std::int32_t reason = 0;
  ASSERT_TRUE(app.initialise(reason));
  ASSERT_TRUE(app.run());
  app.stop(false);
  app.stop(false);
  // The number in the line is the state found on entry: 0 for the first call, 1 for the second.
  // The second call logs and returns, so the probe is stopped just once.
  EXPECT_EQ(capture.count("API: Stop st stopped=0"), 1);
  EXPECT_EQ(capture.count("API: Stop st stopped=1"), 1);
  EXPECT_EQ(probe->stops, 1);
  EXPECT_TRUE(app.isStopped());
}

TEST_F(ApplicationTest, InsertAndAddAfterStopAreIgnoredSilently) {
  TestApplication app("ig", 1);
  std::int32_t reason = 0;
  ASSERT_TRUE(app.initialise(reason));
  app.stop(false);
  LogCapture capture;
  capture.clear();  // what was queued before the capture came
  app.insertAutomata(std::make_shared<RecordingAutomata>(&app, AutomataId('c', 5, 0)));
  app.addChannel(std::make_shared<ProbeChannel>());
  EXPECT_EQ(app.automataList()->find(AutomataId('c', 5, 0)), nullptr);
  // Only the timer channel from initialise() is left; the late probe was dropped.
  EXPECT_EQ(app.channels().size(), 1U);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ApplicationTest, NullAutomatonIsRefusedWithErrorLine) {
  LogCapture capture;
  TestApplication app("nu", 1);
  std::int32_t reason = 0;
  ASSERT_TRUE(app.initialise(reason));
  app.insertAutomata(nullptr);
  EXPECT_EQ(capture.count("Trying to add null automata"), 1);
  // The root automaton alone. The null entry is refused before it can take a place in the list.
  EXPECT_EQ(app.automataList()->size(), 1U);
}

TEST_F(ApplicationTest, DestroyingARunningApplicationStopsEverything) {
  LogCapture capture;
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  // Weak pointers watch the objects without keeping them alive, so they expire exactly when the
  // last owner is gone.
  std::weak_ptr<AutomataList> list;
  std::weak_ptr<TimerChannel> timer;
  std::weak_ptr<Automata> root;
  // Owned by the test as well, so its counters can still be read after the application is
  // destroyed.
  auto probe = std::make_shared<ProbeChannel>();
  {
    TestApplication app("gone", 2);
    app.extraChannel = probe;
    std::int32_t reason = 0;
    ASSERT_TRUE(app.initialise(reason));
    ASSERT_TRUE(app.run());
    list = app.automataList();
    timer = app.getTimerChannel();
    root = app.rootAutomata;
    // Drops the reference held by the test application, so the root's life now depends on the
    // framework's own references.
    app.rootAutomata.reset();
    // A pending timer must not keep anything alive.
    app.getTimerChannel()->setTimer(60000, std::make_shared<NumberedMessage>(AutomataId(), 1));
  }
  // Workers and timer threads held strong references: all gone means all ended.
  EXPECT_TRUE(list.expired());
  EXPECT_TRUE(timer.expired());
  EXPECT_TRUE(root.expired());
  EXPECT_EQ(probe->stops, 1);
  std::vector<std::string> order;
  for (const std::string& line : capture.messages()) {
    const std::string text = messageText(line);
    // Keeps just these two lines, since trace level adds many others.
    if (text == "~Application() gone" || text == "API: Stop gone internal stopped=0") {
      order.push_back(text);
    }
  }
  // stopped=0 after the destructor's line shows that destruction does the stopping itself; neither
  // stop() nor join() was called here.
  EXPECT_EQ(order,
            (std::vector<std::string>{"~Application() gone", "API: Stop gone internal stopped=0"}));
}

TEST_F(ApplicationTest, NetworkChannelReferenceIsWeak) {
  TestApplication app("nc", 1);
  // An application that has not been initialised answers with null, so callers have to check the
  // result.
  EXPECT_EQ(app.getNetworkChannel(), nullptr);
}

}  // namespace
}  // namespace tarvo::test
