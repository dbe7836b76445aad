#include "base/concurrent_queue_boost.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

TARVO_LOG_MODULE(STREAM)

namespace {

using tarvo::test::LogCapture;
using namespace std::chrono_literals;
using Queue = concurrent_queue_boost<std::shared_ptr<int>>;

std::shared_ptr<int> item(int v) { return std::make_shared<int>(v); }

// The registry entry of a queue, by name.
Json::Value registryEntry(const std::string& name) {
  const Json::Value all = tarvo::ConcurrentQueueRegistry::toJson();
  for (const Json::Value& q : all) {
    if (q["name"].asString() == name) return q;
  }
  return Json::Value();
}

// Waits (bounded) until thread `tid` of this process sleeps (state 'S'): a consumer that
// blocks nowhere else is then inside its condition wait.
bool waitUntilSleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits (bounded) until the queue's consumers have started waiting `n` times in total.
bool waitForSuspensions(const Queue& queue, unsigned n) {
  for (int i = 0; i < 5000 && queue.info().suspensions() < n; ++i) std::this_thread::sleep_for(1ms);
  return queue.info().suspensions() >= n;
}

TEST(ConcurrentQueue, StoppedQueueDrainsThenReportsNothing) {
  Queue queue("q");
  std::shared_ptr<int> out;
  queue.stop();
  EXPECT_FALSE(queue.pop(out));
  queue.push(item(1));  // push after stop still works
  queue.push(item(2));
  EXPECT_EQ(queue.size(), 2u);
  ASSERT_TRUE(queue.pop(out));
  EXPECT_EQ(*out, 1);
  ASSERT_TRUE(queue.tryPop(out));
  EXPECT_EQ(*out, 2);
  EXPECT_FALSE(queue.pop(out));
  EXPECT_FALSE(queue.waitAndPop());
  EXPECT_FALSE(queue.timedPop(out, 100));
  EXPECT_TRUE(queue.isStopped());
}

TEST(ConcurrentQueue, StopWakesEveryWaitingConsumer) {
  Queue queue("stop-all");
  std::vector<std::future<bool>> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.push_back(std::async(std::launch::async, [&] {
      std::shared_ptr<int> out;
      return queue.pop(out);
    }));
  }
  ASSERT_TRUE(waitForSuspensions(queue, 3));
  queue.stop();
  for (auto& c : consumers) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(c.get());
  }
}

