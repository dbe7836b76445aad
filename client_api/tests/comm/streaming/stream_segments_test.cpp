// The segments a client stream builds, the packets it takes, and its timer's clamps.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/stream_layer_util.h"

namespace tarvo::test {
namespace {

std::uint16_t u16At(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST_F(StreamLayerTest, WaitsOutsideTheTimersRangeAreReplaced) {
  resetLog({"DEFAULT.error"});
  const struct {
    std::int64_t remaining;
    std::int64_t armed;
    const char* line;  // null: no line
  } cases[] = {
      {6000, 100, "timeout too large 6000 setting timeout to 100ms"},
      {-50, 100, "negative timeout -50ms changing timeout to 100ms"},
      {5500, 5500, nullptr},
      {0, 0, nullptr},
      {5501, 100, "timeout too large 5501 setting timeout to 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    capture->clear();
    EXPECT_EQ(StreamC::clampWait(c.remaining), c.armed);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(LogLevel::error, c.line));
    } else {
      EXPECT_EQ(capture->countAtOrAbove(LogLevel::trace), 0);
    }
  }
}

// The whole conversation of one stream in the bytes it hands to the framing: SYN, the ACK
// that completes the open, a data segment, and the FIN|ACK of its close.
TEST_F(StreamLayerTest, SegmentsCarryTheHeaderTheirTypeCalls) {
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManager> manager = recording.framing->getStreamManager();
  std::shared_ptr<StreamingInterface> stream =
      manager->openStream(recording.framing, testing::streamTestConfig(1000, 8, 200));
  ASSERT_TRUE(stream);
  auto streamC = std::dynamic_pointer_cast<StreamC>(stream);
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= 1; }));
  const SentStreamPacket syn = recording.packets()[0];
  EXPECT_EQ(syn.tag, 4097);
  ASSERT_EQ(syn.window.size(), 28u);
  const std::uint16_t idCP = streamC->snapshot().idCP;
  const std::uint32_t synSeq = u32At(syn.window, 6);
  // type, version, idCP, idSP 0, seq, ack 0, then the options block of the request.
  EXPECT_EQ(toHex(syn.window.data(), 6), "8001" + toHex(syn.window.data() + 2, 2) + "0000");
  EXPECT_EQ(u16At(syn.window, 2), idCP);
  EXPECT_EQ(u32At(syn.window, 10), 0u);
  EXPECT_EQ(toHex(syn.window.data() + 14, 14), "000303e8000803e80008000c00c8");
  EXPECT_TRUE(syn.body.empty());
  EXPECT_TRUE(syn.sack.empty());

  // The device answers with SYN|ACK (its id 0x0102, its sequence 500).
  stream_window_header synAck;
  synAck.type = STREAM_TYPE_SYN_ACK;
  synAck.idCP = idCP;
  synAck.idSP = 0x0102;
  synAck.seq = 500;
  synAck.ack = synSeq + 1;
  synAck.options = stream_config{1000, 8, 1000, 8, 12, 200, 1, 1};
  streamC->handlePacket(streamPacket(4097, windowBytes(synAck)));
  ASSERT_TRUE(stream->isOpen());
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= 2; }));
  const SentStreamPacket ack = recording.packets()[1];
  ASSERT_EQ(ack.window.size(), 16u);
  EXPECT_EQ(toHex(ack.window.data(), ack.window.size()),
            "1001" + toHex(ack.window.data() + 2, 2) + "0102" + toHex(ack.window.data() + 6, 4) +
                "000001f4" + "0008");
  EXPECT_EQ(u16At(ack.window, 2), idCP);
  EXPECT_EQ(u32At(ack.window, 6), synSeq + 1);

  std::size_t written = 0;
  const Bytes data = {'d', 'a', 't', 'a'};
  ASSERT_EQ(stream->write(data.data(), data.size(), &written), streamOk);
  ASSERT_EQ(written, 4u);
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= 3; }));
  const SentStreamPacket dataSegment = recording.packets()[2];
  EXPECT_EQ(dataSegment.window.size(), 16u);
  EXPECT_EQ(dataSegment.window[0], STREAM_TYPE_ACK);
  EXPECT_EQ(dataSegment.body, data);

  // The device acknowledges the data, so the close can send its FIN at once.
  stream_window_header dataAck;
  dataAck.type = STREAM_TYPE_ACK;
  dataAck.idCP = idCP;
  dataAck.idSP = 0x0102;
  dataAck.seq = 500;
  dataAck.ack = u32At(dataSegment.window, 6) + 1;
  dataAck.window = 8;
  streamC->handlePacket(streamPacket(4097, windowBytes(dataAck)));
  stream->close();
  ASSERT_TRUE(waitUntil([&] {
    for (const SentStreamPacket& p : recording.packets()) {
      if (!p.window.empty() && p.window[0] == STREAM_TYPE_FIN_ACK) return true;
    }
    return false;
  }));
  for (const SentStreamPacket& p : recording.packets()) {
    if (p.window.empty() || p.window[0] != STREAM_TYPE_FIN_ACK) continue;
    EXPECT_EQ(p.window.size(), 14u);  // no window field, although an ACK
    EXPECT_TRUE(p.body.empty());
  }
  stream->forceClose();
  stream->cancel();
}

