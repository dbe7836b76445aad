/*
 * Covers the choice between the two generators, the bytes they give, and what a caller sees when a
 * generator fails. Random forwards to a RandomImpl that it owns, chosen by a strength flag or
 * handed in by the test. The failure tests use the second way to inject a generator function with
 * a fixed status, and the last test uses it to watch the implementation being destroyed.
 */
#include "crypto/random.h"

#include <algorithm>
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace tarvo {
namespace {

using test::CryptoLogTest;

class RandomTest : public CryptoLogTest {};

TEST_F(RandomTest, StrengthChoosesTheGenerator) {
  // The temporary Random lives until the end of the full expression, so the reference from impl()
  // is still valid during the cast.
  EXPECT_NE(dynamic_cast<const RandomTrueImpl*>(&Random(true).impl()), nullptr);
  EXPECT_NE(dynamic_cast<const PseudoRandomImpl*>(&Random(false).impl()), nullptr);
}

TEST_F(RandomTest, BothStrengthsGiveFreshBytes) {
  for (bool strong : {true, false}) {
    SCOPED_TRACE(strong);
    Random random(strong);
    std::array<unsigned char, 32> a{};
    std::array<unsigned char, 32> b{};
    ASSERT_EQ(random.fillBytes(a.data(), a.size()), 1);
    ASSERT_EQ(random.fillBytes(b.data(), b.size()), 1);
    // Two equal 32-byte draws would be a 1 in 2^256 chance, so equality means that the generator
    // repeats itself.
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](unsigned char c) { return c == 0; }));

    std::set<std::uint32_t> values;
    for (int i = 0; i < 16; ++i) {
      const std::optional<std::uint32_t> value = random.nextUint32();
      ASSERT_TRUE(value.has_value());
      values.insert(*value);
    }
    // Asks only for two different values among the sixteen, since single repeats are legitimate.
    EXPECT_GT(values.size(), 1u);
  }
  EXPECT_EQ(countAtOrAbove(LogLevel::warn), 0);
}

TEST_F(RandomTest, EmptyRequestSucceedsAndWritesNothing) {
  unsigned char sentinel = 0xA5;
  EXPECT_EQ(Random(true).fillBytes(&sentinel, 0), 1);
  EXPECT_EQ(sentinel, 0xA5);
}

// A generator that fills with a pattern and reports a failure status.
template <int Status>
int failingGenerator(unsigned char* buffer, int length) {
  // Writes before it fails, so the test can tell a wiped buffer from one that was never touched.
  std::fill(buffer, buffer + length, 0x5A);
  return Status;
}

TEST_F(RandomTest, GeneratorFailureIsReportedNotHidden) {
  struct Case {
    RandomGenerator generator;
    int status;
  };
  // Both 0 and -1 count as failure, and the status has to reach the caller unchanged.
  const Case cases[] = {{failingGenerator<0>, 0}, {failingGenerator<-1>, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    for (bool strong : {true, false}) {
      Random random(strong ? std::unique_ptr<RandomImpl>(new RandomTrueImpl(c.generator))
                           : std::unique_ptr<RandomImpl>(new PseudoRandomImpl(c.generator)));
      std::array<unsigned char, 8> bytes{};
      capture->clear();
      EXPECT_EQ(random.fillBytes(bytes.data(), bytes.size()), c.status);
      // Never half-random bytes that a caller could mistake for key material.
      EXPECT_EQ(bytes, (std::array<unsigned char, 8>{}));
      EXPECT_TRUE(capture->contains("failed with status"));
      EXPECT_FALSE(random.nextUint32().has_value());
    }
  }
}

TEST_F(RandomTest, DestroyingTheOwnerDestroysTheGenerator) {
  // Static because a member function of a local class cannot use an automatic variable of the
  // enclosing function.
  static int destroyed = 0;
  struct Counting : RandomImpl {
    ~Counting() override { ++destroyed; }
    std::optional<std::uint32_t> nextUint32() override { return 7; }
    int fillBytes(unsigned char*, std::size_t) override { return 1; }
  };
  // The static outlives the test body, so a repeated run in one process would otherwise start at
  // 1.
  destroyed = 0;
  {
    Random random(std::make_unique<Counting>());
    EXPECT_EQ(random.nextUint32(), 7u);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace tarvo
