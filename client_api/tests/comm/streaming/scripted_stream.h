// A stream engine alone against a peer the test plays with fixed segments, on the harness's
// clock. The engine is endpoint 0 of an unconnected harness; every segment it sends is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/stream_harness.h"

namespace tarvo::test {

using testing::StreamHarness;
using testing::StreamLink;
using testing::StreamSegment;

// The peer's side of the numbers: its first sequence number as responder (30) or initiator (10).
constexpr std::uint32_t kPeerResponderSeq = 30;
constexpr std::uint32_t kPeerInitiatorSeq = 10;
constexpr std::uint16_t kPeerSpId = 0x0777;

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline StreamHarness::Options scriptedOptions(const FramingStreamConfig& config) {
  StreamHarness::Options o;
  o.connected = false;
  o.capture = true;
  o.configA = config;
  o.logMask = 0xFFFF;
  return o;
}

class ScriptedStream {
 public:
  explicit ScriptedStream(const FramingStreamConfig& config = testing::defaultStreamConfig())
      : harness(scriptedOptions(config)) {}

  tcb& t() { return harness.a().t; }
  testing::StreamEndpoint& e() { return harness.a(); }
  std::vector<StreamSegment>& sent() { return harness.a().sent; }

  // A segment from the peer with the engine's ids.
  stream_window_header peer(std::uint8_t type, std::uint32_t seq, std::uint32_t ack,
                            std::uint16_t window = 1000) {
    stream_window_header h;
    h.type = type;
    h.idCP = t().idCP;
    h.idSP = t().idSP != 0 ? t().idSP : kPeerSpId;
    h.seq = seq;
    h.ack = ack;
    h.window = window;
    h.options = peerOptions;
    return h;
  }
  void feed(const stream_window_header& h, const std::vector<std::uint8_t>& data = {},
            const std::vector<stream_sack_pair>& pairs = {}) {
    harness.feed(0, h, data, pairs);
  }
  void tick(bool timerFired = true) { harness.tick(0, timerFired); }
  void advance(std::uint64_t ms) { harness.setClock(harness.now() + ms); }
  void clearSent() { sent().clear(); }
  void clearEvents() {
    e().seenEvents = 0;
    t().events = 0;
  }

  // Active open answered by the peer: wOPEN, our next sequence number 11, the peer's 30.
  void openActive() {
    harness.open();
    tick();
    feed(peer(STREAM_TYPE_SYN_ACK, kPeerResponderSeq, 11));
    ASSERT_EQ(t().state, wOPEN);
  }
  // A SYN from the peer answered: wOPEN, our next sequence number 30, the peer's 11.
  void openPassive() {
    feed(peer(STREAM_TYPE_SYN, kPeerInitiatorSeq, 0));
    tick();
    feed(peer(STREAM_TYPE_ACK, kPeerInitiatorSeq + 1, 30));
    ASSERT_EQ(t().state, wOPEN);
  }

  // Types of the segments sent so far.
  std::vector<std::uint8_t> sentTypes() {
    std::vector<std::uint8_t> types;
    for (const StreamSegment& s : sent()) types.push_back(s.header().type);
    return types;
  }
  // Data segments sent so far (sequence numbers).
  std::vector<std::uint32_t> dataSeqs() {
    std::vector<std::uint32_t> seqs;
    for (const StreamSegment& s : sent()) {
      if (!s.data.empty()) seqs.push_back(s.header().seq);
    }
    return seqs;
  }

  stream_config peerOptions = [] {
    stream_config c;
    c.recvPacketSize = 1400;
    c.recvWinSize = 1000;
    c.xmitPacketSize = 1400;
    c.xmitWinSize = 1000;
    c.maxRetrans = 12;
    c.timeoutMsec = 1000;
    c.WSRF = 1;
    c.SACK = 1;
    return c;
  }();
  StreamHarness harness;
};

}  // namespace tarvo::test
