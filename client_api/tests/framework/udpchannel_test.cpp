/*
 * Exercises the UDP channel over real loopback sockets, in both directions and for IPv4 and IPv6.
 * An arriving datagram goes from the channel to the factory, and the message the factory makes is
 * posted into a list that has no workers, so the test pops it and inspects it. Its endpoint leads
 * back to the channel, through which an answer can be sent. Other tests cover refusals, replacing
 * the socket, closing, stopping and releasing the channel during delivery, often judged by the
 * captured log. The channel must be initialised before it can send.
 */
#include "framework/udpchannel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/error_catalogue.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/networkmessagefactory.h"
#include "framework/udpmessage.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "support/syscall_refusal.h"
#include "support/wait.h"
#include "util/buffer.h"
#include "util/io_service_registry.h"
#include "util/tarvo_error.h"

namespace tarvo {
namespace {

using test::waitUntil;

using Udp = boost::asio::ip::udp;
using std::chrono::milliseconds;

// Upper bound for something that is expected to happen; a wait ends as soon as it does.
constexpr milliseconds kWait{10000};
// Time spent in full to show that nothing arrives, hence much shorter than the other wait.
constexpr milliseconds kQuiet{200};

// What the factory made of one datagram.
class DatagramMessage : public Message {
 public:
  // Copies the datagram, so the message stays valid after the receive buffer is used again.
  DatagramMessage(const std::uint8_t* data, std::size_t length, const Endpoint& from)
      : Message(AutomataId('t', 1, 1), AutomataId()), bytes(data, data + length), from(from) {}
  const std::vector<std::uint8_t> bytes;
  const Endpoint from;
};

// Like the client peer's factory: no message for fewer than 24 bytes; copies what it keeps.
class CopyingFactory : public NetworkMessageFactory {
 public:
  std::shared_ptr<Message> create(const std::uint8_t* data, std::size_t length,
                                  const Endpoint& endpoint) override {
    // Counted before the length check, so refused datagrams count as well; tests use this to see
    // that one was handled.
    calls.fetch_add(1);
    if (onCreate) onCreate();
    if (length < 24) return nullptr;
    return std::make_shared<DatagramMessage>(data, length, endpoint);
  }
  std::atomic<int> calls{0};
  // Runs inside the channel's delivery. It is not guarded, so it has to be set before the channel
  // is started.
  std::function<void()> onCreate;
};

// A serialisable message with fixed bytes (or none).
class BytesMessage : public UDPMessage {
 public:
  // With produce false the message still reports its size but yields no bytes, which stands for a
  // failed serialisation.
  explicit BytesMessage(std::vector<std::uint8_t> content, bool produce = true)
      : UDPMessage(AutomataId('t', 2, 2), AutomataId()),
        content_(std::move(content)),
        produce_(produce) {}
  int size() override { return static_cast<int>(content_.size()); }
  std::shared_ptr<std::uint8_t[]> bytes() override {
    if (!produce_) return nullptr;
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[content_.size()]);
    std::memcpy(copy.get(), content_.data(), content_.size());
    return copy;
  }

