/*
 * Turns a polling loop's check into a check plus a growing pause: start fixes the limit and zeroes
 * attempts_, and each unexpired test picks its pause from attempts_ before counting itself.
 */
#include "util/deadline.h"

#include <algorithm>

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread_only.hpp>

namespace tarvo {

namespace {
// Far enough for any wait, near enough that now + limit cannot overflow the clock.
constexpr std::int64_t kLongestLimitMs = 100LL * 365 * 24 * 3600 * 1000;
}  // namespace

void Deadline::start(std::int64_t milliseconds) {
  attempts_ = 0;
  started_ = now_ != nullptr ? now_() : Clock::now();
  // Only the upper end is clamped; a negative value puts the limit before started_, so the first
  // test is already expired.
  deadline_ = started_ + std::chrono::milliseconds(std::min(milliseconds, kLongestLimitMs));
}

std::chrono::milliseconds Deadline::backoff(std::uint32_t attempts) {
  if (attempts < 2) return std::chrono::milliseconds(0);
  if (attempts < 4) return std::chrono::milliseconds(2);
  if (attempts < 6) return std::chrono::milliseconds(4);
  return std::chrono::milliseconds(8);
}

bool Deadline::expired() {
  const Clock::time_point now = now_ != nullptr ? now_() : Clock::now();
  if (now >= deadline_) {
    if (pause_ != nullptr) {
      pause_(std::chrono::milliseconds(0));
    } else {
      boost::this_thread::yield();
    }
    return true;
  }
  const std::chrono::milliseconds pause = backoff(attempts_);
  ++attempts_;
  // The cast drops fractions: with 0.6 ms left it gives 0, so the last part of a millisecond is
  // spent yielding; with 3 ms left a pause of 8 is cut to 3.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
  const std::int64_t ms = std::min(pause, left).count();
  if (pause_ != nullptr) {
    pause_(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
  } else if (ms <= 0) {
    boost::this_thread::yield();
  } else {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
  }
  return false;
}

}  // namespace tarvo
