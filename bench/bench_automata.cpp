// Automata framework: the map's look-up by id (a hash look-up, whatever the number of automata)
// and the rate at which an automata list delivers messages with 1, 2, 4 and 8 workers (goal: no
// collapse as workers are added, 8 workers at least as fast as 1, and at least 1 M messages/s
// with 8 workers and empty handlers).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "base/configuration.h"
#include "base/log.h"
#include "framework/automata.h"
#include "framework/automatalist.h"
#include "framework/automatamap.h"
#include "framework/message.h"

namespace {

// Argument: number of registered automata. Each iteration looks one id up.
void BM_AutomataMapFind(benchmark::State& state) {
  benchsupport::readConfiguration();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  AutomataMap map;
  for (std::uint32_t i = 0; i < count; ++i) {
    map.insert(std::make_shared<Automata>(nullptr, AutomataId('c', i + 1, 0)));
  }
  std::uint32_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(AutomataId('c', next + 1, 0)));
    next = next + 1 == count ? 0 : next + 1;
  }
}
BENCHMARK(BM_AutomataMapFind)->Arg(16)->Arg(1024)->Arg(65536);

class CountingAutomata : public Automata {
 public:
  CountingAutomata(const AutomataId& id, std::atomic<std::int64_t>& handled,
                   std::chrono::nanoseconds work)
      : Automata(nullptr, id), handled_(handled), work_(work) {}
  void handleMessage(const std::shared_ptr<Message>&) override {
    if (work_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + work_;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    handled_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<std::int64_t>& handled_;
  std::chrono::nanoseconds work_;
};

// A running list with `workers` workers and 1024 counting automata, and a batch of 10000
// messages spread over them.
struct DispatchSetup {
  static constexpr std::uint32_t kAutomata = 1024;
  static constexpr std::int64_t kBatch = 10000;

  DispatchSetup(std::int64_t workers, std::chrono::nanoseconds work) {
    benchsupport::readConfiguration();
    list->setWorkerCount(static_cast<std::int32_t>(workers));
    for (std::uint32_t i = 0; i < kAutomata; ++i) {
      list->add(std::make_shared<CountingAutomata>(AutomataId('c', i + 1, 0), handled, work));
    }
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      messages.push_back(
          std::make_shared<Message>(AutomataId('c', i % kAutomata + 1, 0), AutomataId()));
    }
    if (!list->startWorkers()) abort();
  }
  ~DispatchSetup() { list->stop(); }
  // Waits until `posted` messages in all were handled. Yields rather than spins: the waiting
  // thread must not take a core from the workers.
  void waitHandled(std::int64_t posted) {
    while (handled.load(std::memory_order_acquire) != posted) std::this_thread::yield();
  }

  std::atomic<std::int64_t> handled{0};
  std::shared_ptr<AutomataList> list = AutomataList::create("bench");
  std::vector<std::shared_ptr<Message>> messages;
};

// Arguments: workers, handler work in nanoseconds. Each iteration posts the batch from this
// thread and waits until all were handled. With empty handlers the rate is bounded by the post
// and the hand-over to a worker; with 2 us of work per message the workers run in parallel.
void BM_AutomataListDispatch(benchmark::State& state) {
  DispatchSetup setup(state.range(0), std::chrono::nanoseconds(state.range(1)));
  std::int64_t posted = 0;
  for (auto _ : state) {
    for (const auto& message : setup.messages) setup.list->enqueueMessage(message);
    posted += DispatchSetup::kBatch;
    setup.waitHandled(posted);
  }
  state.SetItemsProcessed(state.iterations() * DispatchSetup::kBatch);
}
BENCHMARK(BM_AutomataListDispatch)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 2000})
    ->Args({2, 2000})
    ->Args({4, 2000})
    ->Args({8, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Arguments: workers, posting threads, handler work in nanoseconds. As above, but the batch is
// posted by several threads at once (each takes every n-th message), as when packets of many
// connections arrive on several IO threads: the rate is no longer bounded by one poster.
void BM_AutomataListDispatchPosters(benchmark::State& state) {
  DispatchSetup setup(state.range(0), std::chrono::nanoseconds(state.range(2)));
  const int posters = static_cast<int>(state.range(1));
  const std::vector<std::shared_ptr<Message>>& messages = setup.messages;
  // Each round the main thread raises `round`; every poster posts its share once per round.
  std::atomic<std::int64_t> round{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      std::int64_t seen = 0;
      while (true) {
        while (round.load(std::memory_order_acquire) == seen && !done.load()) {
          std::this_thread::yield();
        }
        if (done.load()) return;
        ++seen;
        for (std::size_t i = static_cast<std::size_t>(p); i < messages.size();
             i += static_cast<std::size_t>(posters)) {
          setup.list->enqueueMessage(messages[i]);
        }
      }
    });
  }
  std::int64_t posted = 0;
  for (auto _ : state) {
    round.fetch_add(1, std::memory_order_release);
    posted += DispatchSetup::kBatch;
    setup.waitHandled(posted);
  }
  done.store(true);
  for (auto& thread : threads) thread.join();
  state.SetItemsProcessed(state.iterations() * DispatchSetup::kBatch);
}
BENCHMARK(BM_AutomataListDispatchPosters)
    ->Args({1, 4, 0})
    ->Args({2, 4, 0})
    ->Args({4, 4, 0})
    ->Args({8, 4, 0})
    ->Args({1, 4, 2000})
    ->Args({8, 4, 2000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