 private:
  std::vector<std::uint8_t> content_;
  bool produce_;
};

// Has neither size nor bytes, so a channel cannot serialise it.
class PlainMessage : public Message {
 public:
  PlainMessage() : Message(AutomataId('t', 3, 3), AutomataId()) {}
};

class UdpChannelTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    test::FreshLogTest::SetUp();
    resetLog({"MESSAGE.debug"});
    // No workers are started on this list: posted messages stay queued until a test takes them
    // out.
    list_ = AutomataList::create("udptest");
    factory_ = std::make_shared<CopyingFactory>();
    channel_ = std::make_shared<UDPChannel>(list_, factory_);
  }
  void TearDown() override {
    // The member is null after the test that moves the channel away.
    if (channel_) channel_->stop();
    channel_.reset();
    test::FreshLogTest::TearDown();
  }

  void initialiseAndStart() {
    // Starts at a value other than 0, so the check below shows that initialise wrote the result.
    std::int32_t reason = -1;
    ASSERT_TRUE(channel_->initialise(reason));
    EXPECT_EQ(reason, 0);
    ASSERT_TRUE(channel_->start());
  }

  // The channel's port on a loopback address.
  Udp::endpoint channelAt(const std::string& loopback) const {
    // The socket is bound to the unspecified address, which is no destination to send to, so just
    // its port is used and the caller picks the loopback address of the family wanted.
    return Udp::endpoint(boost::asio::ip::make_address(loopback), channel_->localEndpoint().port());
  }

  // The next message posted into the list, or null when none came within the wait.
  std::shared_ptr<DatagramMessage> nextMessage(milliseconds wait = kWait) {
    // Waits for a queued message before popping. Null therefore means that nothing came, that the
    // pop failed or, after the cast, that the message was of another type.
    if (!waitUntil([&] { return list_->queueSize() > 0; }, wait)) return nullptr;
    std::shared_ptr<Message> message;
    if (!list_->pop(message)) return nullptr;
    return std::dynamic_pointer_cast<DatagramMessage>(message);
  }

  std::unique_ptr<test::TestConfiguration> configuration_;
  std::shared_ptr<AutomataList> list_;
  std::shared_ptr<CopyingFactory> factory_;
  std::shared_ptr<UDPChannel> channel_;
};

TEST_F(UdpChannelTest, InitialiseOpensOneDualStackSocketOnAnEphemeralPort) {
  initialiseAndStart();
  const Udp::endpoint local = channel_->localEndpoint();
  EXPECT_NE(local.port(), 0);
  EXPECT_TRUE(local.address().is_v6());
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_TRUE(capture->contains("UDP socket created, bound to [::]:" +
                                std::to_string(local.port()) + ". Send buffer size: "));
  EXPECT_TRUE(capture->contains(", Recv buffer size: "));
  // The line above is satisfied by any size; this one rules out a receive buffer reported as
  // starting with 0.
  EXPECT_EQ(capture->count("Recv buffer size: 0"), 0);
}

TEST_F(UdpChannelTest, DeliversDatagramsWholeFromBothFamilies) {
  initialiseAndStart();
  struct Case {
    const char* peerAddress;
    std::size_t size;
  };
  // 65527 bytes: the largest IPv6 payload; 65507: the largest IPv4 one.
  const Case cases[] = {{"127.0.0.1", 24}, {"127.0.0.1", 65507}, {"::1", 24}, {"::1", 65527}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peerAddress) + " " + std::to_string(c.size));
    test::LoopbackUdpPeer peer(c.peerAddress);
    ASSERT_TRUE(peer.ok());
    // The second argument is the size cut to one byte, for example 65507 gives 227 and 65527 gives
    // 247, so it differs between the three sizes.
    const std::vector<std::uint8_t> bytes =
        test::patternBytes(c.size, static_cast<std::uint8_t>(c.size));
    ASSERT_TRUE(peer.sendTo(channelAt(c.peerAddress), bytes));
    const std::shared_ptr<DatagramMessage> message = nextMessage();
    ASSERT_NE(message, nullptr);
    // Compares length and content together, so a truncated datagram fails as well.
    EXPECT_EQ(message->bytes, bytes);
    // The sender as the peer is, never as ::ffff:127.0.0.1.
    const Udp::endpoint from = message->from.udpEndpoint();
    EXPECT_EQ(from.address(), boost::asio::ip::make_address(c.peerAddress));
    EXPECT_EQ(from.port(), peer.port());
    EXPECT_EQ(message->from.networkChannel(), channel_);
  }
  EXPECT_TRUE(capture->contains("UDPChannel: Enqueue Message: Network from Udp:127.0.0.1:"));
}

