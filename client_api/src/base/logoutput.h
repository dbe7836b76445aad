// The log output stage: a queue of finished records written by "LogThread" to the installed
// adapters (callback, console, file, syslog), or directly by the submitting thread in
// unbuffered mode.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrent_queue_boost.h"
#include "base/log.h"

namespace tarvo {

class TarvoBasicThread;

// "%y%m%d-%H:%M:%S.%f" in local time, cut to milliseconds: "170815-14:03:22.123".
std::string formatLogTime(const LogTime& time);

// Base of every log destination: a name, a level mask (all bits at first) and one output.
class LogOutput {
 public:
  explicit LogOutput(std::string name) : name_(std::move(name)) {}
  virtual ~LogOutput() = default;
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  const std::string& name() const { return name_; }
  virtual std::string description() const { return std::string(); }
  std::uint32_t levelMask() const { return mask_.load(std::memory_order_relaxed); }
  void setLevelMask(std::uint32_t mask) { mask_.store(mask, std::memory_order_relaxed); }

  // Writes one record. `message` is the record's text without trailing line feeds.
  // Called under the stage's adapters' lock, never concurrently.
  virtual void output(LogLevel level, const LogTime& time, const std::string& timeText,
                      const std::string& message) = 0;

 private:
  std::string name_;
  std::atomic<std::uint32_t> mask_{0xFFFFFFFFu};
};

// The application's log function: zero-terminated line and its length without terminator.
using LogCallbackFunction = void (*)(const char* text, std::size_t length);

// Hands each line (time text + message) to an application function. A null function is
// never called: the adapter then writes nothing.
class LogOutputCallback : public LogOutput {
 public:
  LogOutputCallback(std::string name, LogCallbackFunction function)
      : LogOutput(std::move(name)), function_(function) {}
  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override;

 private:
  LogCallbackFunction function_;
};

// Writes each line to standard output and flushes it.
class LogOutputCout : public LogOutput {
 public:
  LogOutputCout() : LogOutput("std::cout") {}
  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override;
};

class LogOutputIf {
 public:
  virtual ~LogOutputIf() = default;
  // Appends the adapter (ignored when already installed); activation starts "LogThread".
  // Always true.
  virtual bool installAdapter(LogOutput* adapter, bool activate, const char* file, int line) = 0;
  // Removes the adapter; ownership goes back to the caller. False when it was not installed.
  virtual bool uninstallAdapter(LogOutput* adapter, const char* file, int line) = 0;
  virtual void enqueue(std::shared_ptr<LogEntry> entry) = 0;
  virtual bool installConsoleAdapter(bool activate, const char* file, int line) = 0;
  virtual bool removeConsoleAdapter(const char* file, int line) = 0;
  virtual LogOutput* consoleAdapter() = 0;
  // Switches to unbuffered mode: from then on each submitting thread writes directly.
  virtual void enforceUnbuffered() = 0;
  virtual void listAdapters(std::vector<std::pair<std::string, std::string>>& adapters) = 0;
};

enum class LogOutputState : int {
  NotStarted = 0,
  Running = 1,
  Stopping = 2,
  LoopEnded = 3,
  Unbuffered = 4,
};

class LogOutputImpl : public LogOutputIf {
 public:
  explicit LogOutputImpl(bool verbose);
  ~LogOutputImpl() override;

  bool installAdapter(LogOutput* adapter, bool activate, const char* file, int line) override;
  bool uninstallAdapter(LogOutput* adapter, const char* file, int line) override;
  void enqueue(std::shared_ptr<LogEntry> entry) override;
  bool installConsoleAdapter(bool activate, const char* file, int line) override;
  bool removeConsoleAdapter(const char* file, int line) override;
  LogOutput* consoleAdapter() override;
  void enforceUnbuffered() override;
  void listAdapters(std::vector<std::pair<std::string, std::string>>& adapters) override;

  LogOutputState state() const { return state_.load(); }
  // True on the stage's own "LogThread".
  bool onOutputThread() const;
  // The queue high-water mark (reported in steps of 10).
  std::uint32_t highWaterMark() const { return max_; }

  static constexpr std::size_t kMaxQueueSize = 10000;
  // Rounds "LogThread" looks for records (pausing some 20 microseconds between, so that a
  // batch gathers) before it sleeps on the queue.
  static constexpr int kSpinRounds = 4;
  static constexpr int kPausesPerRound = 1024;
  // Written entries handed back for reuse at a time.
  static constexpr std::size_t kRecycleBatch = 32;

 private:
  void run(const std::string& name);
  void processOne();
  // Strips the record's trailing line feeds in place and hands it to the adapters.
  void write(LogEntry& entry);
  void drainLocked();
  void stopThread(int maxChecks);
  bool waitForState(LogOutputState atLeast, int maxChecks);

  // The time text of the last second written, so that local time is worked out once a second.
  class TimeText {
   public:
    const std::string& format(const LogTime& time);

   private:
    std::int64_t second_ = 0;
    std::string text_;
  };

  std::vector<LogOutput*> adapters_;
  std::recursive_mutex adaptersLock_;  // guards adapters_ and timeText_
  TimeText timeText_;
  std::atomic<bool> activated_{false};
  std::atomic<bool> verbose_;
  LogOutput* console_ = nullptr;
  concurrent_queue_boost<std::shared_ptr<LogEntry>> queue_;
  const std::uint32_t step_ = 10;
  std::atomic<std::uint32_t> max_{10};
  // Read by every writer: kept apart from what "LogThread" changes with each record.
  alignas(64) std::atomic<LogOutputState> state_{LogOutputState::NotStarted};
  std::unique_ptr<TarvoBasicThread> thread_;
  // Touched only by "LogThread": records taken from the queue and not yet written, and
  // written entries on their way back for reuse.
  alignas(64) std::deque<std::shared_ptr<LogEntry>> batch_;
  std::vector<std::shared_ptr<LogEntry>> spent_;
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace tarvo
