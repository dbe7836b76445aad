#include "base/logoutput.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <thread>

#include "base/cpu_relax.h"
#include "base/tarvothreadbasic.h"

TARVO_LOG_MODULE(LOG)

namespace tarvo {

std::string formatLogTime(const LogTime& time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%y%m%d-%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
  return text;
}

void LogOutputCallback::output(LogLevel, const LogTime&, const std::string& timeText,
                               const std::string& message) {
  if (function_ == nullptr) return;
  const std::string line = timeText + message;
  function_(line.c_str(), line.size());
}

void LogOutputCout::output(LogLevel, const LogTime&, const std::string& timeText,
                           const std::string& message) {
  std::cout << timeText << message << '\n' << std::flush;
}

LogOutputImpl::LogOutputImpl(bool verbose)
    : verbose_(verbose), queue_("LogOutput", &tarvoLogHandle_, false) {}

LogOutputImpl::~LogOutputImpl() {
  verbose_ = false;
  activated_ = true;
  stopThread(99);
  queue_.stop();
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  for (LogOutput* adapter : adapters_) delete adapter;
  adapters_.clear();
  console_ = nullptr;
}

bool LogOutputImpl::onOutputThread() const {
  return threadId_.load() == std::this_thread::get_id();
}

bool LogOutputImpl::waitForState(LogOutputState atLeast, int maxChecks) {
  for (int i = 0; i < maxChecks; ++i) {
    if (state_.load() >= atLeast) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state_.load() >= atLeast;
}

// Asks "LogThread" to leave its loop, waits for its final drain, and joins it, so that it
// never outlives the queue and the adapters it writes to.
void LogOutputImpl::stopThread(int maxChecks) {
  if (!thread_) return;
  LogOutputState running = LogOutputState::Running;
  if (state_.compare_exchange_strong(running, LogOutputState::Stopping)) queue_.push(nullptr);
  waitForState(LogOutputState::Unbuffered, maxChecks);
  if (!onOutputThread()) thread_->join();
  thread_.reset();
}

bool LogOutputImpl::installAdapter(LogOutput* adapter, bool activate, const char* file, int line) {
  (void)file;
  (void)line;
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  bool duplicate = false;
  std::size_t index = 0;
  if (adapter != nullptr) {
    duplicate = std::find(adapters_.begin(), adapters_.end(), adapter) != adapters_.end();
    if (!duplicate) {
      adapters_.push_back(adapter);
      index = adapters_.size() - 1;
    }
  }
  bool activatedNow = false;
  if (activate && !activated_) {
    activated_ = true;
    activatedNow = true;
    LogOutputState notStarted = LogOutputState::NotStarted;
    if (state_.compare_exchange_strong(notStarted, LogOutputState::Running)) {
      thread_ = std::make_unique<TarvoBasicThread>();
      if (!thread_->start("LogThread", [this](const std::string& name) { run(name); })) {
        // No thread: write directly from the submitting threads instead of queueing forever.
        thread_.reset();
        state_ = LogOutputState::Unbuffered;
      }
    }
  }
  if (verbose_) {
    if (adapter != nullptr && duplicate) {
      TLOG(trace) << "Log Adapter installation ignored (duplicate): " << adapter->name();
    } else if (adapter != nullptr) {
      TLOG(info) << "Log Adapter [" << index << "," << adapter->name() << "] installed"
                 << " to " << adapter->description();
    }
    if (activatedNow) TLOG(info) << "Log Adapters activated";
  }
  return true;
}

bool LogOutputImpl::uninstallAdapter(LogOutput* adapter, const char* file, int line) {
  (void)file;
  (void)line;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
    auto it = std::find(adapters_.begin(), adapters_.end(), adapter);
    found = it != adapters_.end();
    if (found) adapters_.erase(it);
  }
  if (verbose_ && adapter != nullptr) {
    if (found) {
      TLOG(info) << "Log Adapter uninstalled: " << adapter->name();
    } else {
      TLOG(trace) << "Log Adapter uninstallation failed: " << adapter->name();
    }
  }
  return found;
}

void LogOutputImpl::drainLocked() {
  std::shared_ptr<LogEntry> entry;
  while (queue_.timedPop(entry, 0)) {
    if (entry) write(*entry);
  }
}

void LogOutputImpl::enqueue(std::shared_ptr<LogEntry> entry) {
  queue_.push(entry);
  const LogOutputState state = state_.load();
  if (state != LogOutputState::LoopEnded && state != LogOutputState::Unbuffered) return;
  if (!activated_) {
    state_ = LogOutputState::Unbuffered;
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  drainLocked();
  LogOutputState loopEnded = LogOutputState::LoopEnded;
  state_.compare_exchange_strong(loopEnded, LogOutputState::Unbuffered);
}

bool LogOutputImpl::installConsoleAdapter(bool activate, const char* file, int line) {
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  if (console_ != nullptr) return true;
  console_ = new LogOutputCout();
  return installAdapter(console_, activate, file, line);
}

bool LogOutputImpl::removeConsoleAdapter(const char* file, int line) {
  LogOutput* console = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
    std::swap(console, console_);
  }
  if (console == nullptr) return true;
  // The stage made it, so it goes here whether or not it was still installed.
  const std::unique_ptr<LogOutput> owned(console);
  return uninstallAdapter(console, file, line);
}

LogOutput* LogOutputImpl::consoleAdapter() {
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  return console_;
}

void LogOutputImpl::enforceUnbuffered() {
  LogOutputState notStarted = LogOutputState::NotStarted;
  if (state_.compare_exchange_strong(notStarted, LogOutputState::Unbuffered)) {
    TLOG(info) << "Unbuffered logging enforced";
    return;
  }
  LogOutputState running = LogOutputState::Running;
  if (!state_.compare_exchange_strong(running, LogOutputState::Stopping)) return;
  queue_.push(nullptr);
  // On "LogThread" itself (a fatal record from inside an adapter) nobody else can drain: the
  // thread does so itself as soon as it is back in its loop.
  if (onOutputThread()) return;
  waitForState(LogOutputState::LoopEnded, 500);
  enqueue(nullptr);
  TLOG(info) << "Unbuffered logging enforced";
  waitForState(LogOutputState::Unbuffered, 500);
}

void LogOutputImpl::listAdapters(std::vector<std::pair<std::string, std::string>>& adapters) {
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  for (LogOutput* adapter : adapters_)
    adapters.emplace_back(adapter->name(), adapter->description());
}

void LogOutputImpl::write(LogEntry& entry) {
  std::string& message = entry.text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::lock_guard<std::recursive_mutex> guard(adaptersLock_);
  // A copy (on the stack for the usual few): an adapter's output may log, and in direct mode
  // that re-enters here and may change the list.
  const std::uint32_t bits = levelBits(entry.level);
  LogOutput* few[8];
  std::vector<LogOutput*> many;
  LogOutput** adapters = few;
  std::size_t count = 0;
  if (adapters_.size() > sizeof few / sizeof few[0]) {
    many = adapters_;
    adapters = many.data();
    count = many.size();
  } else {
    for (LogOutput* adapter : adapters_) few[count++] = adapter;
  }
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) any = any || (adapters[i]->levelMask() & bits) != 0;
  if (!any) return;
  // A copy as well: a nested record may format another time into the cache.
  const std::string timeText = timeText_.format(entry.time);
  for (std::size_t i = 0; i < count; ++i) {
    LogOutput* adapter = adapters[i];
    if ((adapter->levelMask() & bits) == 0) continue;
    adapter->output(entry.level, entry.time, timeText, message);
  }
}

