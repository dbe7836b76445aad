// Our code beside a reference measured in the same run.
#pragma once

#include <chrono>
#include <utility>

namespace benchsupport {

// Runs `ours` and `raw` in alternating batches of `batch` calls per benchmark iteration, so
// that load on the machine weighs on both; gives the seconds each spent in all.
template <class State, class Ours, class Raw>
std::pair<double, double> alternateBatches(State& state, int batch, Ours&& ours, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTime{};
  Clock::duration rawTime{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours();
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < batch; ++i) raw();
    const Clock::time_point t2 = Clock::now();
    oursTime += t1 - t0;
    rawTime += t2 - t1;
  }
  return {std::chrono::duration<double>(oursTime).count(),
          std::chrono::duration<double>(rawTime).count()};
}

}  // namespace benchsupport
