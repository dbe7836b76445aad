// The client stream: its operations, its timer, the segments it builds and the packets it
// takes, over a recording framing and over the in-memory framing pair.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/stream_layer_util.h"
#include "util/tarvo_error.h"

namespace tarvo::test {
namespace {

using testing::PeerBehaviour;
using testing::StreamFramingPair;

// What one completion reported, waited for as an event.
struct Completion {
  // Held by the handlers when they write the fields below and by wait() when it tests done, since
  // a completion may come from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  boost::system::error_code error;
  std::size_t count = 0;

  // The handler keeps a bare pointer to this object, so the Completion must stay alive and in
  // place until the operation has reported. It notifies while still holding the mutex, so a woken
  // test cannot destroy the condition variable before notify_all has returned.
  StreamingInterface::IoCompletion io() {
    return [this](const boost::system::error_code& e, std::size_t n) {
      std::lock_guard<std::mutex> guard(mutex);
      error = e;
      count = n;
      done = true;
      changed.notify_all();
    };
  }
  // A close reports no byte count, so count keeps its initial 0.
  StreamingInterface::CloseCompletion closing() {
    return [this](const boost::system::error_code& e) {
      std::lock_guard<std::mutex> guard(mutex);
      error = e;
      done = true;
      changed.notify_all();
    };
  }
  // Returns false when the limit runs out first. A completion that came before the call is seen at
  // once, because done is tested before sleeping. Nothing sets done back to false, so each
  // operation needs a Completion of its own.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [this] { return done; });
  }
};

// Gives null for a null stream and for one that is not a StreamC.
std::shared_ptr<StreamC> asStreamC(const std::shared_ptr<StreamingInterface>& stream) {
  return std::dynamic_pointer_cast<StreamC>(stream);
}

// Closes first, then cancels. A null stream is accepted, and tests also pass streams that are
// already closed.
void release(const std::shared_ptr<StreamingInterface>& stream) {
  if (!stream) return;
  stream->forceClose();
  stream->cancel();
}

class StreamOverPairTest : public StreamLayerTest {
 protected:
  // Must run before open(), which works on pair_. The same impairment goes on both directions of
  // the link.
  void start(PeerBehaviour behaviour, const testing::LinkImpairment& link = {}, unsigned seed = 1) {
    StreamFramingPair::Options options;
    options.behaviour = behaviour;
    options.peerConfig = testing::streamTestConfig();
    options.toPeer = link;
    options.toClient = link;
    options.seed = seed;
    pair_ = std::make_unique<StreamFramingPair>(options);
  }
  std::shared_ptr<StreamingInterface> open() {
    std::shared_ptr<FramingStreamManager> manager = pair_->client()->getStreamManager();
    return manager->openStreamAndWait(pair_->client(), testing::streamTestConfig(), 10000);
  }
  // The pair goes first: the base class then waits for the live streams to reach zero and
  // uninstalls the layer, which the pair's framings must not outlast.
  void TearDown() override {
    pair_.reset();
    StreamLayerTest::TearDown();
  }
  std::unique_ptr<StreamFramingPair> pair_;
};

TEST_F(StreamOverPairTest, ZeroLengthOperationsCompleteAtOnce) {
  start(PeerBehaviour::Echo);
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  struct Case {
    const char* name;
    std::function<void(StreamingInterface&, Completion&)> call;
    int value;
    const char* message;
  };
  // A real address, so that in the first three cases the zero length is the only unusual argument;
  // the fourth turns it round, with a length of 8 and no buffer.
  std::uint8_t byte = 0;
  const Case cases[] = {
      {"write some, nothing",
       [&](StreamingInterface& s, Completion& c) { s.asyncWriteSome(&byte, 0, c.io()); }, 0, "Ok"},
      {"write all, nothing",
       [&](StreamingInterface& s, Completion& c) { s.asyncWriteAll(&byte, 0, c.io()); }, 0, "Ok"},
      {"read into nothing",
       [&](StreamingInterface& s, Completion& c) { s.asyncReadSome(&byte, 0, c.io()); }, 4,
       "Argument Error"},
      {"read into no buffer",
       [&](StreamingInterface& s, Completion& c) { s.asyncReadSome(nullptr, 8, c.io()); }, 4,
       "Argument Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Completion completion;
    c.call(*stream, completion);
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.error.value(), c.value);
    // Success carries this category too, so the 0 of the write cases is a stream result and not a
    // default error code. The std::string makes this a comparison of text rather than of pointers.
    EXPECT_EQ(completion.error.category().name(), std::string("Stream errors"));
    EXPECT_EQ(completion.error.message(), c.message);
    EXPECT_EQ(completion.count, 0u);
  }
  // The two empty writes completed with Ok, yet no byte of data reached the peer.
  EXPECT_EQ(pair_->peer().received(stream->getTag()).size(), 0u);
  release(stream);
}

TEST_F(StreamOverPairTest, SynchronousReadWouldBlockWhileOpenAndReportsClosedAfterwards) {
  start(PeerBehaviour::Sink);
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  std::uint8_t buffer[16];
  // A marker value: a read that would block overwrites it with 0, while a read on a closed stream
  // leaves it alone, as the second use below checks.
  std::size_t count = 777;
  EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), streamWouldBlock);
  EXPECT_EQ(count, 0u);
  std::size_t written = 0;
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(stream->write(bytes, sizeof bytes, &written), streamOk);
  EXPECT_EQ(written, 3u);
  // The count from write only says the stream took the bytes, so their arrival is awaited before
  // forceClose ends the stream.
  EXPECT_TRUE(waitUntil([&] { return pair_->peer().received(stream->getTag()).size() == 3; }));
  stream->forceClose();
  EXPECT_TRUE(stream->isClosed());
  count = 777;
  EXPECT_EQ(stream->read(buffer, sizeof buffer, &count), streamClosed);
  EXPECT_EQ(count, 777u);
  written = 555;
  EXPECT_EQ(stream->write(bytes, sizeof bytes, &written), streamClosed);
  EXPECT_EQ(written, 555u);
  release(stream);
}

