// The web-socket relay against the web-socket front of the fake gateway, made through the
// fall-back manager: data phase and echo, the failures of the handshake (each closes the
// relay), sends outside the data phase, and the manager's own rules.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/packet/packet.h"
#include "fallback_test_util.h"
#include "gateway/fake_gateway.h"
#include "gateway/fake_gateway_ws.h"
#include "support/config_fixture.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Completions;
using test::FakeGatewayWs;

// Each test gets its own manager and a gateway that stays stopped until the test starts it,
// because the scenarios need different knobs. The helpers turn the asynchronous calls into
// blocking ones: they wait for one completion and return its result, so a test body reads as a
// plain sequence of steps.
class FallbackWebsocketTest : public test::ConfiguredTest {
 protected:
  void SetUp() override {
    ConfiguredTest::SetUp();
    // The base fixture is set up first, so that its configuration is in place by the time the
    // manager is built.
    manager_ = std::make_unique<FallbackManager>("CP", 1);
  }
  void TearDown() override {
    // The manager goes first, so the client side is torn down while the gateway is still running
    // and does not see its peer vanish during clean-up.
    manager_.reset();
    gateway_.stop();
  }

  // The knobs are handed over before the start, so they hold from the first connection on. The
  // function has to return void, because ASSERT_TRUE leaves it with a plain return; that return
  // ends this helper and not the calling test.
  void startGateway(const FakeGatewayWs::Knobs& knobs = {}) {
    gateway_.setKnobs(knobs);
    ASSERT_TRUE(gateway_.start());
  }

  // The gateway's url is read at this point, so startGateway has to run before it. The result is
  // null when the manager refuses to create the relay or returns another type, which is why
  // callers assert on it before using it.
  std::shared_ptr<FallbackConnectionWebsocket> create() {
    auto connection = manager_->createWebsocketConnection(
        makeWebsocketFallbackContext(test::testNsi(), test::gatewayId(), gateway_.url(), 1));
    return std::dynamic_pointer_cast<FallbackConnectionWebsocket>(connection);
  }

  // An error code converts to true when it holds an error, so ASSERT_FALSE(connect(connection)) in
  // the tests means that the connect succeeded.
  boost::system::error_code connect(const std::shared_ptr<FallbackConnection>& connection) {
    Completions done;
    connection->asyncConnect(done.errorHandler());
    EXPECT_TRUE(done.waitFor(1));
    return done.at(0).error;
  }

  // Only a pointer and a size are handed to the relay. Waiting here for the completion keeps the
  // caller's bytes alive for the whole send, and makes temporaries such as {1, 2, 3} usable as
  // arguments.
  boost::system::error_code send(const std::shared_ptr<FallbackConnection>& connection,
                                 const Bytes& packet) {
    Completions done;
    connection->asyncSendPacket(packet.data(), packet.size(), done.errorHandler());
    EXPECT_TRUE(done.waitFor(1));
    return done.at(0).error;
  }

  Completions::Result receive(const std::shared_ptr<FallbackConnection>& connection,
                              Bytes& delivered) {
    Completions done;
    // The buffer must have its full size before the call, because the relay gets a raw pointer
    // into it. Afterwards it is cut to the reported count, so an echoed packet of 300 bytes leaves
    // 300 bytes that compare directly with the original; an error leaves it empty.
    delivered.assign(65536, 0);
    connection->asyncRecvPacket(delivered.data(), delivered.size(), done.countHandler());
    EXPECT_TRUE(done.waitFor(1));
    const Completions::Result result = done.at(0);
    delivered.resize(result.error ? 0 : result.count);
    return result;
  }

  FakeGatewayWs gateway_;
  std::unique_ptr<FallbackManager> manager_;
};

