// Automata framework: the map's look-up by id (a hash look-up, whatever the number of automata)
// and the rate at which an automata list delivers messages with 1, 2, 4 and 8 workers (goal: no
// collapse as workers are added, 8 workers at least as fast as 1, and at least 1 M messages/s
// with 8 workers and empty handlers). BM_AutomataListScaling sets 8 workers beside 1 in
// interleaved rounds, posted one by one or in batches (goals: with 4 posters 8 workers at least
// 1.5x of 1 with empty handlers and 3x with 2 us handlers; with 1 poster at least 0.8x);
// BM_AutomataListPostAlone gives the rate of a poster that no worker takes from.
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "round_trip_usage.h"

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

// Messages handled so far. The thread that waits for a count sleeps until the handler that
// reaches it wakes it, so that it takes no core from the workers.
struct HandledCount {
  void add() {
    if (count.fetch_add(1) + 1 == awaited.load()) {
      std::lock_guard<std::mutex> guard(mutex);
      reached.notify_all();
    }
  }
  void wait(std::int64_t total) {
    awaited.store(total);
    std::unique_lock<std::mutex> lock(mutex);
    reached.wait(lock, [&] { return count.load() >= total; });
  }
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> awaited{-1};
  std::mutex mutex;
  std::condition_variable reached;
};

class CountingAutomata : public Automata {
 public:
  CountingAutomata(const AutomataId& id, HandledCount& handled, std::chrono::nanoseconds work)
      : Automata(nullptr, id), handled_(handled), work_(work) {}
  void handleMessage(const std::shared_ptr<Message>&) override {
    if (work_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + work_;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    handled_.add();
  }

 private:
  HandledCount& handled_;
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
    if (workers > 0 && !list->startWorkers()) abort();
  }
  ~DispatchSetup() { list->stop(); }
  // Waits until `posted` messages in all were handled.
  void waitHandled(std::int64_t posted) { handled.wait(posted); }

  HandledCount handled;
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

// Threads that post a list's messages: each takes every n-th message, one by one or in
// batches of `chunk` messages (built beforehand, as a receive loop would have them at hand).
// With one poster the calling thread posts. Between rounds they sleep.
class Posters {
 public:
  using MessagePtr = std::shared_ptr<Message>;

  Posters(int count, std::size_t chunk, const std::vector<MessagePtr>& messages) : chunk_(chunk) {
    for (int p = 0; p < count; ++p) {
      std::vector<MessagePtr> share;
      for (std::size_t i = static_cast<std::size_t>(p); i < messages.size();
           i += static_cast<std::size_t>(count)) {
        share.push_back(messages[i]);
      }
      std::vector<std::vector<MessagePtr>> batches;
      for (std::size_t i = 0; i < share.size(); i += std::max<std::size_t>(chunk, 1)) {
        batches.emplace_back(
            share.begin() + static_cast<std::ptrdiff_t>(i),
            share.begin() + static_cast<std::ptrdiff_t>(
                                std::min(share.size(), i + std::max<std::size_t>(chunk, 1))));
      }
      shares_.push_back(std::move(share));
      batches_.push_back(std::move(batches));
    }
    if (count == 1) return;
    for (int p = 0; p < count; ++p) {
      threads_.emplace_back([this, p] {
        std::int64_t seen = 0;
        while (true) {
          AutomataList* target = nullptr;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return round_ != seen || done_; });
            if (done_) return;
            ++seen;
            target = target_;
          }
          post(*target, static_cast<std::size_t>(p));
        }
      });
    }
  }
  ~Posters() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  // Posts every message once to `list` and returns (the messages may still be waiting).
  void round(AutomataList& list) {
    if (threads_.empty()) {
      post(list, 0);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = &list;
    posted_ = 0;
    ++round_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return posted_ == static_cast<int>(threads_.size()); });
  }

 private:
  void post(AutomataList& list, std::size_t p) {
    if (chunk_ <= 1) {
      for (const MessagePtr& message : shares_[p]) list.enqueueMessage(message);
    } else {
      for (const auto& batch : batches_[p]) list.enqueueMessages(batch);
    }
    if (threads_.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    ++posted_;
    changed_.notify_all();
  }

  std::size_t chunk_;
  std::vector<std::vector<MessagePtr>> shares_;
  std::vector<std::vector<std::vector<MessagePtr>>> batches_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  AutomataList* target_ = nullptr;
  std::int64_t round_ = 0;
  int posted_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// Nanoseconds all threads of the process ran and waited runnable for a core, from the
// scheduler's per-thread statistics: the wait shows whether the machine's load or the list's
// parking keeps workers off the cores.
struct SchedTimes {
  double runNs = 0;
  double waitNs = 0;
  static SchedTimes take() {
    SchedTimes times;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return times;
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
      if (FILE* file = std::fopen(path.c_str(), "r")) {
        unsigned long long run = 0;
        unsigned long long wait = 0;
        if (std::fscanf(file, "%llu %llu", &run, &wait) == 2) {
          times.runNs += static_cast<double>(run);
          times.waitNs += static_cast<double>(wait);
        }
        std::fclose(file);
      }
    }
    ::closedir(tasks);
    return times;
  }
};

