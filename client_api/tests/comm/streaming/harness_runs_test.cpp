// Two engines over the lossy channel: a few megabytes each way arrive byte-identical at
// several loss rates, with duplicates and reordering, and both sides close; a link that goes
// silent ends in a reset.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_stream.h"

namespace tarvo::test {
namespace {

std::vector<std::uint8_t> payload(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

struct LossCase {
  double loss;
  std::uint64_t seed;
};

class StreamHarnessRuns : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamHarnessRuns, PayloadArrivesIntactBothWaysAndBothSidesClose) {
  const LossCase c = GetParam();
  StreamHarness::Options options;
  options.seed = c.seed;
  for (StreamLink* l : {&options.aToB, &options.bToA}) {
    l->drop = c.loss;
    l->duplicate = c.loss > 0 ? 0.02 : 0;
    l->reorder = c.loss > 0 ? 0.05 : 0;
    l->delayMs = 10;
    l->reorderMs = 40;
  }
  StreamHarness h(options);
  const std::size_t size = 3 * 1024 * 1024 + 777;
  h.a().outgoing = payload(size, c.seed);
  h.b().outgoing = payload(size - 1000, c.seed + 1);
  h.a().closeAfterWrite = true;
  h.b().closeAfterWrite = true;
  h.open();
  const bool closed = h.runUntil(
      [&] { return utarvo_stream_is_closed(&h.a().t) && utarvo_stream_is_closed(&h.b().t); },
      3600 * 1000);
  ASSERT_TRUE(closed) << tarvo_stream_state_name(h.a().t.state) << " "
                      << tarvo_stream_state_name(h.b().t.state);
  EXPECT_TRUE(h.a().received == h.b().outgoing) << h.a().received.size();
  EXPECT_TRUE(h.b().received == h.a().outgoing) << h.b().received.size();
  EXPECT_TRUE(h.a().eof);
  EXPECT_TRUE(h.b().eof);
  EXPECT_EQ(h.countLog("too many retransmissions"), 0);
  EXPECT_EQ(h.countLog("data mismatch"), 0);
  EXPECT_EQ(h.countLog("size mismatch"), 0);
  if (c.loss == 0) {
    // Without loss both end through the FIN exchange alone, and nothing was resent.
    EXPECT_EQ(h.a().t.state, wCLOSED);
    EXPECT_EQ(h.b().t.state, wCLOSED);
    EXPECT_EQ(h.a().t.retransmissions, 0u);
    EXPECT_EQ(h.b().t.retransmissions, 0u);
  } else {
    // A lost last ACK makes the side still in wLAST_ACK meet a closed peer, whose RST aborts
    // it: all data has arrived by then, so either end state is a finished stream.
    EXPECT_GT(h.a().t.retransmissions + h.b().t.retransmissions, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(LossRates, StreamHarnessRuns,
                         ::testing::Values(LossCase{0, 1}, LossCase{0.01, 2}, LossCase{0.05, 3},
                                           LossCase{0.10, 4}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return "loss" + std::to_string(static_cast<int>(info.param.loss * 100));
                         });

TEST(StreamHarnessSilentLink, EndsInResetOnceRetransmissionsAreExhausted) {
  StreamHarness::Options options;
  options.capture = true;
  StreamHarness h(options);
  h.a().outgoing = payload(200000, 9);
  h.open();
  ASSERT_TRUE(h.runUntil([&] { return h.b().received.size() >= 50000; }, 10000));
  h.link(0).drop = 1;
  h.link(1).drop = 1;
  const std::uint64_t silentFrom = h.now();
  ASSERT_TRUE(h.runUntil([&] { return utarvo_stream_is_closed(&h.a().t); }, 3600 * 1000));
  EXPECT_EQ(h.a().t.state, wCLOSED_ABORTED);
  EXPECT_EQ(h.countLog("The stream has closed due to too many retransmissions of segment"), 1);
  ASSERT_FALSE(h.a().sent.empty());
  EXPECT_EQ(h.a().sent.back().header().type, STREAM_TYPE_RST);
  const tcb& t = h.a().t;
  EXPECT_EQ(t.xmitBuffers[t.xmitFirst % t.cfg.xmitWinSize].nRetrans, t.cfg.maxRetrans + 1);
  // 13 time-outs, rto growing by half each time up to 16 s.
  EXPECT_EQ(t.timeouts, 14u);
  EXPECT_GT(h.now() - silentFrom, 100000u);
  EXPECT_LT(h.now() - silentFrom, 250000u);
  // Writes now fail, reads report the stream closed.
  int error = 0;
  std::uint8_t byte = 1;
  EXPECT_EQ(utarvo_stream_write(&h.a().t, &byte, 1, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_READ_WRITE);
  EXPECT_EQ(utarvo_stream_read_into(&h.a().t, &byte, 1, &error), 0u);
  EXPECT_EQ(error, STREAM_ERROR_CLOSED);
}

TEST(StreamHarnessRunsSmallWindows, TinyWindowsAndPacketsStillDeliver) {
  StreamHarness::Options options;
  options.seed = 77;
  options.configA.recvWinSize = 3;
  options.configA.xmitWinSize = 2;
  options.configA.recvPacketSize = 100;
  options.configB.xmitPacketSize = 333;
  options.aToB.drop = options.bToA.drop = 0.05;
  options.aToB.reorder = options.bToA.reorder = 0.1;
  StreamHarness h(options);
  h.a().outgoing = payload(40000, 5);
  h.b().outgoing = payload(30000, 6);
  h.a().closeAfterWrite = h.b().closeAfterWrite = true;
  h.open();
  ASSERT_TRUE(h.runUntil(
      [&] { return utarvo_stream_is_closed(&h.a().t) && utarvo_stream_is_closed(&h.b().t); },
      3600 * 1000));
  EXPECT_EQ(h.a().t.cfg.recvPacketSize, 100);
  EXPECT_EQ(h.b().t.cfg.xmitPacketSize, 100);
  EXPECT_TRUE(h.a().received == h.b().outgoing) << h.a().received.size();
  EXPECT_TRUE(h.b().received == h.a().outgoing) << h.b().received.size();
}

}  // namespace
}  // namespace tarvo::test
