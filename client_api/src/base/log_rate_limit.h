// A limit on how many log lines one kind of fault writes per second, for faults that the
// network can cause at will (a short or malformed datagram): the lines are kept, but a flood
// of datagrams cannot become a flood of log lines. The lines left out are counted and the
// count is reported with the next line written.
//
// One object per kind of fault, usually a function-local static beside its log statement:
//
//   static LogRateLimit limit;
//   std::uint64_t leftOut = 0;
//   if (limit.allow(leftOut)) TLOG(error) << "..." << LogRateLimit::leftOutText(leftOut);
//
// or, the same with a limit of its own for each statement: TLOG_LIMITED(error) << "...";
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/log.h"

namespace tarvo {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kDefaultLinesPerSecond = 5;

  // At most `linesPerSecond` lines (at least 1) in each one-second window.
  explicit LogRateLimit(std::uint32_t linesPerSecond = kDefaultLinesPerSecond);
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // True when a line may be written now; `leftOut` then gets the number of lines refused
  // since the last allowed one (0 otherwise). False (and the refusal counted) when this
  // second's lines are used up.
  bool allow(std::uint64_t& leftOut);
  // The same at time `now` (monotonic), for tests.
  bool allow(std::uint64_t& leftOut, Clock::time_point now);

  // Starts a fresh window in every limiter (counts of lines left out are dropped), so a test
  // sees the first lines of a fault whatever ran before it in the process.
  static void resetAll();

  // "" for 0, else " (N similar lines left out)".
  static std::string leftOutText(std::uint64_t leftOut);

 private:
  std::mutex mutex_;
  const std::uint32_t linesPerSecond_;
  std::uint64_t generation_ = 0;  // of resetAll; 0: never started
  Clock::time_point windowStart_;
  std::uint32_t linesInWindow_ = 0;
  std::uint64_t leftOut_ = 0;
};

// A log line that appends the count of lines its limit left out before it.
class LimitedLogLine : public LogLine {
 public:
  LimitedLogLine(const char* file, int line, LogLevel level, LogModuleEntry* module,
                 std::uint64_t leftOut)
      : LogLine(file, line, level, module), leftOut_(leftOut) {}
  ~LimitedLogLine() {
    if (leftOut_ != 0) *this << LogRateLimit::leftOutText(leftOut_);
  }

 private:
  const std::uint64_t leftOut_;
};

}  // namespace tarvo

// A log statement for a fault that the network can cause at will: like TARVO_LOG_WITH, but each
// statement has a limit of its own (kDefaultLinesPerSecond); a disabled level uses none of it.
#define TARVO_LOG_LIMITED_WITH(handle, lvl)                                                 \
  for (::tarvo::LogModuleEntry* tarvoLogEntry_ = (handle).module();                         \
       tarvoLogEntry_ != nullptr && (tarvoLogEntry_->mask.load(std::memory_order_relaxed) & \
                                     ::tarvo::levelBits(::tarvo::LogLevel::lvl)) != 0;      \
       tarvoLogEntry_ = nullptr)                                                            \
    for (std::uint64_t tarvoLeftOut_ = 0;                                                   \
         tarvoLogEntry_ != nullptr && []() -> ::tarvo::LogRateLimit& {                      \
           static ::tarvo::LogRateLimit tarvoLimit_;                                        \
           return tarvoLimit_;                                                              \
         }()                                                                                \
                                                  .allow(tarvoLeftOut_);                    \
         tarvoLogEntry_ = nullptr)                                                          \
  ::tarvo::LimitedLogLine(__FILE__, __LINE__, ::tarvo::LogLevel::lvl, tarvoLogEntry_, tarvoLeftOut_)

// The same through the current source file's handle: TLOG_LIMITED(error) << "text";
#define TLOG_LIMITED(lvl) TARVO_LOG_LIMITED_WITH(tarvoLogHandle_, lvl)
