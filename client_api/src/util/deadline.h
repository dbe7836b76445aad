// A polling aid for loops that wait for a condition up to a time limit:
//
//   Deadline deadline;
//   deadline.start(5000);
//   while (!done()) { if (deadline.expired()) return timeout; }
//
// Each test of an unexpired deadline pauses the calling thread briefly, growing from a bare
// yield to 8 ms, never past the limit. The pause is an interruption point of the thread
// library. Belongs to the one thread that runs the wait.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvo {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock and the pause a deadline uses; tests hand in their own.
  using NowFunction = Clock::time_point (*)();
  using PauseFunction = void (*)(std::chrono::milliseconds);

  // The steady clock, and the thread library's interruptible sleep (a yield for 0).
  Deadline() = default;
  Deadline(NowFunction now, PauseFunction pause) : now_(now), pause_(pause) {}

  // Limit = now + `milliseconds` (0 or less: already expired); restarts the back-off.
  void start(std::int64_t milliseconds);
  // True once the limit is reached. Otherwise pauses (0, 0, 2, 2, 4, 4, then 8 ms, at most
  // the time left; 0 only yields) and returns false. A deadline never started has expired.
  bool expired();

  std::uint32_t attempts() const { return attempts_; }
  // The pause chosen for the test after `attempts` earlier ones.
  static std::chrono::milliseconds backoff(std::uint32_t attempts);

 private:
  NowFunction now_ = nullptr;
  PauseFunction pause_ = nullptr;
  std::uint32_t attempts_ = 0;
  Clock::time_point started_{};
  Clock::time_point deadline_{};
};

}  // namespace tarvo