TEST_F(StreamOverPairTest, AsyncCloseCompletesAtOnceWhenClosedElseWhenTheStreamCloses) {
  start(PeerBehaviour::Echo);
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  Completion graceful;
  stream->asyncClose(graceful.closing());
  ASSERT_TRUE(graceful.wait());
  EXPECT_FALSE(graceful.error);
  EXPECT_EQ(graceful.error.category().name(), std::string("Tarvo errors"));
  EXPECT_TRUE(stream->isClosed());  // the completion came with the closing event
  EXPECT_EQ(asStreamC(stream)->snapshot().state, wCLOSED);
  // A second close on the closed stream must also complete, and without an error. It gets a fresh
  // Completion because the first one's done is already true.
  Completion again;
  stream->asyncClose(again.closing());
  ASSERT_TRUE(again.wait());
  EXPECT_FALSE(again.error);
  release(stream);
}

TEST_F(StreamOverPairTest, CancelledClosedStreamIsFreedEverywhere) {
  start(PeerBehaviour::Echo);
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  const std::uint16_t tag = stream->getTag();
  auto manager =
      std::dynamic_pointer_cast<FramingStreamManagerC>(pair_->client()->getStreamManager());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->hasEntry(tag));
  // Kept only as a key to look up the control block, before and after the stream is freed.
  const tcb* block = asStreamC(stream)->controlBlock();
  EXPECT_TRUE(StreamSingleton::instance().find(block));
  Completion closed;
  stream->asyncClose(closed.closing());
  ASSERT_TRUE(closed.wait());
  stream->cancel();
  // The test's own reference would keep the stream alive and liveCount() above zero.
  stream.reset();
  // The peer is shut down before the singleton is expected to be empty, so that no stream of its
  // side is still counted there.
  pair_->peer().shutdown();
  EXPECT_TRUE(waitUntil([] { return StreamC::liveCount() == 0; }));
  EXPECT_FALSE(StreamSingleton::instance().find(block));
  EXPECT_EQ(StreamSingleton::instance().size(), 0u);
  EXPECT_FALSE(manager->hasEntry(tag));
}

