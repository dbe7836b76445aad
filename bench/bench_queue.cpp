// Throughput of the blocking queue: push/pop pairs per second with N producers and N consumers,
// beside a plain mutex + condition-variable queue under the same load in the same run (goal: the
// library's queue at least 0.8 of the plain one at every size).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/concurrent_queue_boost.h"

namespace {

// The reference: what anyone would write first.
class PlainQueue {
 public:
  void push(int value) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      items_.push_back(value);
    }
    condition_.notify_one();
  }
  bool pop(int& value) {
    std::unique_lock<std::mutex> guard(lock_);
    condition_.wait(guard, [this] { return stopped_ || !items_.empty(); });
    if (items_.empty()) return false;
    value = items_.front();
    items_.pop_front();
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    condition_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable condition_;
  std::deque<int> items_;
  bool stopped_ = false;
};

template <class Queue, class Make>
void runPairs(benchmark::State& state, Make make) {
  const int pairs = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 20000;
  for (auto _ : state) {
    auto queue = make();
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    for (int c = 0; c < pairs; ++c) {
      threads.emplace_back([&] {
        int v;
        while (queue->pop(v)) received.fetch_add(1, std::memory_order_relaxed);
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < pairs; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) queue->push(i);
      });
    }
    for (auto& t : producers) t.join();
    while (received.load() < pairs * kPerProducer) std::this_thread::yield();
    queue->stop();
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * pairs * kPerProducer);
}

void BM_QueuePushPop(benchmark::State& state) {
  runPairs<concurrent_queue_boost<int>>(
      state, [] { return std::make_unique<concurrent_queue_boost<int>>("bench", nullptr); });
}
void BM_PlainQueuePushPop(benchmark::State& state) {
  runPairs<PlainQueue>(state, [] { return std::make_unique<PlainQueue>(); });
}
BENCHMARK(BM_QueuePushPop)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueuePushPop)->DenseRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
