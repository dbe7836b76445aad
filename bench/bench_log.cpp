// Cost of log statements: a disabled statement (one pointer test and one AND, no allocation)
// and an enabled one written to an adapter that discards it.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "base/logoutput.h"

TARVO_LOG_MODULE(STREAM)

namespace {

std::atomic<long> g_allocations{0};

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
  const long before = g_allocations.load();
  for (auto _ : state) {
    TLOG(debug) << "never built " << value;
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_stmt"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DisabledStatement);

void BM_EnabledStatementToNullAdapter(benchmark::State& state) {
  static NullOutput* adapter = nullptr;
  if (state.thread_index() == 0 && adapter == nullptr) {
    adapter = new NullOutput;  // owned by the log stage from here on
    tarvo::logInstallAdapter(adapter, true, __FILE__, __LINE__);
  }
  int value = 0;
  for (auto _ : state) {
    TLOG(error) << "record " << ++value;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatementToNullAdapter)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
