/*
 * Checks the client's web socket channel against a test server on a real connection. The fixture
 * starts the server and a connection manager, creates the channel over a list without workers and
 * connects; a test then calls startReceive to begin reading. Each packet passes through the
 * factory, and the resulting message is queued with an endpoint naming both connection and
 * channel, which is how answers find their way back. Sending is refused for unsuitable messages
 * and for endpoints without a live connection, and the receive loop must end when the server
 * closes.
 */
#include "framework/wschannel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "framework/automatalist.h"
#include "framework/networkmessagefactory.h"
#include "framework/packetmessage.h"
#include "framework/udpmessage.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/buffer.h"
#include "ws_server/ws_test_server.h"

namespace tarvo {
namespace {

using test::waitUntil;

using std::chrono::milliseconds;
using test::WsTestServer;

constexpr milliseconds kWait{10000};

class PacketReceived : public Message {
 public:
  // Built from pointer and length, so zero bytes inside a packet are kept.
  PacketReceived(const std::uint8_t* data, std::size_t length, const Endpoint& from)
      : Message(AutomataId('t', 1, 1), AutomataId()),
        payload(reinterpret_cast<const char*>(data), length),
        from(from) {}
  const std::string payload;
  const Endpoint from;
};

// No message for packets starting with '-'.
class TextFactory : public NetworkMessageFactory {
 public:
  std::shared_ptr<Message> create(const std::uint8_t* data, std::size_t length,
                                  const Endpoint& endpoint) override {
    // Counts refused packets too, so the number of calls can exceed the number of messages.
    calls.fetch_add(1);
    if (length > 0 && data[0] == '-') return nullptr;
    return std::make_shared<PacketReceived>(data, length, endpoint);
  }
  std::atomic<int> calls{0};
};

std::shared_ptr<std::uint8_t[]> copyOf(const std::string& text) {
  // Room for the text alone, without a terminating zero; readers have to take the length from
  // size().
  std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[text.size()]);
  std::memcpy(bytes.get(), text.data(), text.size());
  return bytes;
}

// A packet message as the connection layer's facade message is one.
class TestPacketMessage : public PacketMessage {
 public:
  // With produce false the size is still reported but no bytes are, which makes serialisation
  // fail.
  explicit TestPacketMessage(std::string text, bool produce = true)
      : PacketMessage(AutomataId('t', 2, 2), AutomataId()),
        text_(std::move(text)),
        produce_(produce) {}
  int size() override { return static_cast<int>(text_.size()); }
  std::shared_ptr<std::uint8_t[]> bytes() override { return produce_ ? copyOf(text_) : nullptr; }

