// IO service: time from posting a handler until it has run on a worker (one at a time), and
// the rate of a batch of posted handlers spread over the workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/tarvo_io_service.h"

namespace {

// Argument: number of workers. The poster spins until the handler has run, so the time is
// the post-to-run latency (queue, wake-up of a worker, call).
void BM_IoServicePostToRun(benchmark::State& state) {
  tarvo::TarvoIoService service("bench");
  service.start(static_cast<unsigned>(state.range(0)));
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : state) {
    ++posted;
    boost::asio::post(service.ioService(), [&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != posted) {
    }
  }
  service.stop();
}
BENCHMARK(BM_IoServicePostToRun)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Arguments: handlers per batch, workers.
void BM_IoServicePostBatch(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  tarvo::TarvoIoService service("bench");
  service.start(static_cast<unsigned>(state.range(1)));
  std::atomic<std::int64_t> ran{0};
  std::int64_t posted = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) {
      boost::asio::post(service.ioService(),
                        [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    posted += batch;
    while (ran.load(std::memory_order_acquire) != posted) {
    }
  }
  service.stop();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IoServicePostBatch)
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