TEST_F(UdpChannelTest, DropsDatagramsTheFactoryRefusesAndKeepsReceiving) {
  initialiseAndStart();
  test::LoopbackUdpPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  capture->clear();
  // One byte below the factory's limit of 24; the next datagram is exactly at it.
  ASSERT_TRUE(peer.sendTo(channelAt("127.0.0.1"), test::patternBytes(23)));
  // Makes sure the refused datagram has been dealt with before the good one is sent, so the
  // message received later shows that the loop went on after a refusal.
  ASSERT_TRUE(waitUntil([&] { return factory_->calls.load() == 1; }));
  ASSERT_TRUE(peer.sendTo(channelAt("127.0.0.1"), test::patternBytes(24)));
  const std::shared_ptr<DatagramMessage> message = nextMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->bytes.size(), 24U);
  EXPECT_EQ(list_->queueSize(), 0U);
  EXPECT_EQ(capture->count("Enqueue Message"), 1);
  EXPECT_EQ(capture->count("Length 23"), 0);
}

TEST_F(UdpChannelTest, SendsToBothFamiliesAndAnswersThroughTheSendersEndpoint) {
  initialiseAndStart();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    test::LoopbackUdpPeer peer(address);
    ASSERT_TRUE(peer.ok());
    const std::vector<std::uint8_t> data = test::patternBytes(100, 7);
    ASSERT_TRUE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), 100));
    std::optional<test::LoopbackUdpPeer::Datagram> got = peer.receive(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, data);
    // Datagrams leave from the port the channel receives on, so the peer can answer to the
    // sender's address.
    EXPECT_EQ(got->from.port(), channel_->localEndpoint().port());

    // A message's endpoint leads back through the same channel.
    ASSERT_TRUE(peer.sendTo(channelAt(address), test::patternBytes(30)));
    const std::shared_ptr<DatagramMessage> message = nextMessage();
    ASSERT_NE(message, nullptr);
    // Looks up the channel from the endpoint alone, as a receiver holding just the message would
    // have to.
    const std::shared_ptr<NetworkChannel> back = networkChannelOf(message->from);
    ASSERT_NE(back, nullptr);
    const std::vector<std::uint8_t> answer = test::patternBytes(40, 9);
    ASSERT_TRUE(back->sendMessage(message->from, std::make_shared<BytesMessage>(answer)));
    got = peer.receive(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, answer);
  }
}

TEST_F(UdpChannelTest, SendBufferSendsTheWholeRegion) {
  initialiseAndStart();
  test::LoopbackUdpPeer peer("127.0.0.1");
  std::vector<std::uint8_t> storage = test::patternBytes(48);
  auto buffer = std::make_shared<Buffer>(storage.data(), storage.size());
  // No length is passed, so all 48 bytes have to come from the buffer's own size.
  ASSERT_TRUE(channel_->sendBuffer(Endpoint(peer.endpoint()), buffer));
  const std::optional<test::LoopbackUdpPeer::Datagram> got = peer.receive(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, storage);
}

TEST_F(UdpChannelTest, SendMessageRefusesWhatItCannotSerialise) {
  initialiseAndStart();
  test::LoopbackUdpPeer peer("127.0.0.1");
  const Endpoint to(peer.endpoint());

  EXPECT_FALSE(channel_->sendMessage(to, nullptr));
  EXPECT_TRUE(capture->contains("UDPChannel: Got null message"));

  auto plain = std::make_shared<PlainMessage>();
  EXPECT_FALSE(channel_->sendMessage(to, plain));
  // The log line ends with the object's address, so the expected text is formatted by a stream in
  // the same way.
  std::ostringstream address;
  address << static_cast<const void*>(plain.get());
  EXPECT_TRUE(capture->contains("UDPChannel: Received message of wrong type (not FacadeMessage): " +
                                address.str()));

  // Content of 12 bytes but no serialised form: the 12 in the expected log line comes from size(),
  // not from any buffer.
  EXPECT_FALSE(
      channel_->sendMessage(to, std::make_shared<BytesMessage>(test::patternBytes(12), false)));
  EXPECT_TRUE(capture->contains(
      "UDPChannel: Error creating buffer for UDP message - or out of memory (12 bytes) sending "
      "UDPMessage"));
  // One quiet period covers all three refusals above: none of them may have put anything on the
  // wire.
  EXPECT_FALSE(peer.receive(kQuiet));
}