const std::string& LogOutputImpl::TimeText::format(const LogTime& time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  if (seconds.count() != second_ || text_.empty()) {
    // The local-time conversion only once a second.
    text_ = formatLogTime(LogTime(std::chrono::duration_cast<LogTime::duration>(seconds)));
    second_ = seconds.count();
  }
  const std::size_t n = text_.size();
  text_[n - 3] = static_cast<char>('0' + millis / 100);
  text_[n - 2] = static_cast<char>('0' + millis / 10 % 10);
  text_[n - 1] = static_cast<char>('0' + millis % 10);
  return text_;
}

void LogOutputImpl::run(const std::string& name) {
  (void)name;
  threadId_ = std::this_thread::get_id();
  while (state_.load() == LogOutputState::Running) {
    // The hint spares the queue's lock on every round; the count is taken under the lock
    // before anything is cleared.
    const unsigned n =
        queue_.sizeHint() + batch_.size() > kMaxQueueSize ? queue_.size() + batch_.size() : 0;
    if (n > kMaxQueueSize) {
      queue_.clear();
      batch_.clear();
      TLOG(info) << "Log queue cleared since it was larger than maximum allowed queue size "
                 << kMaxQueueSize << " the size was " << n;
    }
    processOne();
  }
  // What was taken and not yet written comes before anything still queued.
  for (const std::shared_ptr<LogEntry>& entry : batch_) {
    if (entry) write(*entry);
  }
  batch_.clear();
  state_ = LogOutputState::LoopEnded;
  enqueue(nullptr);
}

// Records are taken from the queue in batches (all that waits, under one lock), so that while
// they keep coming the writers rarely meet this thread on the queue's lock.
void LogOutputImpl::processOne() {
  if (batch_.empty()) {
    // A few rounds of looking before sleeping: while records keep coming, the thread stays
    // awake and their writers skip the wake-up (a system call each). The pauses between looks
    // let a batch gather.
    bool taken = false;
    for (int round = 0; round < kSpinRounds && !taken; ++round) {
      taken = queue_.sizeHint() != 0 && queue_.tryPopAll(batch_);
      if (!taken) {
        for (int i = 0; i < kPausesPerRound; ++i) cpuRelax();
      }
    }
    if (!taken) {
      // Going to sleep: the entries written so far go back for reuse first.
      logdetail::recycleEntries(spent_);
      std::shared_ptr<LogEntry> first;
      if (!queue_.pop(first)) return;
      batch_.push_back(std::move(first));
    }
  }
  // The records waiting, this one included (exact when it may raise the high-water mark).
  unsigned n = static_cast<unsigned>(batch_.size()) + queue_.sizeHint();
  if (n > max_) n = static_cast<unsigned>(batch_.size()) + queue_.size();
  std::shared_ptr<LogEntry> entry = std::move(batch_.front());
  batch_.pop_front();
  if (!entry) return;
  write(*entry);
  spent_.push_back(std::move(entry));
  if (spent_.size() >= kRecycleBatch) logdetail::recycleEntries(spent_);
  if (n > max_) {
    max_ += ((step_ + n - max_) / step_) * step_;
    if (state_.load() == LogOutputState::Running && verbose_)
      TLOG(info) << "Log Queue Size is: " << n;
  } else if (n + 2 * step_ - 1 <= max_) {
    max_ -= step_;
  }
}

}  // namespace tarvo
