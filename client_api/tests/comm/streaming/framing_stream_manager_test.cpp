// The framing stream manager: tags, the table, resets for unknown tags, delivery to streams.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/stream_layer_util.h"
#include "util/tarvo_error.h"

namespace tarvo::test {
namespace {

using testing::CallbackFraming;

std::shared_ptr<FramingStreamManagerC> managerOf(Framing& framing) {
  return std::dynamic_pointer_cast<FramingStreamManagerC>(framing.getStreamManager());
}

stream_window_header dataSegment() {
  stream_window_header h;
  h.type = STREAM_TYPE_ACK;
  h.idCP = 1;
  h.idSP = 1;
  h.seq = 11;
  h.ack = 30;
  h.window = 8;
  return h;
}

TEST_F(StreamLayerTest, TagsStartAt4097WrapAfter8191AndRunOut) {
  RecordingFraming recording;
  recording.framing->refuseSends = true;  // nothing leaves; the handshakes just retry
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  std::vector<std::shared_ptr<StreamingInterface>> streams;
  for (int i = 0; i < 4096; ++i) {
    streams.push_back(manager->openStream(recording.framing, testing::streamTestConfig()));
    ASSERT_TRUE(streams.back()) << i;
  }
  EXPECT_EQ(streams.front()->getTag(), 4097);
  EXPECT_EQ(streams[4094]->getTag(), 8191);
  EXPECT_EQ(streams[4095]->getTag(), 4096);
  // Every tag taken: no stream rather than a second one under a taken tag.
  EXPECT_FALSE(manager->openStream(recording.framing, testing::streamTestConfig()));
  // A released tag is found again.
  const std::uint16_t freed = streams[100]->getTag();
  streams[100]->forceClose();
  streams[100]->cancel();
  streams[100].reset();
  ASSERT_TRUE(waitUntil([&] { return manager->streamCount() == 4095; }));
  std::shared_ptr<StreamingInterface> again =
      manager->openStream(recording.framing, testing::streamTestConfig());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getTag(), freed);
  streams.push_back(std::move(again));
  for (auto& stream : streams) {
    if (!stream) continue;
    stream->forceClose();
    stream->cancel();
  }
  streams.clear();
  EXPECT_TRUE(waitUntil([] { return StreamC::liveCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return manager->streamCount() == 0; }));
}

TEST_F(StreamLayerTest, PacketsForUnknownTagsAreAnsweredWithAResetOnlyWhenThatMakesSense) {
  stream_window_header reset = dataSegment();
  reset.type = STREAM_TYPE_RST;
  struct Case {
    const char* name;
    std::shared_ptr<Packet> packet;
  };
  const Case silent[] = {
      {"a reset", streamPacket(0x1234, windowBytes(reset))},
      {"no window payload", streamPacket(0x1234, {}, hex("01 02 03"))},
      {"a header that does not parse", streamPacket(0x1234, hex("10 01 00 01 00"))},
      {"a header of type 0",
       streamPacket(0x1234, hex("00 01 00 01 00 01 00 00 00 0B 00 00 00 1E"))},
  };
  for (const Case& c : silent) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.packet);
    RecordingFraming recording;
    std::shared_ptr<FramingStreamManager> manager = recording.framing->getStreamManager();
    manager->deliverPacket(recording.framing, c.packet);
    // Packets are handled in order: once the DATA segment behind it is answered, the first
    // one has been handled.
    manager->deliverPacket(recording.framing,
                           streamPacket(0x1234, windowBytes(dataSegment()), hex("AA BB")));
    ASSERT_TRUE(waitUntil([&] { return recording.count() >= 1; }));
    const std::vector<SentStreamPacket> sent = recording.packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, 0x1234);
    EXPECT_EQ(toHex(sent[0].window.data(), sent[0].window.size()), "2001000100010000001e0000000c");
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_TRUE(sent[0].sack.empty());
  }
}

TEST_F(StreamLayerTest, AfterStopPacketsAreDropped) {
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  manager->stop();
  // A segment for a tag without a stream would be answered with a reset at once.
  manager->deliverPacket(recording.framing, streamPacket(0x1001, windowBytes(dataSegment())));
  EXPECT_EQ(recording.count(), 0u);
}

// Packets of one stream delivered from a thread outside the IO service are posted to the
// stream's context: handled in arrival order, so every acknowledgement steps one segment
// further and none carries a selective acknowledgement (which a gap would show).
// A stream of `manager` opened against the test playing the peer: its SYN answered with a
// SYN|ACK whose options offer `peerWindow` receive slots. The SYN's header goes to `syn`.
std::shared_ptr<StreamingInterface> openAgainstTest(RecordingFraming& recording,
                                                    FramingStreamManagerC& manager,
                                                    std::uint16_t peerWindow,
                                                    stream_window_header& syn) {
  std::shared_ptr<StreamingInterface> stream =
      manager.openStream(recording.framing, testing::streamTestConfig());
  if (!stream || !waitUntil([&] { return recording.count() >= 1; })) return nullptr;
  const SentStreamPacket first = recording.packets().front();
  if (!tarvo_stream_tcb_read_window(first.window.data(), first.window.size(), syn) ||
      syn.type != STREAM_TYPE_SYN) {
    return nullptr;
  }
  stream_window_header reply;
  reply.type = STREAM_TYPE_SYN_ACK;
  reply.idCP = syn.idCP;
  reply.idSP = 0x0777;
  reply.seq = 30;
  reply.ack = syn.seq + 1;
  reply.options = syn.options;
  reply.options.recvWinSize = peerWindow;
  manager.deliverPacket(recording.framing, streamPacket(stream->getTag(), windowBytes(reply)));
  if (!waitUntil([&] { return stream->isOpen(); })) return nullptr;
  return stream;
}