TEST_F(UdpChannelTest, CanSendToEveryAddressButTheEmptyOne) {
  struct Case {
    Endpoint endpoint;
    bool expected;
    const char* label;
  };
  const auto at = [](const char* address, unsigned short port) {
    return Endpoint(Udp::endpoint(boost::asio::ip::make_address(address), port));
  };
  Case cases[] = {
      {Endpoint(), false, "empty"},
      {Endpoint(std::weak_ptr<EndpointConnection>(), std::weak_ptr<EndpointChannel>()), false,
       "web socket"},
      {at("0.0.0.0", 0), false, "0.0.0.0:0"},
      {at("0.0.0.0", 5), true, "0.0.0.0:5"},
      {at("127.0.0.1", 5566), true, "127.0.0.1:5566"},
      {at("::", 0), true, "[::]:0"},
      {at("::1", 7), true, "[::1]:7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel_->canSendTo(c.endpoint), c.expected) << c.label;
  }
}

TEST_F(UdpChannelTest, ASecondInitialiseReplacesAndClosesTheSocket) {
  initialiseAndStart();
  // Must be noted before the second initialise, after which the channel reports the new socket's
  // port.
  const Udp::endpoint first = channelAt("127.0.0.1");
  initialiseAndStart();
  const Udp::endpoint second = channelAt("127.0.0.1");
  ASSERT_NE(first.port(), second.port());
  test::LoopbackUdpPeer peer("127.0.0.1");
  // Sent to the replaced port first. If the old socket were still being read, pattern 1 could
  // reach the list and the factory would be called twice.
  ASSERT_TRUE(peer.sendTo(first, test::patternBytes(30, 1)));
  ASSERT_TRUE(peer.sendTo(second, test::patternBytes(30, 2)));
  const std::shared_ptr<DatagramMessage> message = nextMessage();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->bytes, test::patternBytes(30, 2));
  // Leaves time for a late delivery from the old port before the calls are counted.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(factory_->calls.load(), 1);
  // Nothing is left pending on the replaced socket, so stop returns.
  channel_->stop();
}

// No socket can be made (the system refuses both families): initialise fails with the socket
// creation error and keeps the socket it had, which still sends.
TEST_F(UdpChannelTest, InitialiseWithoutASocketFailsAndKeepsTheEarlierOne) {
  initialiseAndStart();
  const std::uint16_t port = channel_->localEndpoint().port();
  // Both variables start with the opposite of the expected outcome, so a call that changes neither
  // fails the checks.
  std::int32_t reason = 0;
  bool initialised = true;
  const bool filtered =
      test::runUnder({true, true, false}, [&] { initialised = channel_->initialise(reason); });
  // Where the filter cannot be installed the sockets are not refused, so the failure under test
  // cannot be produced.
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_FALSE(initialised);
  EXPECT_EQ(reason, UDP_SOCKET_CREATION_ERROR);
  EXPECT_EQ(capture->count(LogLevel::error, "Could not initialise a single socket. Failing."), 1);
  EXPECT_EQ(capture->count(LogLevel::error, "Can't create UDP socket on port: 0"), 1);

  // The failed attempt must not have touched the working socket: same port here, and a real
  // datagram below.
  EXPECT_EQ(channel_->localEndpoint().port(), port);
  test::LoopbackUdpPeer peer("127.0.0.1");
  const std::vector<std::uint8_t> data = test::patternBytes(30);
  EXPECT_TRUE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), 30));
  const auto datagram = peer.receive(kWait);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes, data);
  EXPECT_EQ(datagram->from.port(), port);
}

// The channel exists but has no socket yet. Both a normal and a negative length report failure.
TEST_F(UdpChannelTest, SendsFailBeforeInitialise) {
  test::LoopbackUdpPeer peer("127.0.0.1");
  const std::vector<std::uint8_t> data = test::patternBytes(30);
  EXPECT_FALSE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), 30));
  EXPECT_FALSE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), -1));
}

TEST_F(UdpChannelTest, SendsAfterCloseCompleteWithStopped) {
  initialiseAndStart();
  test::LoopbackUdpPeer peer("127.0.0.1");
  channel_->join();  // closes the socket; the IO thread still runs
  const std::vector<std::uint8_t> data = test::patternBytes(30);
  // True means that the send was accepted, not that it reached the network; the failure shows up
  // later, when the completion logs it.
  EXPECT_TRUE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), 30));
  EXPECT_TRUE(waitUntil([&] { return capture->contains("Failed to send UDP packet: stopped"); }));
  EXPECT_FALSE(peer.receive(kQuiet));
}

