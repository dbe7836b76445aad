// The API lock: readers share it, a writer excludes everybody, and a reader that comes while
// a writer waits gets in only after the writer.
#include "app/client/api/api_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

TEST(ApiLock, ReadersHoldItTogether) {
  ApiLock lock;
  constexpr int kReaders = 8;
  std::atomic<int> inside{0};
  std::atomic<bool> allInside{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      const std::shared_lock<ApiLock> shared(lock);
      if (++inside == kReaders) allInside = true;
      waitUntil([&] { return allInside.load(); });
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(allInside) << "every reader was inside at the same time";
}

// Counts violations in the threads and checks the sum at the end. Both counters change only while
// the lock is held, so among 12000 shared entries by six readers and 400 exclusive ones by two
// writers, a single overlap seen is an error.
TEST(ApiLock, AWriterExcludesReadersAndWriters) {
  ApiLock lock;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const std::shared_lock<ApiLock> shared(lock);
        ++readersInside;
        if (writersInside.load() != 0) ++violations;
        --readersInside;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        const std::unique_lock<ApiLock> exclusive(lock);
        // The writer must find itself alone: its own increment gives 1 and no reader is counted.
        if (++writersInside != 1 || readersInside.load() != 0) ++violations;
        --writersInside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(ApiLock, AWaitingWriterGoesBeforeNewReaders) {
  ApiLock lock;
  lock.lock_shared();
  std::atomic<bool> writerIn{false};
  auto writer = std::async(std::launch::async, [&] {
    lock.lock();
    writerIn = true;
    lock.unlock();
  });
  // Without this wait the reader could arrive before the writer and rightly get in.
  ASSERT_TRUE(waitUntil([&] { return lock.writerPending(); }));
  auto reader = std::async(std::launch::async, [&] {
    const std::shared_lock<ApiLock> shared(lock);
    // Read while the shared lock is held, so true means the writer had already been in and out.
    return writerIn.load();
  });
  // The main thread holds the lock shared, so it is the waiting writer alone that keeps the reader
  // out. EXPECT lets the test go on to unlock_shared, without which both threads would stay
  // blocked.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "the new reader got in";
  lock.unlock_shared();
  writer.get();
  EXPECT_TRUE(reader.get()) << "the new reader came after the writer";
}

}  // namespace
}  // namespace tarvo::test