// Arguments: posting threads, handler work in nanoseconds, batch size (1: single posts). A
// list with 8 workers and one with 1 worker, each with its own 1024 automata, take rounds of
// 10000 messages in turn (the idle one's workers park), so that load weighs on both alike.
// Counters: speedup_min/med/max (1 worker's round time / 8 workers'), M msg/s of each, the
// process's CPU (us) and context switches per message in each, the cores it kept busy and the
// threads that were runnable on average (running or waiting for a core).
void BM_AutomataListScaling(benchmark::State& state) {
  const int posterCount = static_cast<int>(state.range(0));
  const std::chrono::nanoseconds work(state.range(1));
  const auto chunk = static_cast<std::size_t>(state.range(2));
  DispatchSetup eight(8, work);
  DispatchSetup one(1, work);
  Posters posters(posterCount, chunk, eight.messages);
  std::int64_t postedEight = 0;
  std::int64_t postedOne = 0;
  benchsupport::Usage usageEight;
  benchsupport::Usage usageOne;
  std::vector<double> speedups;
  // The same message objects go to both lists: the automata ids are the same.
  SchedTimes schedEight;
  for (auto _ : state) {
    const SchedTimes s0 = SchedTimes::take();
    const auto t0 = benchsupport::UsageSnapshot::take();
    posters.round(*eight.list);
    postedEight += DispatchSetup::kBatch;
    eight.waitHandled(postedEight);
    const auto t1 = benchsupport::UsageSnapshot::take();
    const SchedTimes s1 = SchedTimes::take();
    schedEight.runNs += s1.runNs - s0.runNs;
    schedEight.waitNs += s1.waitNs - s0.waitNs;
    posters.round(*one.list);
    postedOne += DispatchSetup::kBatch;
    one.waitHandled(postedOne);
    const auto t2 = benchsupport::UsageSnapshot::take();
    benchsupport::addDifference(usageEight, t0, t1);
    benchsupport::addDifference(usageOne, t1, t2);
    speedups.push_back(std::chrono::duration<double>(t2.wall - t1.wall).count() /
                       std::chrono::duration<double>(t1.wall - t0.wall).count());
  }
  const double messages = static_cast<double>(state.iterations()) * DispatchSetup::kBatch;
  state.counters["speedup_min"] = benchsupport::percentile(speedups, 0);
  state.counters["speedup_med"] = benchsupport::percentile(speedups, 0.5);
  state.counters["speedup_max"] = benchsupport::percentile(speedups, 1);
  state.counters["Mmsg_s_8"] = messages / usageEight.wallSeconds / 1e6;
  state.counters["Mmsg_s_1"] = messages / usageOne.wallSeconds / 1e6;
  state.counters["cpu_us_8"] = usageEight.processCpuSeconds * 1e6 / messages;
  state.counters["cpu_us_1"] = usageOne.processCpuSeconds * 1e6 / messages;
  // Cores the process kept busy: on a loaded machine this, not the list, bounds the speedup.
  state.counters["cores_8"] = usageEight.processCpuSeconds / usageEight.wallSeconds;
  state.counters["cores_1"] = usageOne.processCpuSeconds / usageOne.wallSeconds;
  state.counters["runnable_8"] =
      (schedEight.runNs + schedEight.waitNs) / 1e9 / usageEight.wallSeconds;
  state.counters["core_wait_8"] = schedEight.waitNs / 1e9 / usageEight.wallSeconds;
  state.counters["csw_8"] = usageEight.contextSwitches / messages;
  state.counters["csw_1"] = usageOne.contextSwitches / messages;
  state.SetItemsProcessed(state.iterations() * 2 * DispatchSetup::kBatch);
}
BENCHMARK(BM_AutomataListScaling)
    ->ArgNames({"posters", "work_ns", "batch"})
    ->Args({4, 0, 1})
    ->Args({4, 0, 64})
    ->Args({4, 2000, 1})
    ->Args({4, 2000, 64})
    ->Args({1, 0, 1})
    ->Args({1, 0, 64})
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Holds a list's only worker in its handler until opened, so that posts pile up untaken.
class GateAutomata : public Automata {
 public:
  GateAutomata() : Automata(nullptr, AutomataId('g', 1, 0)) {}
  void handleMessage(const std::shared_ptr<Message>&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
  }
  void waitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// Argument: batch size (1: single posts). Posts 1000 messages (the queue's warning size) to a
// list whose one worker is held in another automaton's handler, so that nothing takes them and
// no worker is woken: the cost of a post alone, with mailboxes that were used before. Timed by
// hand: the worker then runs them while the clock stands.
void BM_AutomataListPostAlone(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  DispatchSetup setup(1, std::chrono::nanoseconds(0));
  auto gate = std::make_shared<GateAutomata>();
  setup.list->add(gate);
  setup.messages.resize(AutomataList::kQueueWarnSize);
  Posters poster(1, chunk, setup.messages);
  const auto gateMessage = std::make_shared<Message>(gate->id(), AutomataId());
  std::int64_t posted = 0;
  for (auto _ : state) {
    setup.list->enqueueMessage(gateMessage);
    gate->waitClosed();
    const auto start = std::chrono::steady_clock::now();
    poster.round(*setup.list);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    gate->open();
    posted += static_cast<std::int64_t>(setup.messages.size());
    setup.waitHandled(posted);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(setup.messages.size()));
}
BENCHMARK(BM_AutomataListPostAlone)
    ->Arg(1)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
