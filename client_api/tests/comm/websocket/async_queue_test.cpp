#include "comm/websocket/client/async_queue.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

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
  EXPECT_EQ(run(), 2U);
  queue.push("c");
  EXPECT_EQ(run(), 1U);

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

}  // namespace
}  // namespace tarvo