TEST(ConcurrentQueue, TimedPopWithoutWaitAndWithTimeout) {
  LogCapture capture;
  tarvo::logEnable("STREAM.queue", __FILE__, __LINE__);
  Queue queue("timed", &tarvoLogHandle_);
  capture.clear();
  std::shared_ptr<int> out;
  EXPECT_FALSE(queue.timedPop(out, 0));
  EXPECT_EQ(capture.count("cc lock"), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.timedPop(out, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(capture.count("cc lock"), 3);
  queue.push(item(5));
  ASSERT_TRUE(queue.timedPop(out, 0));
  EXPECT_EQ(*out, 5);
}

TEST(ConcurrentQueue, NoLockTraceWithoutTheLevel) {
  tarvo::logShutdown();  // default masks
  tarvo::logStartup();
  LogCapture capture;
  Queue queue("quiet", &tarvoLogHandle_);
  std::shared_ptr<int> out;
  queue.timedPop(out, 0);
  EXPECT_EQ(capture.count("cc lock"), 0);
  Queue silent("silent", nullptr);
  tarvo::logEnable("*.log", __FILE__, __LINE__);
  silent.stop();
  EXPECT_EQ(capture.count("Concurrent queue stopped"), 0);
  Queue traced("traced", &tarvoLogHandle_);
  traced.stop();
  EXPECT_EQ(capture.count("Concurrent queue stopped"), 1);
}

TEST(ConcurrentQueue, WokenByStopTimedPopGivesNothingButWaitAndPopGivesTheItem) {
  // The consumer is woken by stop; an item arrives before it runs again. timedPop must report
  // nothing, waitAndPop must hand the item out.
  for (bool timed : {true, false}) {
    Queue queue(timed ? "race-timed" : "race-wait");
    std::atomic<pid_t> consumerTid{0};
    auto consumer = std::async(std::launch::async, [&]() -> bool {
      std::shared_ptr<int> out;
      consumerTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      if (timed) return queue.timedPop(out, 30000);
      return queue.waitAndPop().has_value();
    });
    if (timed) {
      // The timed consumer counts no suspensions: wait until its thread sleeps in the wait.
      for (int i = 0; i < 5000 && consumerTid.load() == 0; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_NE(consumerTid.load(), 0);
      ASSERT_TRUE(waitUntilSleeping(consumerTid.load()));
    } else {
      // Counted under the queue's lock, which the wait releases: stop() comes after it.
      ASSERT_TRUE(waitForSuspensions(queue, 1));
    }
    {
      // Stop and push while the consumer cannot re-acquire the lock in between is not possible
      // from outside, so push right after stop: both orders are legal, the results are fixed.
      queue.stop();
      queue.push(item(9));
    }
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    const bool got = consumer.get();
    if (timed) {
      EXPECT_FALSE(got);
      EXPECT_EQ(queue.size(), 1u);
    } else {
      // Either it woke after the push (item) or before it (nothing): it never loses the item.
      EXPECT_EQ(got ? 0u : 1u, queue.size());
    }
  }
}

TEST(ConcurrentQueue, ClearKeepsTheReportedSizeUntilNextChange) {
  Queue queue("cleared");
  queue.push(item(1));
  queue.push(item(2));
  EXPECT_EQ(registryEntry("cleared")["size"].asUInt(), 2u);
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(registryEntry("cleared")["size"].asUInt(), 2u);
  queue.push(item(3));
  EXPECT_EQ(registryEntry("cleared")["size"].asUInt(), 1u);
}

// A consumer that takes what waits in one go gets it all, oldest first; the queue is left
// empty, its shown size follows, and an empty queue gives nothing.
TEST(ConcurrentQueue, TakingEverythingAtOnceKeepsTheOrder) {
  Queue queue("all at once");
  std::deque<std::shared_ptr<int>> taken;
  EXPECT_FALSE(queue.tryPopAll(taken));
  for (int i = 0; i < 5; ++i) queue.push(item(i));
  EXPECT_EQ(queue.sizeHint(), 5u);
  ASSERT_TRUE(queue.tryPopAll(taken));
  ASSERT_EQ(taken.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*taken[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.sizeHint(), 0u);
  EXPECT_EQ(registryEntry("all at once")["size"].asUInt(), 0u);
  queue.push(item(5));
  std::shared_ptr<int> next;
  ASSERT_TRUE(queue.tryPop(next));
  EXPECT_EQ(*next, 5);
}

TEST(ConcurrentQueue, SuspensionsCountEachWait) {
  Queue queue("suspend");
  for (int round = 1; round <= 2; ++round) {
    auto consumer = std::async(std::launch::async, [&] {
      std::shared_ptr<int> out;
      return queue.pop(out);
    });
    ASSERT_TRUE(waitForSuspensions(queue, static_cast<unsigned>(round)));
    queue.push(item(round));
    ASSERT_TRUE(consumer.get());
  }
  const Json::Value entry = registryEntry("suspend");
  EXPECT_EQ(entry["suspensions"].asUInt(), 2u);
  EXPECT_EQ(entry["notify_one"].asUInt(), 2u);
  std::shared_ptr<int> out;
  queue.push(item(3));  // nobody waits: no signal
  EXPECT_EQ(registryEntry("suspend")["notify_one"].asUInt(), 2u);
  ASSERT_TRUE(queue.pop(out));  // an item is there: no wait, no suspension
  EXPECT_EQ(registryEntry("suspend")["suspensions"].asUInt(), 2u);
}

TEST(ConcurrentQueueRegistry, ListsLiveQueuesInAddressOrder) {
  auto first = std::make_unique<Queue>("first");
  auto second = std::make_unique<concurrent_queue_boost<int>>("second");
  second->appendName("-suffix");
  Json::Value all = tarvo::ConcurrentQueueRegistry::toJson();
  ASSERT_TRUE(all.isArray());
  EXPECT_EQ(registryEntry("first")["type"].asString(), "boost");
  EXPECT_EQ(registryEntry("second-suffix")["type"].asString(), "boost");
  EXPECT_TRUE(registryEntry("second").isNull());
  const std::vector<std::string> members = registryEntry("first").getMemberNames();
  EXPECT_EQ(members.size(), 5u);
  first.reset();
  EXPECT_TRUE(registryEntry("first").isNull()) << "a destroyed queue is gone from the dump";
}

TEST(ConcurrentQueue, ManyProducersAndConsumersLoseNothing) {
  concurrent_queue_boost<int> queue("mpmc");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      int v = 0;
      while (queue.pop(v)) {
        sum += v;
        ++received;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) queue.push(i);
    });
  }
  for (int i = 0; i < 10000 && received < kProducers * kPerProducer; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  queue.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
