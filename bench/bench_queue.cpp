// Throughput of the blocking queue: push/pop pairs per second with N producers and N consumers.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/concurrent_queue_boost.h"

namespace {

void BM_QueuePushPop(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 20000;
  for (auto _ : state) {
    concurrent_queue_boost<int> queue("bench", nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    for (int c = 0; c < pairs; ++c) {
      threads.emplace_back([&] {
        int v;
        while (queue.pop(v)) received.fetch_add(1, std::memory_order_relaxed);
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < pairs; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) queue.push(i);
      });
    }
    for (auto& t : producers) t.join();
    while (received.load() < pairs * kPerProducer) std::this_thread::yield();
    queue.stop();
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * pairs * kPerProducer);
}
BENCHMARK(BM_QueuePushPop)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
