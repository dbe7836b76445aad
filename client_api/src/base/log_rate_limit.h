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
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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

}  // namespace tarvo
