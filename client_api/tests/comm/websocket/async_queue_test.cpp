#include "comm/websocket/client/async_queue.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/tarvo_error.h"

namespace tarvo {
namespace {

// The queue posts to a private IO service that the test runs by hand, so every completion is
// seen to happen outside the call that caused it.
class AsyncQueueTest : public ::testing::Test {
 protected:
  struct Done {
    boost::system::error_code error;
    std::string item;
    int waiter;
  };

  AsyncQueue<std::string>::Callback waiter(int number) {
    return [this, number](const boost::system::error_code& error, const std::string& item) {
      done.push_back({error, item, number});
    };
  }
  std::size_t run() {
    io.restart();
    return io.poll();
  }

  boost::asio::io_context io;
  AsyncQueue<std::string> queue{io};
  std::vector<Done> done;
};

TEST_F(AsyncQueueTest, ItemsAndWaitersArePairedOldestFirstAndNeverInline) {
  queue.push("a");
  queue.push("b");
  queue.asyncPop(waiter(1));
  queue.asyncPop(waiter(2));
  queue.asyncPop(waiter(3));
  EXPECT_TRUE(done.empty());  // posted, not called
  run();
  EXPECT_EQ(done.size(), 2U);
  queue.push("c");
  EXPECT_EQ(done.size(), 2U);
  run();

  ASSERT_EQ(done.size(), 3U);
  const std::pair<int, const char*> expected[] = {{1, "a"}, {2, "b"}, {3, "c"}};
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].waiter, expected[i].first);
    EXPECT_EQ(done[i].item, expected[i].second);
    EXPECT_EQ(done[i].error, makeTarvoErrorCode(tarvoerr::success));
  }
}

TEST_F(AsyncQueueTest, StopFailsEveryWaiterOnceAndDropsItemsBeforeAndAfter) {
  queue.asyncPop(waiter(1));
  queue.asyncPop(waiter(2));
  queue.stop();
  queue.stop();
  queue.push("late");         // dropped
  queue.asyncPop(waiter(3));  // fails at once (posted)
  EXPECT_TRUE(done.empty());
  run();

  ASSERT_EQ(done.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i].waiter, i + 1);
    EXPECT_EQ(done[i].error, makeTarvoErrorCode(tarvoerr::stopped));
    EXPECT_TRUE(done[i].item.empty());
  }
}

TEST_F(AsyncQueueTest, StoredItemsAreDiscardedByStop) {
  queue.push("kept until stop");
  queue.stop();
  queue.asyncPop(waiter(1));
  run();
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].error, makeTarvoErrorCode(tarvoerr::stopped));
  EXPECT_TRUE(done[0].item.empty());
}

// A consumer that asks for the next item from inside its callback, as a receive loop does.
class AsyncQueueLoopTest : public AsyncQueueTest {
 protected:
  void loop() {
    queue.asyncPop([this](const boost::system::error_code& error, const std::string& item) {
      done.push_back({error, item, 0});
      if (error) return;
      if (item == "stop") queue.stop();
      loop();
    });
  }
};

TEST_F(AsyncQueueLoopTest, StoredItemsReachARearmingConsumerInOneWakeUpToTheBound) {
  const std::size_t bound = AsyncQueue<std::string>::kDeliveriesPerWake;
  const std::size_t total = bound + bound / 2;
  for (std::size_t i = 0; i < total; ++i) queue.push(std::to_string(i));
  loop();
  EXPECT_TRUE(done.empty());

  // One job delivers up to the bound, then yields to other work already waiting.
  bool otherRan = false;
  boost::asio::post(io, [&] { otherRan = true; });
  io.restart();
  EXPECT_EQ(io.run_one(), 1U);
  EXPECT_EQ(done.size(), bound);
  EXPECT_FALSE(otherRan);
  EXPECT_EQ(io.run_one(), 1U);
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(done.size(), bound);  // the rest waits behind the other work

  run();
  ASSERT_EQ(done.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(done[i].item, std::to_string(i));

  // An item pushed later wakes the waiting consumer once more.
  queue.push("late");
  run();
  ASSERT_EQ(done.size(), total + 1);
  EXPECT_EQ(done.back().item, "late");
}

TEST_F(AsyncQueueLoopTest, StopInsideADeliveryEndsItAndFailsTheNextWaiter) {
  for (const char* item : {"a", "stop", "never"}) queue.push(item);
  loop();
  run();
  ASSERT_EQ(done.size(), 3U);
  EXPECT_EQ(done[0].item, "a");
  EXPECT_EQ(done[1].item, "stop");
  EXPECT_EQ(done[2].error, makeTarvoErrorCode(tarvoerr::stopped));
  EXPECT_TRUE(done[2].item.empty());
}

TEST(AsyncQueueLifetimeTest, APendingDeliveryOutlivesTheQueue) {
  boost::asio::io_context io;
  int calls = 0;
  {
    AsyncQueue<std::string> queue(io);
    queue.push("x");
    queue.asyncPop([&](const boost::system::error_code&, const std::string&) { ++calls; });
  }
  io.poll();  // the posted delivery still finds its pair (under ASan: no use after free)
  EXPECT_EQ(calls, 1);
}

// Items pushed from another thread while a consumer loops reach it whole and in order.
TEST(AsyncQueueThreadsTest, ConcurrentPushesArriveInOrderThroughARearmingConsumer) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  AsyncQueue<std::string> queue(io);
  constexpr int kItems = 2000;
  std::vector<std::string> got;
  std::function<void()> loop = [&] {
    queue.asyncPop([&](const boost::system::error_code& error, const std::string& item) {
      if (error) return;
      got.push_back(item);
      if (got.size() == kItems) {
        work.reset();
        return;
      }
      loop();
    });
  };
  loop();
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(std::to_string(i)));
  runner.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace tarvo