// One link to run the transfer over. The seed feeds both the link and the random payload, so a
// failing case can be run again with the same input.
struct Transfer {
  const char* name;
  testing::LinkImpairment link;
  unsigned seed;
};

class StreamTransferTest : public StreamOverPairTest,
                           public ::testing::WithParamInterface<Transfer> {};

// Two megabytes through an echoing peer: written with asyncWriteAll while asyncReadSome reads
// the echo; the echo must equal what was written.
TEST_P(StreamTransferTest, MegabytesArriveIntactThroughAnEcho) {
  const Transfer& t = GetParam();
  start(PeerBehaviour::Echo, t.link, t.seed);
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  // 2097152 bytes against a read buffer of 32768, so the echo takes at least 64 reads.
  std::vector<std::uint8_t> outgoing(2 * 1024 * 1024);
  std::mt19937 random(t.seed);
  for (auto& b : outgoing) b = static_cast<std::uint8_t>(random());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> echoed;
  bool readFailed = false;
  std::vector<std::uint8_t> buffer(32 * 1024);
  // Each successful completion appends its bytes and starts the next read, until the echo is as
  // long as the data sent. Only one read is outstanding at a time, so a single buffer is enough.
  // The next read is started with the mutex held, which relies on asyncReadSome not running the
  // handler inside the call.
  std::function<void()> readMore = [&] {
    stream->asyncReadSome(buffer.data(), buffer.size(),
                          [&](const boost::system::error_code& error, std::size_t n) {
                            std::lock_guard<std::mutex> guard(mutex);
                            if (error) {
                              readFailed = true;
                              changed.notify_all();
                              return;
                            }
                            echoed.insert(echoed.end(), buffer.begin(),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(n));
                            changed.notify_all();
                            if (echoed.size() < outgoing.size()) readMore();
                          });
  };
  // Reading starts before writing because the echo comes back while the write is still going on;
  // left unread, it could fill the windows and hold the write up.
  readMore();
  Completion written;
  stream->asyncWriteAll(outgoing.data(), outgoing.size(), written.io());
  ASSERT_TRUE(written.wait(std::chrono::seconds(120)));
  EXPECT_FALSE(written.error) << written.error.message();
  EXPECT_EQ(written.count, outgoing.size());
  {
    std::unique_lock<std::mutex> lock(mutex);
    // A failed read also satisfies the condition, so an error ends the wait at once instead of
    // after 120 seconds.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return readFailed || echoed.size() >= outgoing.size(); }));
    EXPECT_FALSE(readFailed);
    ASSERT_EQ(echoed.size(), outgoing.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of bytes.
    EXPECT_TRUE(echoed == outgoing);
  }
  EXPECT_TRUE(pair_->peer().received(stream->getTag()) == outgoing);
  // A link that neither drops nor reorders hands each end its segments in order: two later
  // acknowledgements for an older segment (a fast retransmission) would mean a packet overtook
  // another on its way through the stream layer. A time-out on a stalled machine resends and
  // may do the same, so it lifts the check.
  const tcb client = asStreamC(stream)->snapshot();
  if (t.link.drop == 0 && t.link.reorder == 0 && client.timeouts == 0) {
    EXPECT_EQ(client.fastRetransmits, 0u);
    EXPECT_EQ(client.retransmissions, 0u);
  }
  Completion closed;
  stream->asyncClose(closed.closing());
  EXPECT_TRUE(closed.wait(std::chrono::seconds(60)));
  release(stream);
}

INSTANTIATE_TEST_SUITE_P(Links, StreamTransferTest,
                         ::testing::Values(Transfer{"clean", {}, 1},
                                           Transfer{"lossy", {0.05, 0.02, 0.05, 20, 0}, 7}),
                         [](const ::testing::TestParamInfo<Transfer>& info) {
                           // The name becomes part of the test's name, so it may hold only
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(StreamOverPairTest, FramingCloseAbortsEveryStreamAndEveryPendingCompletion) {
  start(PeerBehaviour::Sink);
  std::vector<std::shared_ptr<StreamingInterface>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(open());
    ASSERT_TRUE(streams.back());
  }
  // Held by pointer because a Completion contains a mutex and cannot be moved, and because the
  // handlers keep its address while the vector grows.
  std::vector<std::unique_ptr<Completion>> reads;
  std::uint8_t buffers[3][64];
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<Completion>());
    // The sink peer sends no data, so these reads are still pending when the framing closes.
    streams[i]->asyncReadSome(buffers[i], sizeof buffers[i], reads.back()->io());
  }
  pair_->client()->framingClose();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reads[i]->wait()) << i;
    EXPECT_TRUE(reads[i]->error) << i;
    EXPECT_EQ(reads[i]->count, 0u);
    EXPECT_TRUE(streams[i]->isClosed());
    // The state tells an abort from a graceful close, which ends in wCLOSED.
    EXPECT_EQ(asStreamC(streams[i])->snapshot().state, wCLOSED_ABORTED);
  }
  for (auto& stream : streams) release(stream);
}