 private:
  std::string text_;
  bool produce_;
};

// Serialisable, but no packet message.
class OtherSerializable : public UDPMessage {
 public:
  // Size and bytes both work, so a refusal of this message can be due to its type alone.
  OtherSerializable() : UDPMessage(AutomataId('t', 3, 3), AutomataId()) {}
  int size() override { return 3; }
  std::shared_ptr<std::uint8_t[]> bytes() override { return copyOf("abc"); }
};

class WsChannelTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<test::TestConfiguration>();
    test::FreshLogTest::SetUp();
    resetLog({"DEFAULT.trace"});
    ASSERT_TRUE(server_.start());
    // With echo on, each packet the client sends would come back and turn up as an extra message.
    server_.setEcho(false);
    manager_ = std::make_shared<WebsocketClientManager>();
    ASSERT_TRUE(manager_->start());
    list_ = AutomataList::create("wstest");
    factory_ = std::make_shared<TextFactory>();
    channel_ = std::make_shared<WSChannelClient>(list_, factory_);
    // An arbitrary start value that must survive: unlike the UDP channel, this one leaves the
    // reason alone on success.
    std::int32_t reason = 1234;
    EXPECT_TRUE(channel_->initialise(reason));
    EXPECT_EQ(reason, 1234);
    EXPECT_TRUE(channel_->start());
    connection_ = connect();
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    // Null if SetUp failed before creating the manager. The client side is stopped and released
    // before the server it is connected to.
    if (manager_) manager_->stop();
    connection_.reset();
    manager_.reset();
    server_.stop();
    channel_.reset();
    test::FreshLogTest::TearDown();
  }

  std::shared_ptr<WebsocketClientConnection> connect() {
    // Read before connecting, so the wait further down is for this new connection and not for an
    // earlier one.
    const int before = server_.openedCount();
    std::shared_ptr<WebsocketClientConnection> connection =
        manager_->createConnection(server_.url());
    if (!connection) return nullptr;
    // Shared with the callback, so a completion arriving after the timed-out wait still finds a
    // valid promise.
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    std::future<boost::system::error_code> result = done->get_future();
    connection->asyncConnect(
        [done](const boost::system::error_code& error) { done->set_value(error); });
    // A set error code converts to true, so a timeout and a failed connect both give null. get()
    // is reached only when the result is ready and so does not block.
    if (result.wait_for(kWait) != std::future_status::ready || result.get()) return nullptr;
    // The client may see the connection as open before the server has registered it, and the tests
    // address it on the server by index.
    if (!server_.waitForOpened(before + 1)) return nullptr;
    return connection;
  }

  std::shared_ptr<PacketReceived> nextMessage() {
    // The list has no workers, so a message stays queued until it is popped here.
    if (!waitUntil([&] { return list_->queueSize() > 0; })) return nullptr;
    std::shared_ptr<Message> message;
    if (!list_->pop(message)) return nullptr;
    return std::dynamic_pointer_cast<PacketReceived>(message);
  }

  std::unique_ptr<test::TestConfiguration> configuration_;
  WsTestServer server_;
  std::shared_ptr<WebsocketClientManager> manager_;
  std::shared_ptr<AutomataList> list_;
  std::shared_ptr<TextFactory> factory_;
  std::shared_ptr<WSChannelClient> channel_;
  std::shared_ptr<WebsocketClientConnection> connection_;
};

TEST_F(WsChannelTest, PacketsBecomeMessagesWhoseEndpointLeadsBack) {
  channel_->startReceive(connection_);
  ASSERT_TRUE(server_.send(0, "first packet"));
  // Refused by the factory because of its first character. It sits between two good packets to
  // show that the loop reads on after a refusal.
  ASSERT_TRUE(server_.send(0, "-not understood"));
  ASSERT_TRUE(server_.send(0, "second packet"));

  const std::shared_ptr<PacketReceived> first = nextMessage();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->payload, "first packet");
  EXPECT_EQ(first->from.websocketConnection(), connection_);
  EXPECT_EQ(first->from.networkChannel(), channel_);
  const std::shared_ptr<PacketReceived> second = nextMessage();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->payload, "second packet");
  // Three packets but two messages: the refused one was counted as well.
  EXPECT_EQ(factory_->calls.load(), 3);

  // Answer through the endpoint the message came with.
  const std::shared_ptr<NetworkChannel> back = networkChannelOf(first->from);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->sendMessage(first->from, std::make_shared<TestPacketMessage>("answer")));
  // Contains a zero byte, so a send that treated the data as text would stop after three bytes.
  std::vector<std::uint8_t> raw = {1, 2, 3, 0, 4};
  ASSERT_TRUE(back->sendData(first->from, raw.data(), static_cast<std::int32_t>(raw.size())));
  // Covers the first two of the five bytes, so the buffer's own size must limit what is sent.
  auto buffer = std::make_shared<Buffer>(raw.data(), 2);
  ASSERT_TRUE(back->sendBuffer(first->from, buffer));
  ASSERT_TRUE(server_.waitForReceived(3));
  const std::vector<WsTestServer::Message> received = server_.received();
  EXPECT_EQ(received[0].payload, "answer");
  // The explicit length is needed because the literal contains a zero, where the string would
  // otherwise end.
  EXPECT_EQ(received[1].payload, std::string("\x01\x02\x03\x00\x04", 5));
  EXPECT_EQ(received[2].payload, std::string("\x01\x02", 2));
  EXPECT_TRUE(capture->contains("Sending message to ep "));
}

