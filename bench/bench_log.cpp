// Cost of log statements: a disabled statement (one pointer test and one AND, no allocation)
// and an enabled one written to an adapter that discards it.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/logoutput.h"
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

}  // namespace

BENCHMARK_MAIN();