// Packets the stream takes: foreign ids on a plain segment are logged and still handled; a
// header that does not parse is logged and dropped; a SACK payload of six pairs hands on four.
TEST_F(StreamLayerTest, ReceivedSegmentsAreCheckedButForeignIdsStillCount) {
  resetLog({"DEFAULT.trace"});
  RecordingFraming recording;
  std::shared_ptr<StreamingInterface> stream = recording.framing->getStreamManager()->openStream(
      recording.framing, testing::streamTestConfig(1000, 8, 200));
  ASSERT_TRUE(stream);
  auto streamC = std::dynamic_pointer_cast<StreamC>(stream);
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= 1; }));
  const std::uint16_t idCP = streamC->snapshot().idCP;
  const std::uint32_t synSeq = u32At(recording.packets()[0].window, 6);
  stream_window_header synAck;
  synAck.type = STREAM_TYPE_SYN_ACK;
  synAck.idCP = idCP;
  synAck.idSP = 9;
  synAck.seq = 500;
  synAck.ack = synSeq + 1;
  synAck.options = stream_config{1000, 8, 1000, 8, 12, 200, 1, 1};
  streamC->handlePacket(streamPacket(4097, windowBytes(synAck)));
  ASSERT_TRUE(stream->isOpen());

  // Data with foreign ids: logged, and the bytes are readable.
  stream_window_header data;
  data.type = STREAM_TYPE_ACK;
  data.idCP = static_cast<std::uint16_t>(idCP + 1);
  data.idSP = 44;
  data.seq = 500;
  data.ack = synSeq + 1;
  data.window = 8;
  streamC->handlePacket(streamPacket(4097, windowBytes(data), {'h', 'i'}));
  EXPECT_TRUE(loggedAnywhere("type: 16, illegal stream id (" + std::to_string(idCP + 1) +
                             ",44, expect (" + std::to_string(idCP) + ",9)"));
  std::uint8_t buffer[8];
  std::size_t n = 0;
  EXPECT_EQ(stream->read(buffer, sizeof buffer, &n), streamOk);
  EXPECT_EQ(Bytes(buffer, buffer + n), (Bytes{'h', 'i'}));

  // A window that does not parse.
  capture->clear();
  streamC->handlePacket(streamPacket(4097, hex("10 01 00")));
  EXPECT_TRUE(logged(LogLevel::error, "cannot read window"));

  // Four segments out (what the congestion window lets go at first), then an ACK that
  // acknowledges none of them, with six SACK pairs: four naming segment 1 and two naming
  // segments 2 and 3 (built as a received payload: the send side keeps four). Only the first
  // four count, so segments 2 and 3 are resent and segment 1 is not.
  const std::size_t sentBefore = recording.count();
  const Bytes four(4 * 1000, 0x33);
  ASSERT_EQ(stream->write(four.data(), four.size(), &n), streamOk);
  ASSERT_EQ(n, four.size());
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= sentBefore + 4; }));
  std::uint32_t first = 0;
  for (const SentStreamPacket& p : recording.packets()) {
    if (!p.body.empty()) {
      first = u32At(p.window, 6);
      break;
    }
  }
  std::vector<std::uint8_t> pairs;
  const std::uint32_t ranges[6][2] = {{first + 1, first + 2}, {first + 1, first + 2},
                                      {first + 1, first + 2}, {first + 1, first + 2},
                                      {first + 2, first + 3}, {first + 3, first + 4}};
  for (const auto& range : ranges) {
    for (std::uint32_t v : range) {
      for (int shift = 24; shift >= 0; shift -= 8) pairs.push_back(std::uint8_t(v >> shift));
    }
  }
  IBuffer in(pairs.data(), pairs.size());
  auto sixPairs = std::make_shared<PayloadSack>(in);
  ASSERT_EQ(sixPairs->pairs().size(), 6u);
  stream_window_header plainAck = data;
  plainAck.idCP = idCP;
  plainAck.idSP = 9;
  plainAck.seq = 502;
  plainAck.ack = first;
  std::shared_ptr<Packet> packet = streamPacket(4097, windowBytes(plainAck), {}, sixPairs);
  ASSERT_TRUE(packet);
  const std::size_t before = recording.count();
  streamC->handlePacket(packet);
  std::set<std::uint32_t> resent;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<SentStreamPacket> sent = recording.packets();
        resent.clear();
        for (std::size_t i = before; i < sent.size(); ++i) {
          if (!sent[i].body.empty()) resent.insert(u32At(sent[i].window, 6));
        }
        return resent.count(first + 2) && resent.count(first + 3);
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(resent);
  EXPECT_EQ(resent.count(first + 1), 0u);
  stream->forceClose();
  stream->cancel();
}

}  // namespace
}  // namespace tarvo::test
