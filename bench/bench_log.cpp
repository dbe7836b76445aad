// Cost of log statements: a disabled statement (one pointer test and one AND, no allocation)
// and an enabled one written to an adapter that discards it, also beside snprintf + fwrite of
// the same line to /dev/null in the same run ("ratio" is the reference's time over ours: the
// goal is at least 0.5).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "bench_compare.h"
#include "bench_support.h"

TARVO_LOG_MODULE(STREAM)

namespace {

class NullOutput : public tarvo::LogOutput {
 public:
  NullOutput() : LogOutput("null") {}
  void output(tarvo::LogLevel, const tarvo::LogTime&, const std::string&,
              const std::string& message) override {
    benchmark::DoNotOptimize(message.data());
  }
};

void BM_DisabledStatement(benchmark::State& state) {
  int value = 42;
  const long before = static_cast<long>(benchsupport::allocationCount());
  for (auto _ : state) {
    TLOG(debug) << "never built " << value;
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_stmt"] =
      static_cast<double>(static_cast<long>(benchsupport::allocationCount()) - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_DisabledStatement);

void BM_EnabledStatementToNullAdapter(benchmark::State& state) {
  static NullOutput* adapter = nullptr;
  if (state.thread_index() == 0 && adapter == nullptr) {
    adapter = static_cast<NullOutput*>(
        tarvo::logAdoptAdapter(std::make_unique<NullOutput>(), true, __FILE__, __LINE__));
  }
  int value = 0;
  for (auto _ : state) {
    TLOG(error) << "record " << ++value;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatementToNullAdapter)->Threads(1)->Threads(4)->UseRealTime();

void BM_EnabledStatementVsSnprintf(benchmark::State& state) {
  static tarvo::LogOutput* adapter =
      tarvo::logAdoptAdapter(std::make_unique<NullOutput>(), true, __FILE__, __LINE__);
  benchmark::DoNotOptimize(adapter);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull == nullptr) {
    state.SkipWithError("no /dev/null");
    return;
  }
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  int value = 0;
  int rawValue = 0;
  char line[256];
  const std::uint64_t before = benchsupport::allocationCount();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 64, [&] { TLOG(error) << "record " << ++value; },
      [&] {
        // The same header (thread, module, level, file and line, padded to 64) and text.
        char header[96];
        std::snprintf(header, sizeof header, " {%04lx} [____STREAM,error] %s(%d): ", tid,
                      "bench_log.cpp", __LINE__);
        const int t = std::snprintf(line, sizeof line, "%-64srecord %d\n", header, ++rawValue);
        std::fwrite(line, 1, static_cast<std::size_t>(t), devNull);
      });
  std::fclose(devNull);
  state.counters["ns_ours"] = ours * 1e9 / static_cast<double>(value);
  state.counters["ns_snprintf_fwrite"] = raw * 1e9 / static_cast<double>(rawValue);
  state.counters["ratio"] = raw / ours;
  state.counters["allocs_per_stmt"] =
      static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(value);
}
BENCHMARK(BM_EnabledStatementVsSnprintf)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
