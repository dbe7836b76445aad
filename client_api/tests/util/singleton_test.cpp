/*
 * Lets sixteen threads race to the first instance() call of a Singleton subclass and checks,
 * through a constructor counter, that one object is built and handed to every caller.
 */
#include "util/singleton.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

std::atomic<int> constructed{0};

class Counted : public Singleton<Counted> {
 public:
  Counted() { ++constructed; }
};

TEST(SingletonTest, ConcurrentFirstCallsCreateOneInstance) {
  constexpr int kThreads = 16;
  std::atomic<bool> go{false};
  std::vector<Counted*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = Counted::instance();
    });
  }
  // The threads spin until this store, so their first calls overlap instead of following thread
  // start order.
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(constructed.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (Counted* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(Counted::instance(), seen[0]);
}

}  // namespace
}  // namespace tarvo