TEST_F(StreamLayerTest, PostedPacketsOfOneStreamAreHandledInArrivalOrder) {
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  stream_window_header syn;
  std::shared_ptr<StreamingInterface> stream = openAgainstTest(recording, *manager, 64, syn);
  ASSERT_TRUE(stream);
  const std::uint16_t tag = stream->getTag();
  const std::size_t before = recording.count();
  constexpr std::uint32_t kSegments = 48;  // within the window of 64
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    stream_window_header data = dataSegment();
    data.idCP = syn.idCP;
    data.idSP = 0x0777;
    data.seq = 30 + i;
    data.ack = syn.seq + 1;
    data.window = 64;
    manager->deliverPacket(
        recording.framing,
        streamPacket(tag, windowBytes(data), Bytes(100, static_cast<std::uint8_t>(i))));
  }
  ASSERT_TRUE(waitUntil([&] { return recording.count() >= before + kSegments; }));
  // A timer's extra acknowledgement may repeat a number; none may go back or name a gap.
  const std::vector<SentStreamPacket> sent = recording.packets();
  std::uint32_t last = 30;
  for (std::size_t i = before; i < sent.size(); ++i) {
    stream_window_header ack;
    ASSERT_TRUE(tarvo_stream_tcb_read_window(sent[i].window.data(), sent[i].window.size(), ack));
    EXPECT_GE(ack.ack, last) << i;
    last = ack.ack;
    EXPECT_TRUE(sent[i].sack.empty()) << i;
  }
  EXPECT_EQ(last, 30 + kSegments);
  std::vector<std::uint8_t> got(kSegments * 100);
  std::size_t read = 0;
  ASSERT_EQ(stream->read(got.data(), got.size(), &read), streamOk);
  ASSERT_EQ(read, got.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i / 100) << i;
  stream->forceClose();
  stream->cancel();
}

// An asyncWriteAll larger than the peer's window keeps its rest stored; a reset then ends it
// with one completion that reports the error and the bytes queued before it.
TEST_F(StreamLayerTest, AsyncWriteAllCutByAResetCompletesOnceWithTheBytesQueued) {
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  stream_window_header syn;
  std::shared_ptr<StreamingInterface> stream = openAgainstTest(recording, *manager, 4, syn);
  ASSERT_TRUE(stream);
  const Bytes bytes(20 * 1400, 0x5A);
  std::atomic<int> calls{0};
  std::atomic<int> error{-1};
  std::atomic<std::size_t> count{0};
  stream->asyncWriteAll(bytes.data(), bytes.size(),
                        [&](const boost::system::error_code& e, std::size_t n) {
                          error = e.value();
                          count = n;
                          ++calls;
                        });
  // The peer's four slots take the first segments; the rest waits for acknowledgements.
  ASSERT_TRUE(waitUntil([&] {
    for (const SentStreamPacket& p : recording.packets()) {
      if (!p.body.empty()) return true;
    }
    return false;
  }));
  EXPECT_EQ(calls.load(), 0);
  stream_window_header reset = dataSegment();
  reset.type = STREAM_TYPE_RST;
  reset.idCP = syn.idCP;
  reset.idSP = 0x0777;
  reset.seq = 30;
  reset.ack = syn.seq + 1;
  manager->deliverPacket(recording.framing, streamPacket(stream->getTag(), windowBytes(reset)));
  ASSERT_TRUE(waitUntil([&] { return calls.load() > 0; }));
  EXPECT_EQ(error.load(), STREAM_ERROR_READ_WRITE);
  EXPECT_GT(count.load(), 0u);
  EXPECT_LE(count.load(), 4u * 1400);
  EXPECT_EQ(count.load() % 1400, 0u);
  stream->forceClose();
  stream->cancel();
  // Nothing completes it a second time.
  EXPECT_FALSE(waitUntil([&] { return calls.load() > 1; }, std::chrono::milliseconds(200)));
}

TEST_F(StreamLayerTest, OpenAndWaitAgainstASilentPeerGivesUpAndFreesTheStream) {
  resetLog({"DEFAULT.warn"});
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->openStreamAndWait(recording.framing, testing::streamTestConfig(), 300));
  EXPECT_TRUE(logged(LogLevel::warn, "Can't open stream within 300 ms"));
  EXPECT_GE(recording.count(), 1u);  // the SYN went out
  EXPECT_TRUE(waitUntil([] { return StreamC::liveCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return manager->streamCount() == 0; }));
  EXPECT_EQ(StreamSingleton::instance().size(), 0u);
}

TEST_F(StreamLayerTest, AcceptorFlagAndNoAcceptedStreams) {
  RecordingFraming recording;
  std::shared_ptr<FramingStreamManagerC> manager = managerOf(*recording.framing);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->accepting());
  manager->setAcceptor(std::make_shared<int>(1), nullptr);
  EXPECT_TRUE(manager->accepting());
  EXPECT_FALSE(manager->acceptStream());
  manager->clearAcceptor();
  EXPECT_FALSE(manager->accepting());
}

}  // namespace
}  // namespace tarvo::test
