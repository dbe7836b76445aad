/*
 * Feeds entries into LogOutputImpl stages and checks what the installed adapters get, in which
 * order and on which thread. The state of a stage decides the path of an entry: it waits in the
 * queue while NotStarted, is written by a separate thread while Running, and is written inside
 * enqueue once Unbuffered. Recorder notes what reaches an adapter, while Gate holds the writer
 * inside output so that the backlog it sees next is exact. Adapters still installed are deleted
 * with their stage, so those on the stack are uninstalled before it ends.
 */
#include "base/logoutput.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo {
namespace {

using test::LogCapture;
using namespace std::chrono_literals;

std::shared_ptr<LogEntry> makeEntry(const std::string& text, LogLevel level = LogLevel::info) {
  auto entry = std::make_shared<LogEntry>(level);
  entry->text = text;
  return entry;
}

// An adapter that remembers what it got and on which thread.
class Recorder : public LogCapture {
 public:
  Recorder() : LogCapture(false, "recorder") {}
  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override {
    {
      // The writer thread may be in here while the test reads. The guard ends before
      // LogCapture::output runs, and thread and time go in before the message, so a test that sees
      // n messages finds at least n thread ids.
      std::lock_guard<std::mutex> guard(mutex_);
      threads_.push_back(std::this_thread::get_id());
      timeTexts_.push_back(timeText);
    }
    LogCapture::output(level, time, timeText, message);
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }
  std::vector<std::string> timeTexts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return timeTexts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
  std::vector<std::string> timeTexts_;
};

TEST(LogOutputStage, RecordsQueueUntilFirstActivationThenGoOutInOrder) {
  LogOutputImpl stage(false);
  auto* recorder = new Recorder;  // owned by the stage once installed
  for (int i = 0; i < 5; ++i) stage.enqueue(makeEntry("r" + std::to_string(i)));
  stage.installAdapter(recorder, false, __FILE__, __LINE__);
  // Gives a writer that started too early time to show itself; the check for no messages would
  // otherwise pass too easily.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(recorder->messages().empty()) << "installed without activation: nothing written";
  EXPECT_EQ(stage.state(), LogOutputState::NotStarted);

  // A null adapter installs nothing and only activates, which starts the writer for the recorder
  // installed before.
  stage.installAdapter(nullptr, true, __FILE__, __LINE__);
  EXPECT_EQ(stage.state(), LogOutputState::Running);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->messages().size() == 5; }));
  EXPECT_EQ(recorder->messages(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_NE(recorder->threads()[0], std::this_thread::get_id()) << "written by LogThread";
}

TEST(LogOutputStage, UnbufferedBeforeActivationNeverStartsTheThread) {
  LogOutputImpl stage(false);
  auto* recorder = new Recorder;
  stage.enforceUnbuffered();
  EXPECT_EQ(stage.state(), LogOutputState::Unbuffered);
  stage.enqueue(makeEntry("early"));
  // Activation does not undo the unbuffered state, and it does not flush either: "early" stays
  // queued until the next enqueue writes it ahead of "late", both on the calling thread.
  stage.installAdapter(recorder, true, __FILE__, __LINE__);
  EXPECT_EQ(stage.state(), LogOutputState::Unbuffered);
  EXPECT_TRUE(recorder->messages().empty()) << "queued records wait for the next submission";
  stage.enqueue(makeEntry("late"));
  EXPECT_EQ(recorder->messages(), (std::vector<std::string>{"early", "late"}));
  for (const auto& id : recorder->threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(LogOutputStage, EnforceUnbufferedWhileRunningDrainsAndSwitches) {
  LogOutputImpl stage(false);
  auto* recorder = new Recorder;
  stage.installAdapter(recorder, true, __FILE__, __LINE__);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("q" + std::to_string(i));
    stage.enqueue(makeEntry(expected.back()));
  }
  // Returns only after the backlog is written, so the messages can be compared at once without
  // waiting.
  stage.enforceUnbuffered();
  EXPECT_EQ(stage.state(), LogOutputState::Unbuffered);
  // Records "LogThread" had taken but not written yet come before those still queued.
  EXPECT_EQ(recorder->messages(), expected);
  stage.enqueue(makeEntry("direct"));
  ASSERT_EQ(recorder->messages().size(), 101u);
  // Only the last thread id is certain: the hundred before may come from either thread, depending
  // on how far the writer got before the switch.
  EXPECT_EQ(recorder->threads().back(), std::this_thread::get_id());
}

TEST(LogOutputStage, AdapterMasksAndTrailingLineFeeds) {
  LogOutputImpl stage(false);
  auto* none = new Recorder;
  auto* all = new Recorder;
  none->setLevelMask(0);
  stage.enforceUnbuffered();
  stage.installAdapter(none, true, __FILE__, __LINE__);
  stage.installAdapter(all, true, __FILE__, __LINE__);
  // Line feeds at the end are cut, the one inside the text stays. The mask of 0 keeps both entries
  // away from the first adapter.
  stage.enqueue(makeEntry("line\ninside\n\n\n", LogLevel::debug));
  stage.enqueue(makeEntry("raw", LogLevel::all));
  EXPECT_TRUE(none->messages().empty());
  EXPECT_EQ(all->messages(), (std::vector<std::string>{"line\ninside", "raw"}));
  ASSERT_EQ(all->timeTexts().size(), 2u);
  // The time text has a fixed width: 6 for the date, a dash, 8 for the time, a dot and 3 for the
  // milliseconds make 19.
  EXPECT_EQ(all->timeTexts()[0].size(), 19u);
}

TEST(LogOutputStage, DuplicateInstallAndRepeatedUninstall) {
  LogOutputImpl stage(false);
  Recorder recorder;
  EXPECT_TRUE(stage.installAdapter(&recorder, false, __FILE__, __LINE__));
  // Installing the same adapter again counts as success but adds no second list entry, so one
  // uninstall removes it and the next returns false.
  EXPECT_TRUE(stage.installAdapter(&recorder, false, __FILE__, __LINE__));
  std::vector<std::pair<std::string, std::string>> adapters;
  stage.listAdapters(adapters);
  EXPECT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(stage.uninstallAdapter(&recorder, __FILE__, __LINE__));
  EXPECT_FALSE(stage.uninstallAdapter(&recorder, __FILE__, __LINE__));
}

TEST(LogOutputStage, OwnLinesOfInstallation) {
  LogCapture global;  // the process's core: receives the stage's own lines
  LogOutputImpl stage(true);
  Recorder recorder;
  stage.installAdapter(&recorder, true, __FILE__, __LINE__);
  stage.installAdapter(&recorder, false, __FILE__, __LINE__);
  stage.uninstallAdapter(&recorder, __FILE__, __LINE__);
  EXPECT_TRUE(global.contains("Log Adapter [0,recorder] installed to "));
  EXPECT_TRUE(global.contains("Log Adapters activated"));
  EXPECT_TRUE(global.contains("Log Adapter uninstalled: recorder"));
  EXPECT_EQ(global.count("installation ignored (duplicate)"), 0) << "trace is off by default";
}

TEST(LogOutputStage, BacklogAboveTenThousandIsDropped) {
  LogCapture global;
  LogOutputImpl stage(false);
  auto* recorder = new Recorder;
  // One more than the limit of 10000, all queued before activation so that no writer can shorten
  // the backlog first.
  for (int i = 0; i < 10001; ++i) stage.enqueue(makeEntry("x"));
  stage.installAdapter(recorder, true, __FILE__, __LINE__);
  ASSERT_TRUE(test::waitUntil([&] { return global.contains("Log queue cleared"); }));
  EXPECT_TRUE(
      global.contains("Log queue cleared since it was larger than maximum allowed queue size 10000 "
                      "the size was 10001"));
  stage.enqueue(makeEntry("after"));
  ASSERT_TRUE(test::waitUntil([&] { return recorder->contains("after"); }));
  // The bound leaves room for one "x" besides "after"; the rest of the backlog must not reach the
  // adapter.
  EXPECT_LE(recorder->messages().size(), 2u);
}

TEST(LogOutputStage, TenThousandIsStillKept) {
  LogOutputImpl stage(false);
  auto* recorder = new Recorder;
  for (int i = 0; i < 10000; ++i) stage.enqueue(makeEntry("x"));
  stage.installAdapter(recorder, true, __FILE__, __LINE__);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->messages().size() == 10000; }, 20000ms));
}

