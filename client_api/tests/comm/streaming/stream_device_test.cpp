// Streams over the packet framing against the fake device on loopback: real sockets, real
// protected packets, the device's stream side answering with the engine's passive open.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "comm/framing/framingpacket.h"
#include "comm/framing/packetframing_test_util.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/streaming/framingstreammanagerc.h"
#include "comm/streaming/stream_layer_util.h"
#include "device/data_phase.h"
#include "device/fake_device.h"

namespace tarvo::test {
namespace {

using testing::DataPhase;
using testing::FakeDevice;
using testing::PeerBehaviour;

// Runs client streams on a PacketFraming that talks to device_ over UDP. phase_ plays the device's
// end of the data, using the device half of ends_, while the framing uses the client half.
class StreamDeviceTest : public StreamLayerTest {
 protected:
  // The order matters: the phase is attached before the device starts, because the device's thread
  // calls it, and the transceiver is built after the start, because it needs the port the device
  // listens on. The framing must be ready before a test opens a stream on it.
  void SetUp() override {
    StreamLayerTest::SetUp();
    phase_ = std::make_unique<DataPhase>(ends_.device);
    phase_->attach(device_);
    ASSERT_TRUE(device_.start()) << device_.lastError();
    auto transceiver = TransceiverUDP::create("(4242.7.1)", true, ep("127.0.0.1", device_.port()));
    framing_ = PacketFraming::create("(4242.7.1)", ends_.client, transceiver, nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return framing_->isReady(); }, 10s));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, in which case there is no
    // framing yet.
    if (framing_) framing_->framingClose();
    device_.stop();  // its thread calls the phase: stopped before the phase goes
    phase_.reset();
    framing_.reset();
    StreamLayerTest::TearDown();
  }

  std::shared_ptr<StreamingInterface> open() {
    std::shared_ptr<FramingStreamManager> manager = framing_->getStreamManager();
    // A framing without a stream manager gives a null stream, which the tests check for.
    if (!manager) return nullptr;
    return manager->openStreamAndWait(framing_, testing::streamTestConfig(), 10000);
  }

  // Writes `bytes` and reads until as many came back (or the stream ended).
  static Bytes echo(StreamingInterface& stream, const Bytes& bytes) {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes back;
    bool ended = false;
    bool written = false;
    std::vector<std::uint8_t> buffer(16 * 1024);
    // Starts one read; its handler starts the next while bytes are missing. After an error, or
    // once enough bytes are back, no further read is started.
    std::function<void()> readMore = [&] {
      stream.asyncReadSome(buffer.data(), buffer.size(),
                           [&](const boost::system::error_code& error, std::size_t n) {
                             std::lock_guard<std::mutex> guard(mutex);
                             if (error) {
                               ended = true;
                             } else {
                               back.insert(back.end(), buffer.begin(),
                                           buffer.begin() + static_cast<std::ptrdiff_t>(n));
                               if (back.size() < bytes.size()) readMore();
                             }
                             changed.notify_all();
                           });
    };
    readMore();
    stream.asyncWriteAll(bytes.data(), bytes.size(),
                         [&](const boost::system::error_code&, std::size_t) {
                           std::lock_guard<std::mutex> guard(mutex);
                           written = true;
                           changed.notify_all();
                         });
    std::unique_lock<std::mutex> lock(mutex);
    // Both operations have to be finished, not only the echo, because the write handler also
    // refers to the locals of this function. If the 60 seconds run out, the result is short and
    // the caller's comparison fails.
    changed.wait_for(lock, 60s, [&] { return written && (ended || back.size() >= bytes.size()); });
    return back;
  }

  // Waits for the close to report before it cancels the stream. The error code is ignored: a close
  // that completes in whatever way counts.
  static void closeAndRelease(StreamingInterface& stream) {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    stream.asyncClose([&](const boost::system::error_code&) {
      std::lock_guard<std::mutex> guard(mutex);
      closed = true;
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return closed; }));
    }
    stream.cancel();
  }

  CryptoEnds ends_{CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256};
  FakeDevice device_{0, "127.0.0.1"};
  std::unique_ptr<DataPhase> phase_;
  std::shared_ptr<PacketFraming> framing_;
};

TEST_F(StreamDeviceTest, OpenEchoAndCloseOverThePacketFraming) {
  std::shared_ptr<StreamingInterface> stream = open();
  ASSERT_TRUE(stream);
  // The first stream opened on a fresh framing gets tag 4097.
  EXPECT_EQ(stream->getTag(), 4097);
  Bytes bytes(300 * 1024);
  // The values run 3, 10, 17 and so on, wrapping after 255 at index 36 to 6 at index 37. The
  // pattern repeats only every 256 bytes, so data shifted by any other distance does not compare
  // equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_TRUE(echo(*stream, bytes) == bytes);
  closeAndRelease(*stream);
  ASSERT_TRUE(phase_->streamPeer());
  // Polled, because the device's side may finish closing after the client's completion has come.
  EXPECT_TRUE(waitUntil([&] { return phase_->streamPeer()->closed(4097); }));
  EXPECT_EQ(phase_->requests(), 0);  // stream packets are no requests
}

