// Throughput of the blocking queue: push/pop pairs per second with N producers and N consumers,
// beside a plain mutex + condition-variable queue under the same load in the same run (goal: the
// library's queue at least 0.8 of the plain one at every size).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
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

// One round: `pairs` consumers wait on a fresh queue, `pairs` producers push kPerProducer items
// each; the time from the first push until the last item was taken.
template <class Queue>
double runRound(int pairs, std::unique_ptr<Queue> queue) {
  constexpr int kPerProducer = 20000;
  std::vector<std::thread> consumers;
  std::atomic<int> received{0};
  for (int c = 0; c < pairs; ++c) {
    consumers.emplace_back([&] {
      int v;
      while (queue->pop(v)) received.fetch_add(1, std::memory_order_relaxed);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < pairs; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) queue->push(i);
    });
  }
  for (auto& t : producers) t.join();
  while (received.load() < pairs * kPerProducer) std::this_thread::yield();
  const auto end = std::chrono::steady_clock::now();
  queue->stop();
  for (auto& t : consumers) t.join();
  return std::chrono::duration<double>(end - start).count() / (pairs * kPerProducer);
}

// Argument: pairs of producers and consumers. Each iteration runs one round on the library's
// queue and one on the plain queue, in turn, so that load on the machine weighs on both;
// `ratio` is the library's rate over the plain queue's.
void BM_QueueBesidePlain(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  double ours = 0;
  double plain = 0;
  for (auto _ : state) {
    ours += runRound(pairs, std::make_unique<concurrent_queue_boost<int>>("bench", nullptr));
    plain += runRound(pairs, std::make_unique<PlainQueue>());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = n / ours;
  state.counters["plain_per_s"] = n / plain;
  state.counters["ratio"] = plain / ours;
}
BENCHMARK(BM_QueueBesidePlain)->DenseRange(1, 8)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
