/*
 * Checks the record that spaces repeated sends: timeout() turns the current interval into a wait
 * with random jitter on top, and next() moves on to another attempt, doubling the interval a
 * limited number of times, until the allowed count is used up. The jitter source is a constructor
 * argument, so most tests pass one that returns a fixed byte and compare exact waits. The test
 * that keeps the default source can check a range and no exact value.
 */
#include "comm/handshake/retransmission.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

std::uint8_t g_jitterByte = 0;
std::uint8_t fixedJitter() { return g_jitterByte; }

// reset() has to follow the setters: it copies the initial interval into the current one and sets
// the count to zero, and the tests read the record straight after this.
Retransmission makeRecord(std::uint32_t doublings, std::uint32_t initial, std::uint32_t maxCount) {
  Retransmission record(doublings, fixedJitter);
  record.setInitialInterval(initial);
  record.setMaxCount(maxCount);
  record.reset();
  return record;
}

TEST(Retransmission, JitterStaysWithinAQuarterOfTheInterval) {
  struct Case {
    std::uint32_t interval;
    std::uint8_t r;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {500, 0, 500},
      {500, 255, 500 + 255 * 500 / 1024},  // 624: the largest wait for 500 ms
      {500, 128, 562},
      {1000, 255, 1249},
      // Above 2^24 the division comes first, so the product cannot leave 32 bits.
      {20000000, 255, 20000000 + 255 * 19531},
      {20000000, 1, 20019531},
      {16777216, 255, 16777216 + (255u * 16777216u) / 1024u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " r=" << int(c.r));
    g_jitterByte = c.r;
    Retransmission record = makeRecord(0, c.interval, 1);
    // 99 is a marker: the check for 0 below fails if timeout() leaves the out-parameter untouched.
    std::uint32_t count = 99;
    EXPECT_EQ(record.timeout(&count), c.expected);
    EXPECT_EQ(count, 0u);
  }
}

TEST(Retransmission, DrawnJitterLiesBetween500And624) {
  Retransmission record(2);
  record.setInitialInterval(500);
  record.reset();
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t wait = record.timeout();
    ASSERT_GE(wait, 500u);
    ASSERT_LE(wait, 624u);
  }
}

TEST(Retransmission, ScheduleDoublesTwiceThenStaysAndGivesUp) {
  struct Case {
    std::uint32_t maxCount;
    std::uint8_t r;
    std::vector<std::uint32_t> waits;
  };
  const Case cases[] = {
      {4, 0, {500, 1000, 2000, 2000, 2000}},
      {6, 0, {500, 1000, 2000, 2000, 2000, 2000, 2000}},
      {4, 255, {624, 1249, 2498, 2498, 2498}},
      {0, 0, {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxCount " << c.maxCount << " r=" << int(c.r));
    g_jitterByte = c.r;
    Retransmission record = makeRecord(2, 500, c.maxCount);
    // The first wait is taken before next() is asked, so a schedule holds maxCount + 1 waits:
    // maxCount 4 gives five values and maxCount 0 gives one. The jitter is added to the wait and
    // not to the stored interval, so with r=255 the third wait is 2000 + 498 = 2498 and not a
    // doubling of 1249 with more on top.
    std::vector<std::uint32_t> waits{record.timeout()};
    while (record.next()) waits.push_back(record.timeout());
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(record.count(), c.maxCount);
    // Giving up changes nothing.
    const std::uint32_t interval = record.interval();
    EXPECT_FALSE(record.next());
    EXPECT_EQ(record.interval(), interval);
  }
}

TEST(Retransmission, NeverDoublesAboveTheLimitAndResetStartsOver) {
  g_jitterByte = 0;
  // Five doublings are allowed, yet an interval one above the limit stays as it is while the
  // attempt itself still counts. The limit is inclusive, as the next record shows by doubling from
  // exactly that value.
  Retransmission big = makeRecord(5, Retransmission::kMaxDoubledInterval + 1, 3);
  ASSERT_TRUE(big.next());
  EXPECT_EQ(big.interval(), Retransmission::kMaxDoubledInterval + 1);

  Retransmission edge = makeRecord(5, Retransmission::kMaxDoubledInterval, 3);
  ASSERT_TRUE(edge.next());
  EXPECT_EQ(edge.interval(), Retransmission::kMaxDoubledInterval * 2);

  Retransmission record = makeRecord(2, 100, 2);
  ASSERT_TRUE(record.next());
  ASSERT_TRUE(record.next());
  ASSERT_FALSE(record.next());
  record.reset();
  EXPECT_EQ(record.count(), 0u);
  EXPECT_EQ(record.interval(), 100u);
  EXPECT_TRUE(record.next());
}

TEST(Retransmission, UnsetRecordWaitsAlmostForEver) {
  Retransmission record(2);
  record.reset();
  EXPECT_EQ(record.interval(), Retransmission::kUnsetInterval);
  EXPECT_FALSE(record.next());  // maxCount 0 until the owner sets it
}

}  // namespace
}  // namespace tarvo
