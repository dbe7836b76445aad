// Our request/response exchange beside a plain reference, in interleaved batches, with what
// each side costs the process: wall time per exchange, the calling thread's and the whole
// process's CPU per exchange and the context switches per exchange (from getrusage). The
// ratios of the batches are reported as min / median / max so that load on the machine shows
// as spread rather than as a wrong figure.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_compare.h"

namespace benchsupport {

struct Usage {
  double wallSeconds = 0;
  double threadCpuSeconds = 0;
  double processCpuSeconds = 0;
  double contextSwitches = 0;
};

inline double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the counters now.
struct UsageSnapshot {
  std::chrono::steady_clock::time_point wall;
  rusage thread{};
  rusage process{};
  static UsageSnapshot take() {
    UsageSnapshot s;
    ::getrusage(RUSAGE_THREAD, &s.thread);
    ::getrusage(RUSAGE_SELF, &s.process);
    s.wall = std::chrono::steady_clock::now();
    return s;
  }
};

inline void addDifference(Usage& into, const UsageSnapshot& a, const UsageSnapshot& b) {
  into.wallSeconds += std::chrono::duration<double>(b.wall - a.wall).count();
  into.threadCpuSeconds += cpuSeconds(b.thread) - cpuSeconds(a.thread);
  into.processCpuSeconds += cpuSeconds(b.process) - cpuSeconds(a.process);
  into.contextSwitches += static_cast<double>((b.process.ru_nvcsw + b.process.ru_nivcsw) -
                                              (a.process.ru_nvcsw + a.process.ru_nivcsw));
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Runs `ours` and `raw` (each returns false on failure) in alternating batches of `batch`
// calls per iteration and sets the counters: ratio_min/med/max (ours / raw wall time per
// batch), us_ours / us_raw (wall per call), p50_us_ours / p50_us_raw (the median of the calls
// timed one by one) and p50_vs_raw (their ratio), cpu_us_* (process CPU per call),
// thread_cpu_us_* (calling thread), csw_* (context switches of the process per call). Returns
// false when a call failed (the state is then skipped with an error).
template <class Ours, class Raw>
bool compareWithUsage(benchmark::State& state, int batch, Ours&& ours, Raw&& raw) {
  Usage oursUsage;
  Usage rawUsage;
  std::vector<double> ratios;
  std::vector<double> oursCalls;
  std::vector<double> rawCalls;
  bool ok = true;
  // Each call timed on its own as well: a batch's mean hides how the single calls spread.
  auto timed = [](auto& call, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    const bool done = call();
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return done;
  };
  for (auto _ : state) {
    const UsageSnapshot t0 = UsageSnapshot::take();
    for (int i = 0; i < batch && ok; ++i) ok = timed(ours, oursCalls);
    const UsageSnapshot t1 = UsageSnapshot::take();
    for (int i = 0; i < batch && ok; ++i) ok = timed(raw, rawCalls);
    const UsageSnapshot t2 = UsageSnapshot::take();
    if (!ok) break;
    addDifference(oursUsage, t0, t1);
    addDifference(rawUsage, t1, t2);
    const double oursWall = std::chrono::duration<double>(t1.wall - t0.wall).count();
    const double rawWall = std::chrono::duration<double>(t2.wall - t1.wall).count();
    if (rawWall > 0) ratios.push_back(oursWall / rawWall);
  }
  if (!ok) {
    state.SkipWithError("exchange failed");
    return false;
  }
  const double calls = static_cast<double>(ratios.size()) * batch;
  if (calls == 0) return true;
  state.counters["ratio_min"] = percentile(ratios, 0);
  state.counters["ratio_med"] = percentile(ratios, 0.5);
  state.counters["ratio_max"] = percentile(ratios, 1);
  state.counters["us_ours"] = oursUsage.wallSeconds / calls * 1e6;
  state.counters["us_raw"] = rawUsage.wallSeconds / calls * 1e6;
  const double oursP50 = percentile(oursCalls, 0.5);
  const double rawP50 = percentile(rawCalls, 0.5);
  state.counters["p50_us_ours"] = oursP50 * 1e6;
  state.counters["p50_us_raw"] = rawP50 * 1e6;
  state.counters["p50_vs_raw"] = rawP50 > 0 ? oursP50 / rawP50 : 0;
  state.counters["cpu_us_ours"] = oursUsage.processCpuSeconds / calls * 1e6;
  state.counters["cpu_us_raw"] = rawUsage.processCpuSeconds / calls * 1e6;
  state.counters["thread_cpu_us_ours"] = oursUsage.threadCpuSeconds / calls * 1e6;
  state.counters["thread_cpu_us_raw"] = rawUsage.threadCpuSeconds / calls * 1e6;
  state.counters["csw_ours"] = oursUsage.contextSwitches / calls;
  state.counters["csw_raw"] = rawUsage.contextSwitches / calls;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  return true;
}

}  // namespace benchsupport
