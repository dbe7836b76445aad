#include "util/nsigenerator.h"

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(NsiGenerator, StartsAboveOneThousandAndCountsUp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t start;
    std::uint64_t first;
    std::uint64_t second;
  } cases[] = {
      {0, 1001, 1002},
      {5, 1001, 1002},
      {999, 1001, 1002},
      {1000, 1001, 1002},
      {1001, 1002, 1003},
      {0xFFFFFFFFull, 0x100000000ull, 0x100000001ull},  // carries into the high half
      {kMax - 1, kMax, 1001},                           // a wrap starts again at 1001, not 0
      {kMax, 1001, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    NsiGenerator generator(c.start);
    EXPECT_EQ(generator.next(), c.first);
    EXPECT_EQ(generator.next(), c.second);
  }
  // The client part is the low 32 bits, which may be 0 right after a carry.
  NsiGenerator carry(0xFFFFFFFFull);
  EXPECT_EQ(static_cast<std::uint32_t>(carry.next()), 0U);
}

TEST(NsiGenerator, ProcessWideValuesNeverRepeatAcrossThreads) {
  NsiGenerator* generator = NsiGenerator::instance();
  ASSERT_EQ(NsiGenerator::instance(), generator);
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(generator->next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& values : drawn) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_GE(values[i], 1001U);
      if (i > 0) {
        EXPECT_GT(values[i], values[i - 1]);
      }
      all.insert(values[i]);
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(NsiGenerator, RandomStartsDiffer) {
  // Two fresh generators drawing the same first value would mean a fixed start.
  NsiGenerator a;
  NsiGenerator b;
  EXPECT_NE(a.next(), b.next());
}

}  // namespace
}  // namespace tarvo