TEST_F(UdpChannelTest, StopEndsTheReceiveLoop) {
  // The line about stopping is looked for at trace level, which is more detailed than the
  // fixture's setting.
  resetLog({"MESSAGE.trace"});
  capture->clear();
  initialiseAndStart();
  channel_->stop();
  EXPECT_TRUE(capture->contains("UDPChannel::stop"));
  // Ending the pending receive is logged as part of closing; the next check makes sure that it is
  // not reported as a caught exception too.
  EXPECT_TRUE(capture->contains(": Exception while closing... not error: system:125"))
      << ::testing::PrintToString(capture->messages());
  EXPECT_EQ(capture->count(": Caught an exception ("), 0);
  // The handle stays open until the channel goes, but nothing is received any more.
  test::LoopbackUdpPeer peer("127.0.0.1");
  // Sending still succeeds for the peer, so the zero calls below come from the channel no longer
  // receiving.
  ASSERT_TRUE(peer.sendTo(channelAt("127.0.0.1"), test::patternBytes(30)));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(factory_->calls.load(), 0);
  // A send after stop is accepted; its completion waits in the stopped IO service and goes
  // with the channel.
  const std::vector<std::uint8_t> data = test::patternBytes(30);
  EXPECT_TRUE(channel_->sendData(Endpoint(peer.endpoint()), data.data(), 30));
}

TEST_F(UdpChannelTest, ChannelReleasedInsideItsOwnDeliveryShutsDownCleanly) {
  // The factory holds the last reference and drops it while a datagram is delivered: the
  // channel then ends on its own IO thread, which must not join itself. (The socket's hand-over
  // is invisible to the race detector, hence the lock around `last`.)
  std::mutex lastLock;
  std::shared_ptr<UDPChannel> last;
  std::atomic<bool> dropped{false};
  // Installed before the start, so the very first delivery drops the reference.
  factory_->onCreate = [&] {
    std::lock_guard<std::mutex> guard(lastLock);
    last.reset();
    dropped.store(true);
  };
  initialiseAndStart();
  // Computed now, because the helper reads the channel member, which is about to be emptied.
  const Udp::endpoint target = channelAt("127.0.0.1");
  std::weak_ptr<UDPChannel> watch = channel_;
  {
    std::lock_guard<std::mutex> guard(lastLock);
    // A move, not a copy: it leaves the member null, so `last` is the one strong reference the
    // test has and TearDown skips the stop.
    last = std::move(channel_);
  }
  test::LoopbackUdpPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.sendTo(target, test::patternBytes(30)));
  ASSERT_TRUE(waitUntil([&] { return dropped.load(); }));
  // Polled, since the code delivering the datagram may hold the channel until the delivery
  // returns.
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
  // The IO service is stopped and unregistered by a helper thread.
  EXPECT_TRUE(waitUntil([] {
    const Json::Value services = IoServiceRegistry::toJson();
    for (const Json::Value& service : services) {
      if (service["name"].asString() == "udpchannel") return false;
    }
    return true;
  }));
}

// A mapped or compatible IPv6 address carries the IPv4 one in its last four bytes. `::` and `::1`
// have the same leading zeros but must stay as they are: `::1` would otherwise turn into 0.0.0.1.
// The port passes through unchanged.
TEST(UdpChannelSender, Ipv4MappedAndCompatibleSendersBecomeIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7"}, {"::192.0.2.7", "192.0.2.7"}, {"::", "::"}, {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},    {"192.0.2.7", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    const Udp::endpoint in(boost::asio::ip::make_address(c.in), 4242);
    const Udp::endpoint out = framework_detail::normaliseSender(in);
    EXPECT_EQ(out.address(), boost::asio::ip::make_address(c.out)) << c.in;
    EXPECT_EQ(out.port(), 4242) << c.in;
  }
}

}  // namespace
}  // namespace tarvo
