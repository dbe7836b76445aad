/*
 * Counts lines in a window that opens with the first call after the previous one ran out; a shared
 * generation number lets resetAll() restart limiters without keeping a list of them.
 */
#include "base/log_rate_limit.h"

#include <atomic>

namespace tarvo {

namespace {
// Starts at 1 while a limiter starts at 0, so its first allow() takes the reset branch and sets
// windowStart_.
std::atomic<std::uint64_t> g_generation{1};
}  // namespace

void LogRateLimit::resetAll() { g_generation.fetch_add(1); }

LogRateLimit::LogRateLimit(std::uint32_t linesPerSecond)
    : linesPerSecond_(linesPerSecond == 0 ? 1 : linesPerSecond) {}

bool LogRateLimit::allow(std::uint64_t& leftOut) { return allow(leftOut, Clock::now()); }

bool LogRateLimit::allow(std::uint64_t& leftOut, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  leftOut = 0;
  const std::uint64_t generation = g_generation.load();
  if (generation != generation_) {
    generation_ = generation;
    windowStart_ = now;
    linesInWindow_ = 0;
    leftOut_ = 0;
  } else if (now - windowStart_ >= std::chrono::seconds(1) || now < windowStart_) {
    // leftOut_ survives here: with limit 5, eight calls in one window refuse three, and the next
    // window's first line reports 3.
    windowStart_ = now;
    linesInWindow_ = 0;
  }
  if (linesInWindow_ >= linesPerSecond_) {
    ++leftOut_;
    return false;
  }
  ++linesInWindow_;
  leftOut = leftOut_;
  leftOut_ = 0;
  return true;
}

std::string LogRateLimit::leftOutText(std::uint64_t leftOut) {
  if (leftOut == 0) return std::string();
  return " (" + std::to_string(leftOut) + " similar lines left out)";
}

}  // namespace tarvo