TEST_F(WsChannelTest, SendMessageAcceptsOnlyPacketMessages) {
  channel_->startReceive(connection_);
  ASSERT_TRUE(server_.send(0, "hello"));
  const std::shared_ptr<PacketReceived> message = nextMessage();
  ASSERT_NE(message, nullptr);
  // Refers into the received message, which the local pointer keeps alive for the rest of the
  // test.
  const Endpoint& to = message->from;

  EXPECT_FALSE(channel_->sendMessage(to, nullptr));
  EXPECT_TRUE(capture->contains("WSChannelClient: Got null message"));

  auto other = std::make_shared<OtherSerializable>();
  // The UDP channel's tests send a message of this base class successfully; here a packet message
  // is required.
  EXPECT_FALSE(channel_->sendMessage(to, other));
  std::ostringstream address;
  address << static_cast<const void*>(other.get());
  EXPECT_TRUE(capture->contains(
      "WSChannelClient: Received message of wrong type (not FacadeMessage): " + address.str()));

  // Right type but no bytes; the 3 in the expected log line is the length of the text.
  EXPECT_FALSE(channel_->sendMessage(to, std::make_shared<TestPacketMessage>("xyz", false)));
  EXPECT_TRUE(capture->contains(
      "WSChannelClient: Error creating buffer for UDP message - or out of memory (3 bytes) "
      "sending UDPMessage"));

  // Gives a wrongly sent packet time to reach the server before the check that nothing was
  // received.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(WsChannelTest, CannotSendWithoutALiveConnection) {
  const std::uint8_t data[] = {1, 2, 3};
  capture->clear();
  const Endpoint udp(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5));
  EXPECT_FALSE(channel_->sendData(udp, data, 3));
  EXPECT_FALSE(channel_->sendData(Endpoint(), data, 3));
  std::weak_ptr<WebsocketConnection> gone;
  {
    // The operations do nothing because the object exists just to leave an expired weak pointer
    // behind: its last strong reference ends with this block.
    struct Gone : WebsocketConnection {
      void close() override {}
      void asyncSendPacket(const std::uint8_t*, std::size_t, SendHandler) override {}
      void asyncRecvPacket(std::uint8_t*, std::size_t, ReceiveHandler) override {}
    };
    auto dropped = std::make_shared<Gone>();
    gone = dropped;
  }
  const Endpoint stale(gone, std::weak_ptr<NetworkChannel>(channel_));
  // The endpoint is of the web socket kind and its channel is alive, but the connection is gone,
  // so the send must fail.
  EXPECT_FALSE(channel_->sendData(stale, data, 3));
  // These refusals are silent; the log was cleared at the start so that any line would show.
  EXPECT_TRUE(capture->messages().empty());

  // No endpoint at all is chosen through canSendTo.
  const std::weak_ptr<WebsocketConnection> live = connection_;
  // Even a live connection on this very channel gives false, while sends through such an endpoint
  // succeed elsewhere in these tests.
  EXPECT_FALSE(channel_->canSendTo(Endpoint(live, std::weak_ptr<NetworkChannel>(channel_))));
  EXPECT_FALSE(channel_->canSendTo(udp));
}

TEST_F(WsChannelTest, ReceivingEndsWhenTheConnectionCloses) {
  channel_->startReceive(connection_);
  ASSERT_TRUE(server_.send(0, "before close"));
  // Confirms that the loop was receiving before the close, so its end is a real change.
  ASSERT_NE(nextMessage(), nullptr);
  ASSERT_TRUE(server_.close(0, 1000, "bye"));
  EXPECT_TRUE(
      waitUntil([&] { return capture->contains("WSChannelClient stop receiving more messages"); }));
  // The packet sent earlier accounts for the one call; the close itself must not reach the
  // factory.
  EXPECT_EQ(factory_->calls.load(), 1);
  // The channel keeps neither the connection nor itself alive once the loop has ended.
  std::weak_ptr<WSChannelClient> watchChannel = channel_;
  // Gives up the test's reference, so a receive loop still holding the channel would keep the weak
  // pointer from expiring.
  channel_.reset();
  EXPECT_TRUE(waitUntil([&] { return watchChannel.expired(); }));
}

}  // namespace
}  // namespace tarvo