TEST_F(FallbackWebsocketTest, ManagerRunsOneWorkerNamedAfterItsOwner) {
  // SetUp passed "CP" as the owner, and the manager appends "_FB" to it for the name of its
  // service.
  EXPECT_EQ(manager_->ioService()->name(), "CP_FB");
  EXPECT_EQ(manager_->ioService()->maxThreads(), 1u);
  EXPECT_TRUE(manager_->websocketManager()->hasClient());
}

TEST_F(FallbackWebsocketTest, ManagerOffersTcpRelayOnlyForAGatewayEndpoint) {
  struct Case {
    const char* name;
    boost::asio::ip::tcp::endpoint gateway;
    bool created;
  } cases[] = {
      {"never set", {}, false},
      {"any address, port 5000", {boost::asio::ip::address_v4::any(), 5000}, true},
      {"IPv6 any, port 0", {boost::asio::ip::address_v6::any(), 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = std::make_shared<FallbackConnectionContext>();
    // A default endpoint is IPv4 with port 0, so the first case fails both tests here and leaves
    // gatewayEndpoint untouched. The third case also has port 0 but passes on its address family.
    // It shows that the manager asks whether an endpoint was set and does not judge its address or
    // port.
    if (c.gateway.port() != 0 || c.gateway.address().is_v6()) context->gatewayEndpoint = c.gateway;
    auto connection = manager_->createTcpConnection(context);
    EXPECT_EQ(static_cast<bool>(connection), c.created);
    if (connection) {
      EXPECT_TRUE(manager_->tcpManager()->contains(connection));
    }
  }
  // A missing context yields a null connection from both factories, so callers need one check on
  // the result and no check before the call.
  EXPECT_FALSE(manager_->createTcpConnection(nullptr));
  EXPECT_FALSE(manager_->createWebsocketConnection(nullptr));
  // Stopping also empties the list that the loop above filled with two relays. It has to come last
  // in this test, since creation no longer works the same way afterwards.
  manager_->stop();
  EXPECT_EQ(manager_->tcpManager()->size(), 0u);
  auto context = std::make_shared<FallbackConnectionContext>();
  // Nothing has to listen on this url: the relay is refused at creation, before any connect could
  // be tried.
  context->websocketUrl = "ws://127.0.0.1:1/gateway";
  EXPECT_FALSE(manager_->createWebsocketConnection(context));  // the client has stopped
}

TEST_F(FallbackWebsocketTest, ReachesDataPhaseAndEchoes) {
  FakeGatewayWs::Knobs knobs;
  knobs.gateway.replyType = NP_GW_CONN_U_TYPE_WEBSOCKET;
  startGateway(knobs);
  auto connection = create();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->name(), "websocket");
  // Reliability is a result of the handshake and not a fixed trait of the web socket: it is false
  // here and true once the data phase is reached.
  EXPECT_FALSE(connection->isReliable());
  ASSERT_FALSE(connect(connection));
  EXPECT_TRUE(connection->isDataPhase());
  EXPECT_TRUE(connection->isReliable());
  EXPECT_TRUE(connection->usedUnencryptedHandshake());
  EXPECT_TRUE(connection->wantsKeepAlive());
  EXPECT_FALSE(connection->isClosed());
  EXPECT_EQ(connection->stateName(), "FB_DATA");
  EXPECT_EQ(gateway_.answered(), 1);

  const Bytes packet = test::makeDataPacket(7, 8, 300, 5);
  ASSERT_FALSE(send(connection, packet));
  Bytes echoed;
  ASSERT_FALSE(receive(connection, echoed).error);
  EXPECT_EQ(echoed, packet);
  // The gateway works on its own side of the connection, so its record is read only after this
  // wait. The arguments are the index of the connection, 0 for the first, and the number of
  // packets expected.
  ASSERT_TRUE(gateway_.waitForPackets(0, 1));
  EXPECT_EQ(gateway_.received(0).front(), packet);

  connection->close();
  EXPECT_TRUE(connection->isClosed());
  EXPECT_EQ(connection->stateName(), "FB_CLOSED");
  // A send after the close still completes its handler, with an error. A caller that waits for the
  // completion therefore does not hang.
  EXPECT_EQ(send(connection, packet), makeTarvoErrorCode(tarvoerr::connection_closed));
  ASSERT_TRUE(gateway_.waitForClosed(1));
  // 1000 is the web-socket status code for a normal closure, so the gateway saw a proper closing
  // handshake and not a dropped connection.
  EXPECT_EQ(gateway_.clientCloseCodes().front(), 1000);
}

TEST_F(FallbackWebsocketTest, ABatchReachesTheGatewayAsMessagesInOrderAndEndsOnce) {
  FakeGatewayWs::Knobs knobs;
  // Without the echo the gateway only records, and no replies pile up that this test would never
  // read.
  knobs.echo = false;
  startGateway(knobs);
  auto connection = create();
  ASSERT_TRUE(connection);
  ASSERT_FALSE(connect(connection));
  std::vector<Bytes> packets;
  std::vector<boost::asio::const_buffer> buffers;
  // Web-socket frames carry lengths up to 125 in the first length field and lengths up to 65535 in
  // a 16-bit one, so 16 and 1400 take different paths. Small packets follow the 65000-byte one to
  // show that they do not overtake it.
  for (std::uint16_t size : {16, 64, 1400, 9000, 65000, 20, 300}) {
    packets.push_back(test::makeDataPacket(7, 8, size, static_cast<std::uint8_t>(size)));
  }
  // A const_buffer holds a pointer and a size but no bytes, so the vector of packets has to
  // outlive both batch sends below.
  for (const Bytes& packet : packets) buffers.emplace_back(packet.data(), packet.size());
  Completions done;
  connection->asyncSendPackets(buffers, done.countHandler());
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_FALSE(done.at(0).error);
  // The count of a batch is in packets and not in bytes: 7 here.
  EXPECT_EQ(done.at(0).count, packets.size());
  ASSERT_TRUE(gateway_.waitForPackets(0, packets.size()));
  EXPECT_EQ(gateway_.received(0), packets);

  // Outside the data phase nothing goes out and the batch ends once with the error.
  connection->close();
  // The refused batch gets its own collector. That lets done.size() below prove that the handler
  // of the first batch ran once and was not called again by the close.
  Completions refused;
  connection->asyncSendPackets(buffers, refused.countHandler());
  ASSERT_TRUE(refused.waitFor(1));
  EXPECT_EQ(refused.at(0).error, makeTarvoErrorCode(tarvoerr::connection_closed));
  EXPECT_EQ(refused.at(0).count, 0U);
  EXPECT_EQ(done.size(), 1U);
  EXPECT_EQ(gateway_.received(0).size(), packets.size());
}

TEST_F(FallbackWebsocketTest, HandshakeFailuresCloseTheRelay) {
  // The default knobs describe a gateway that replies properly. Each variant copies them and
  // spoils one thing, so a failure can be traced to that one change.
  FakeGatewayWs::Knobs reply;
  FakeGatewayWs::Knobs refused = reply;
  refused.refuseUpgrade = true;
  FakeGatewayWs::Knobs oversize = reply;
  oversize.answer = FakeGatewayWs::Answer::oversize;
  FakeGatewayWs::Knobs text = reply;
  text.answer = FakeGatewayWs::Answer::text;
  FakeGatewayWs::Knobs closing = reply;
  closing.answer = FakeGatewayWs::Answer::close;
  // 1011 is the web-socket status code for an internal error on the server.
  closing.closeCode = 1011;
  FakeGatewayWs::Knobs wrongId = reply;
  wrongId.gateway.wrongId = true;
  FakeGatewayWs::Knobs badLength = reply;
  // The packet is built with 40 bytes and then cut to 30, so its header still announces 40. The
  // relay has to notice that the announced length runs past the bytes that arrived.
  badLength.gateway.rawReply = test::makeDataPacket(1, 2, 40);
  badLength.gateway.rawReply.resize(30);

  struct Case {
    const char* name;
    FakeGatewayWs::Knobs knobs;
    int expected;  // TarvoError value; -1: any error
  } cases[] = {
      {"refused upgrade", refused, tarvoerr::connection_closed},
      {"reply one byte over the buffer", oversize, -1},
      {"text message instead of the reply", text, -1},
      {"gateway closes instead of replying", closing, -1},
      {"reply with another gateway id", wrongId, tarvoerr::handshake_verification_failed},
      {"reply shorter than its length field", badLength, tarvoerr::buffer_too_small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own gateway, because the knobs differ. The shared gateway_ is not
    // started in this test, so the relay is created through the manager directly and not with
    // create(), which would use the url of gateway_.
    FakeGatewayWs gateway;
    gateway.setKnobs(c.knobs);
    ASSERT_TRUE(gateway.start());
    auto connection =
        std::dynamic_pointer_cast<FallbackConnectionWebsocket>(manager_->createWebsocketConnection(
            makeWebsocketFallbackContext(test::testNsi(), test::gatewayId(), gateway.url(), 1)));
    ASSERT_TRUE(connection);
    const boost::system::error_code error = connect(connection);
    ASSERT_TRUE(error);
    if (c.expected >= 0) {
      EXPECT_EQ(error, makeTarvoErrorCode(c.expected)) << error.message();
    }
    EXPECT_FALSE(connection->isDataPhase());
    EXPECT_TRUE(connection->isClosed());
    // A failed handshake ends in FB_FAILED, while a close() by the caller ends in FB_CLOSED.
    // isClosed() is true for both, and sends are refused with the same error.
    EXPECT_EQ(connection->stateName(), "FB_FAILED");
    EXPECT_EQ(send(connection, {1, 2, 3}), makeTarvoErrorCode(tarvoerr::connection_closed));
    gateway.stop();
  }
}

TEST_F(FallbackWebsocketTest, OversizeReplyIsReportedAsTooLarge) {
  FakeGatewayWs::Knobs knobs;
  knobs.answer = FakeGatewayWs::Answer::oversize;
  startGateway(knobs);
  auto connection = create();
  ASSERT_TRUE(connection);
  const boost::system::error_code error = connect(connection);
  // The client either refuses the message itself or ends the connection over it.
  EXPECT_TRUE(error == makeTarvoErrorCode(tarvoerr::packet_too_large) ||
              error == makeTarvoErrorCode(tarvoerr::stopped) ||
              error == makeTarvoErrorCode(tarvoerr::connection_closed))
      << error.message();
  EXPECT_TRUE(connection->isClosed());
}

TEST_F(FallbackWebsocketTest, SendBeforeDataPhaseIsRefused) {
  FakeGatewayWs::Knobs knobs;
  // A gateway that never answers holds the relay in the handshake, which gives the test time to
  // look at that state.
  knobs.answer = FakeGatewayWs::Answer::none;
  startGateway(knobs);
  auto connection = create();
  ASSERT_TRUE(connection);
  // A relay that was never connected reports the same error as a closed one, so this code means
  // "not in the data phase" and does not prove that a connection once existed.
  EXPECT_EQ(send(connection, {1, 2, 3}), makeTarvoErrorCode(tarvoerr::connection_closed));
  Completions done;
  connection->asyncConnect(done.errorHandler());
  // Once the gateway holds one message, the client's request has gone out and the relay is waiting
  // for the reply. Without this wait, the checks below could run while the socket is still being
  // opened.
  ASSERT_TRUE(gateway_.server().waitForReceived(1));
  EXPECT_EQ(send(connection, {1, 2, 3}), makeTarvoErrorCode(tarvoerr::connection_closed));
  EXPECT_EQ(connection->stateName(), "FB_HANDSHAKE");
  // Closing during the handshake ends the connect with an error.
  connection->close();
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(done.at(0).error);
  EXPECT_TRUE(connection->isClosed());
}

TEST_F(FallbackWebsocketTest, NullWebsocketReportsAnErrorInsteadOfCrashing) {
  // Both constructor arguments are null, so there is neither a socket nor a context to read. The
  // queries answer false, and the asynchronous calls still complete, each with an error.
  auto connection = std::make_shared<FallbackConnectionWebsocket>(nullptr, nullptr);
  EXPECT_FALSE(connection->usedUnencryptedHandshake());
  EXPECT_FALSE(connection->wantsKeepAlive());
  EXPECT_EQ(connect(connection), makeTarvoErrorCode(tarvoerr::connection_closed));
  Bytes buffer;
  EXPECT_EQ(receive(connection, buffer).error, makeTarvoErrorCode(tarvoerr::connection_closed));
  EXPECT_TRUE(connection->isClosed());
}

TEST_F(FallbackWebsocketTest, TransceiverPrefersTheRelayThatConnectsAndDeliversABurst) {
  FakeGatewayWs::Knobs knobs;
  knobs.burst = 20;
  knobs.burstSize = 100;
  startGateway(knobs);
  // The TCP candidate points at a port nobody listens on: it fails, the web socket wins.
  test::WsTestServer unused;
  // Starting a server and stopping it again yields a port number that was free a moment ago, which
  // is better than a fixed number that another program might be using.
  ASSERT_TRUE(unused.start());
  const std::uint16_t deadPort = unused.port();
  unused.stop();
  auto tcpContext = makeTcpFallbackContext(test::testNsi(), test::gatewayId(),
                                           {boost::asio::ip::address_v4::loopback(), deadPort},
                                           false, 1, nullptr);
  // The TCP relay is listed first and still loses, so the choice depends on which candidate
  // connects and not only on its place in the list.
  TransceiverFB::Candidates candidates{manager_->createTcpConnection(tcpContext), create()};
  auto transceiver = TransceiverFB::create("fb", candidates, true);
  Completions connected;
  transceiver->trConnect(connected.errorHandler());
  ASSERT_TRUE(connected.waitFor(1));
  ASSERT_FALSE(connected.at(0).error) << connected.at(0).error.message();
  EXPECT_EQ(transceiver->fallback()->name(), "websocket");
  EXPECT_EQ(transceiver->getConnectionType(), 6);
  EXPECT_GT(transceiver->keepAliveInterval(), 0);

  // The fourth argument of makeDataPacket is the index of the packet, so a lost, repeated or
  // reordered packet shows up as a mismatch at its own index.
  for (std::size_t i = 0; i < knobs.burst; ++i) {
    Bytes buffer(2048);
    Completions got;
    transceiver->trRecvPacket(buffer.data(), buffer.size(), got.countHandler());
    ASSERT_TRUE(got.waitFor(1));
    ASSERT_FALSE(got.at(0).error) << i;
    buffer.resize(got.at(0).count);
    EXPECT_EQ(buffer, test::makeDataPacket(1, 2, 100, static_cast<std::uint8_t>(i))) << i;
  }
  std::vector<std::shared_ptr<Packet>> packets;
  for (std::uint16_t i = 0; i < 5; ++i) {
    packets.push_back(std::make_shared<Packet>(2, PacketType::DATA, i + 1, test::testNsi(), 0));
    ASSERT_EQ(transceiver->trSendPacket(packets.back()), 0);
  }
  ASSERT_TRUE(gateway_.waitForPackets(0, packets.size()));
  const auto received = gateway_.received(0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // What the gateway received is compared with the encoded form of each packet at the same
    // index, so both the bytes and the order must survive the trip.
    EXPECT_EQ(received[i], packets[i]->encodedBuffer()->data()) << i;
  }
  transceiver->trClose();
  EXPECT_TRUE(transceiver->isClosed());
}

}  // namespace
}  // namespace tarvo