TEST_F(StreamDeviceTest, TheDeviceBehavioursOverTheFraming) {
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    Bytes sent;
    Bytes expected;  // what the client reads before the device's end of data
  };
  // Built with strlen, so the terminating zero is not part of what the client expects.
  const Bytes greeting(testing::kPeerGreeting,
                       testing::kPeerGreeting + std::strlen(testing::kPeerGreeting));
  Bytes greeted = greeting;
  greeted.insert(greeted.end(), {'a', 'b'});
  const Case cases[] = {
      {"greeting, then echo", PeerBehaviour::Greeting, {'a', 'b'}, greeted},
      {"sink", PeerBehaviour::Sink, {'x', 'y', 'z'}, {}},
      {"discard", PeerBehaviour::Discard, {'x', 'y', 'z', 'w'}, {}},
      {"close first", PeerBehaviour::CloseFirst, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before open(), so that the new stream meets the behaviour of its own case; the framing
    // and the device are shared by all the cases.
    phase_->setStreamBehaviour(c.behaviour);
    std::shared_ptr<StreamingInterface> stream = open();
    ASSERT_TRUE(stream);
    std::size_t written = 0;
    if (!c.sent.empty()) {
      ASSERT_EQ(stream->write(c.sent.data(), c.sent.size(), &written), streamOk);
      EXPECT_EQ(written, c.sent.size());
    }
    if (c.behaviour == PeerBehaviour::Sink) {
      EXPECT_TRUE(waitUntil([&] {
        // The peer may still be null, so it is fetched and tested again on each poll.
        testing::StreamPeer* peer = phase_->streamPeer();
        return peer && peer->received(stream->getTag()) == c.sent;
      }));
    }
    if (c.behaviour == PeerBehaviour::Discard) {  // counted, not kept
      EXPECT_TRUE(waitUntil([&] {
        testing::StreamPeer* peer = phase_->streamPeer();
        return peer && peer->receivedCount(stream->getTag()) == c.sent.size();
      }));
      EXPECT_TRUE(phase_->streamPeer()->received(stream->getTag()).empty());
    }
    // Reads up to the device's end of data (close first) or the bytes expected.
    Bytes read;
    std::uint8_t buffer[256];
    const bool done = waitUntil([&] {
      std::size_t n = 0;
      // A read that would block changes nothing and the poll goes on. The close-first case ends
      // only on streamClosed. The others end once the expected bytes are there, which for the sink
      // and discard cases, expecting none, is the first pass.
      const StreamResult r = stream->read(buffer, sizeof buffer, &n);
      if (r == streamOk) read.insert(read.end(), buffer, buffer + n);
      if (r == streamClosed) return true;
      return c.behaviour != PeerBehaviour::CloseFirst && read.size() >= c.expected.size();
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(read, c.expected);
    closeAndRelease(*stream);
  }
}

// A stream runs while an exchange waits on the same framing: the stream packets reach the
// manager without waiting for the exchange.
TEST_F(StreamDeviceTest, StreamRunsWhileAnExchangeWaitsOnTheSameFraming) {
  // The device leaves requests unanswered, which keeps the exchange below waiting.
  phase_->dropRequests(1000);
  std::atomic<bool> exchangeDone{false};
  std::thread exchange([&] {
    Bytes buffer(64, 0);
    const Bytes request = {'w', 'a', 'i', 't'};
    std::copy(request.begin(), request.end(), buffer.begin());
    unsigned length = 0;
    framing_->sendRecv(buffer.data(), static_cast<unsigned>(buffer.size()),
                       static_cast<unsigned>(request.size()), &length, 20000, 200);
    exchangeDone = true;
  });
  // Once the device has counted the request, the exchange is under way and the stream really opens
  // beside it.
  ASSERT_TRUE(waitUntil([&] { return phase_->requests() >= 1; }));
  std::shared_ptr<StreamingInterface> stream = open();
  // Not an assertion that returns: the exchange thread has to be joined at the end even when no
  // stream was opened.
  EXPECT_TRUE(stream);
  if (stream) {
    const Bytes bytes(20 * 1024, 0x42);
    EXPECT_TRUE(echo(*stream, bytes) == bytes);
    // The exchange is still waiting after the whole echo, so the two did overlap.
    EXPECT_FALSE(exchangeDone.load());
    closeAndRelease(*stream);
  }
  // Closed before the join, so that the test does not wait for the thread while its exchange still
  // has an open framing to wait on.
  framing_->framingClose();
  exchange.join();
}

}  // namespace
}  // namespace tarvo::test