// Two streams side by side over slow links that lose nothing, as a relay is: each packet takes
// longer than the retransmission time-out, so both data timers run out before the first
// acknowledgement. The stream over a reliable transport waits for it and never resends; the
// other resends. (A reliable transport that lost packets would stall the first stream for good:
// nothing would ever fill the gap.)
TEST_F(StreamLayerTest, AReliableTransportSkipsRetransmissions) {
  StreamFramingPair::Options options;
  options.behaviour = PeerBehaviour::Sink;
  options.peerConfig = testing::streamTestConfig();
  options.toPeer.delayMs = 400;  // timeoutMsec of the test configuration is 200
  // The delay applies each way, so an acknowledgement takes at least 400 + 400 = 800 ms, four
  // times the time-out of 200.
  options.toClient.delayMs = 400;
  StreamFramingPair plain(options);
  StreamFramingPair reliable(options);
  // Set before the stream is opened, and the only difference between the two pairs.
  reliable.client()->reliable = true;
  auto openOn = [](StreamFramingPair& pair) {
    return pair.client()->getStreamManager()->openStreamAndWait(pair.client(),
                                                                testing::streamTestConfig(), 20000);
  };
  std::shared_ptr<StreamingInterface> plainStream = openOn(plain);
  std::shared_ptr<StreamingInterface> reliableStream = openOn(reliable);
  ASSERT_TRUE(plainStream);
  ASSERT_TRUE(reliableStream);
  // 28000 bytes, enough for a number of segments.
  std::vector<std::uint8_t> bytes(20 * 1400, 0x5A);
  Completion plainWritten;
  Completion reliableWritten;
  plainStream->asyncWriteAll(bytes.data(), bytes.size(), plainWritten.io());
  reliableStream->asyncWriteAll(bytes.data(), bytes.size(), reliableWritten.io());
  ASSERT_TRUE(plainWritten.wait());
  ASSERT_TRUE(reliableWritten.wait());
  auto delivered = [&](StreamFramingPair& pair, StreamingInterface& stream) {
    // Tests for the exact size: a segment that arrives twice because it was resent must not be
    // counted twice.
    return waitUntil([&] { return pair.peer().received(stream.getTag()).size() == bytes.size(); });
  };
  ASSERT_TRUE(delivered(plain, *plainStream));
  ASSERT_TRUE(delivered(reliable, *reliableStream));
  EXPECT_GT(asStreamC(plainStream)->snapshot().retransmissions, 0u);
  EXPECT_GT(asStreamC(reliableStream)->snapshot().timeouts, 0u);  // its timer did run out
  EXPECT_EQ(asStreamC(reliableStream)->snapshot().retransmissions, 0u);
  EXPECT_FALSE(asStreamC(plainStream)->isReliableTransport());
  EXPECT_TRUE(asStreamC(reliableStream)->isReliableTransport());
  release(plainStream);
  release(reliableStream);
}

}  // namespace
}  // namespace tarvo::test