// An adapter that blocks in every output until the test grants a permit.
class Gate : public LogOutput {
 public:
  Gate() : LogOutput("gate") {}
  void output(LogLevel, const LogTime&, const std::string&, const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before blocking, so waitEntered can tell that the writer has arrived. Test and
    // writer wait on the same condition variable for different things, hence notify_all: a single
    // wakeup could go to the wrong one.
    ++entered_;
    changed_.notify_all();
    // The wait releases mutex_, which lets permit and waitEntered in. Permits add up, so those
    // granted ahead let later outputs pass without blocking.
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  // Waits until the writer has entered output number n (1-based).
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  void permit(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int permits_ = 0;
};

TEST(LogOutputStage, QueueSizeReportedOncePerStepOfTen) {
  LogCapture global;
  // Declared outside the block so that it outlives the stage whose writer calls it.
  Gate gate;
  {
    LogOutputImpl stage(true);
    stage.enqueue(makeEntry("r0"));
    stage.installAdapter(&gate, true, __FILE__, __LINE__);
    ASSERT_TRUE(gate.waitEntered(1));
    // While the writer is blocked in record k, make the backlog it will see next.
    const int backlog[] = {11, 21, 31};
    int queued = 0;
    for (int i = 0; i < 3; ++i) {
      // Tops the queue up to the wanted backlog. Round one adds 11; the writer then takes one and
      // leaves 10, so round two adds 11 more to reach 21, and round three does the same to reach
      // 31.
      for (int j = queued; j < backlog[i]; ++j) stage.enqueue(makeEntry("r"));
      gate.permit();
      ASSERT_TRUE(gate.waitEntered(i + 2));
      queued = backlog[i] - 1;
    }
    // The writer is still inside the record seen at 31, so the mark stands where the backlog of 21
    // put it. Once output 5 is entered, that record is finished and the mark is 40.
    EXPECT_EQ(stage.highWaterMark(), 30u) << "the last report is made after its record";
    gate.permit();
    ASSERT_TRUE(gate.waitEntered(5));
    EXPECT_EQ(stage.highWaterMark(), 40u);
    // More permits than records are left, so the writer cannot stay blocked in the gate while the
    // stage is taken down.
    gate.permit(1000);
    stage.uninstallAdapter(&gate, __FILE__, __LINE__);
  }
  EXPECT_EQ(global.count("Log Queue Size is: "), 3);
  EXPECT_TRUE(global.contains("Log Queue Size is: 11"));
  EXPECT_TRUE(global.contains("Log Queue Size is: 21"));
  EXPECT_TRUE(global.contains("Log Queue Size is: 31"));
}

TEST(LogOutputStage, HighWaterMarkJumpsAndFallsBackByTen) {
  Gate gate;
  LogOutputImpl stage(false);
  stage.enqueue(makeEntry("r0"));
  stage.installAdapter(&gate, true, __FILE__, __LINE__);
  ASSERT_TRUE(gate.waitEntered(1));
  for (int j = 0; j < 35; ++j) stage.enqueue(makeEntry("r"));
  gate.permit();
  ASSERT_TRUE(gate.waitEntered(2));  // writing the record seen with a backlog of 35
  gate.permit();
  ASSERT_TRUE(gate.waitEntered(3));
  EXPECT_EQ(stage.highWaterMark(), 40u) << "35 at once: one step to 40";
  // Records seen with backlogs of 34 .. 22 keep 40; the one seen at 21 lowers it to 30.
  for (int seen = 34; seen >= 22; --seen) {
    gate.permit();
    // The record seen at a given backlog is output 37 - seen. Waiting for the one after it shows
    // that its mark has been updated: 34 waits for output 4, 22 for output 16.
    ASSERT_TRUE(gate.waitEntered(3 + 35 - seen));
  }
  EXPECT_EQ(stage.highWaterMark(), 40u);
  gate.permit();
  ASSERT_TRUE(gate.waitEntered(3 + 35 - 21));
  EXPECT_EQ(stage.highWaterMark(), 30u);
  gate.permit(1000);
  stage.uninstallAdapter(&gate, __FILE__, __LINE__);
}

TEST(LogOutputStage, DestructorDeletesInstalledAdaptersOnly) {
  struct Counted : LogOutput {
    explicit Counted(int* deaths) : LogOutput("counted"), deaths_(deaths) {}
    ~Counted() override { ++*deaths_; }
    void output(LogLevel, const LogTime&, const std::string&, const std::string&) override {}
    // A pointer to the test's counter, since the adapter itself is gone when the count is read.
    int* deaths_;
  };
  int deaths = 0;
  auto* kept = new Counted(&deaths);
  Counted* returned = new Counted(&deaths);
  {
    LogOutputImpl stage(false);
    stage.installAdapter(kept, true, __FILE__, __LINE__);
    stage.installAdapter(returned, false, __FILE__, __LINE__);
    stage.uninstallAdapter(returned, __FILE__, __LINE__);
    stage.installConsoleAdapter(false, __FILE__, __LINE__);
    EXPECT_NE(stage.consoleAdapter(), nullptr);
  }
  // Only the adapter still installed was deleted. Uninstalling gave the other back to the caller,
  // who deletes it below.
  EXPECT_EQ(deaths, 1);
  delete returned;
}

TEST(LogOutputStage, ConsoleAdapterIsMadeOnceAndRemovedOnRequest) {
  LogOutputImpl stage(false);
  // Removing a console adapter that is not there succeeds, unlike a repeated uninstallAdapter,
  // which returns false.
  EXPECT_TRUE(stage.removeConsoleAdapter(__FILE__, __LINE__));
  EXPECT_TRUE(stage.installConsoleAdapter(false, __FILE__, __LINE__));
  LogOutput* console = stage.consoleAdapter();
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(console->name(), "std::cout");
  EXPECT_TRUE(stage.installConsoleAdapter(false, __FILE__, __LINE__));
  EXPECT_EQ(stage.consoleAdapter(), console);
  EXPECT_TRUE(stage.removeConsoleAdapter(__FILE__, __LINE__));
  EXPECT_EQ(stage.consoleAdapter(), nullptr);
}

TEST(LogOutputCallback, PassesTimeAndMessageAndIgnoresNullFunction) {
  // Static because a lambda without captures can reach these but not local variables.
  static std::string received;
  static std::size_t length = 0;
  LogOutputCallback callback("tarvo-api-callback-log", [](const char* text, std::size_t n) {
    received = text;
    length = n;
  });
  // The two texts are joined without a separator; the blank in the result is the first character
  // of the message.
  callback.output(LogLevel::info, LogTime(), "170815-14:03:22.123", " {1a2b} [x] m");
  EXPECT_EQ(received, "170815-14:03:22.123 {1a2b} [x] m");
  EXPECT_EQ(length, received.size());
  LogOutputCallback silent("none", nullptr);
  silent.output(LogLevel::info, LogTime(), "t", "m");  // must not crash
}

TEST(FormatLogTime, CutsMicrosecondsToMilliseconds) {
  std::tm tm{};
  tm.tm_year = 117;
  tm.tm_mon = 7;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 22;
  // Lets mktime work out daylight saving itself, so the local hour 14 comes back as 14 in any time
  // zone. Years count from 1900 and months from 0, so 117 and 7 print as 17 and 08.
  tm.tm_isdst = -1;
  // Rounding would give 124; the expected 123 shows that the digits are cut.
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 123999us;
  EXPECT_EQ(formatLogTime(time), "170815-14:03:22.123");
}

TEST(LogOutputCallback, ReceivesTheCoresLinesWithTimeText) {
  static std::vector<std::string> lines;
  static std::mutex linesMutex;
  auto* callback =
      new LogOutputCallback("tarvo-api-callback-log", [](const char* text, std::size_t) {
        std::lock_guard<std::mutex> guard(linesMutex);
        lines.emplace_back(text);
      });
  logShutdown();  // a fresh core: no adapter installed before this one
  logStartup();
  ASSERT_TRUE(logInstallAdapter(callback, true, __FILE__, __LINE__));
  // Drains what the writer has not yet written, so the installation line has arrived before the
  // callback is removed and deleted.
  logEnforceUnbuffered();
  logUninstallAdapter(callback, __FILE__, __LINE__);
  delete callback;
  std::lock_guard<std::mutex> guard(linesMutex);
  ASSERT_FALSE(lines.empty());
  const std::string& first = lines.front();
  EXPECT_NE(first.find("Log Adapter [0,tarvo-api-callback-log] installed to "), std::string::npos)
      << first;
  EXPECT_EQ(first[6], '-');
  // The time text fills positions 0 to 18, so the message with its leading blank starts at 19.
  EXPECT_EQ(first.substr(19, 2), " {");
}

}  // namespace
}  // namespace tarvo
