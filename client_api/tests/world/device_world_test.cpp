// The device world against the library's own connection pieces: the base-station handshake,
// then DATA answered by the device directly on loopback, across real NATs after the
// rendezvous, and over the TCP and web-socket relays when UDP is lost. Also what the world's
// knobs make the base station answer and what it records.
#include "world/device_world.h"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_station/fake_base_station.h"
#include "base_station/handshake_client.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/handshake/facadeimpl.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "netns/nat_network.h"
#include "netns/nat_network_fixture.h"
#include "support/loopback_udp.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using testing::HandshakeClientOptions;
using testing::HandshakeClientResult;
using testing::NamespaceIoService;
using testing::NatKind;
using testing::NatNetwork;
using testing::PeerBit;
using testing::ServerCertificate;
using Bytes = std::vector<std::uint8_t>;

// Plain int copies of the two end states, so that one table column or comparison works for both
// the helper's result state and a context's own state().
constexpr int kConnected = FacadeContextConnect::CONNECTED_TO_SP;
constexpr int kError = FacadeContextConnect::ERROR_CP_SP;

// Runs the client side of the handshake to its end and returns how it ended, with the context it
// built. The roots are passed as a pointer into the world, so the world has to stay alive during
// the call. Callers that run several handshakes against one world pass a new clientPart each time.
// The bind address is loopback by default; a client behind a NAT has to pass another one, because
// a socket bound to loopback cannot reach another host.
HandshakeClientResult handshake(DeviceWorld& world, const IpxInfo& own,
                                const UdpEndpoint& baseStation, std::uint32_t clientPart = 1001,
                                const std::string& bindAddress = "127.0.0.1") {
  HandshakeClientOptions options;
  options.baseStation = baseStation;
  options.bindAddress = bindAddress;
  options.certificate = world.clientCertificate();
  options.roots = &world.roots();
  options.clientPart = clientPart;
  options.thisEnd = own;
  // Short retry settings keep the test with a silent base station quick, since that handshake has
  // to run until the client gives up. The limit of 8000 ms bounds the whole run.
  options.initialInterval = 150;
  options.maxRetransmissions = 3;
  options.limit = std::chrono::milliseconds(8000);
  return testing::runHandshake(options);
}

// Sends the request and waits for its answer, using one buffer for both directions. The request is
// copied to the front of a 256-byte buffer, so it must not be longer than that. Afterwards the
// buffer is cut to the reported length: a 7-byte request that is echoed leaves an answer of 7
// bytes, which callers can compare directly with the request.
FramingResult exchange(PacketFraming& framing, const Bytes& request, Bytes& answer) {
  answer.assign(256, 0);
  std::copy(request.begin(), request.end(), answer.begin());
  // Starts at zero so that the answer ends up empty if sendRecv fails without reporting a length.
  unsigned length = 0;
  const FramingResult result =
      framing.sendRecv(answer.data(), static_cast<unsigned>(answer.size()),
                       static_cast<unsigned>(request.size()), &length, 3000, 200);
  answer.resize(length);
  return result;
}

class DeviceWorldTest : public FramingTest {
 protected:
  // Applies to the loopback tests only. The NAT test uses another fixture and sets its own, longer
  // rendezvous time for each kind of NAT.
  void SetUp() override { configure({"rendezvousTimeout=1500"}); }

  // Kept as a void function because the fatal gtest assertions can only be used in one. The
  // world's own error text becomes part of the failure message.
  void startWorld(DeviceWorld& world) {
    std::string error;
    ASSERT_TRUE(world.start(&error)) << error;
  }
};

// ---- what the client learns, and the direct path on loopback

TEST_F(DeviceWorldTest, HandshakeHandsTheClientWhatTheDeviceAndGatewaysServe) {
  DeviceWorldOptions options;
  // Three bits are switched on and noCrypto is left out, so the test can check both that set bits
  // reach the client and that an unset one stays clear.
  options.capabilityBits = {{PeerBit::udp, true}, {PeerBit::clu, true}, {PeerBit::tag, true}};
  DeviceWorld world(options);
  startWorld(world);
  // Opened before the handshake because its port is what the client reports as its own end. The
  // same socket later carries the rendezvous and the DATA, so the device must learn exactly this
  // port.
  std::shared_ptr<udp::socket> socket = openSocket(io());
  const UdpEndpoint mine = ep("127.0.0.1", portOf(*socket));
  // There is no NAT on loopback, so the private and the global end are the same address and port.
  const IpxInfo own(mine, mine, 4);

  const HandshakeClientResult result = handshake(world, own, world.baseStationEndpoints().at(0));
  ASSERT_EQ(result.state, kConnected);
  const FacadeContextCP_SP& context = *result.context;
  // The device's record of the session is compared with the client's context: both sides must hold
  // the same nsi and agree on each other's endpoints.
  const std::vector<DeviceWorld::Session> sessions = world.sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].keys.nsi, context.nsi());
  EXPECT_EQ(sessions[0].keys.clientIpx.globalEndpoint(), mine);
  EXPECT_EQ(context.otherEnd().privateEndpoint(), sessions[0].deviceIpx.privateEndpoint());
  EXPECT_EQ(context.otherEnd().globalEndpoint(), sessions[0].deviceIpx.globalEndpoint());
  EXPECT_EQ(context.gatewayConnectionId(), GatewayConnectionId(options.gatewayId));
  EXPECT_EQ(context.gateway().port(), world.tcpGateway().port());
  // Without this the port comparison above would also pass if both sides held zero.
  EXPECT_NE(world.tcpGateway().port(), 0);
  EXPECT_EQ(context.websocketGatewayUrl(), world.websocketGatewayUrl());
  EXPECT_EQ(context.epEndpoint(), world.stunServer());
  for (int bit : {PeerBit::udp, PeerBit::clu, PeerBit::tag}) {
    SCOPED_TRACE(bit);
    EXPECT_TRUE(context.capability().test(bit));
  }
  EXPECT_FALSE(context.capability().test(PeerBit::noCrypto));

  // DATA over the direct path, after the rendezvous with the device.
  auto crypto = std::make_shared<CryptoHelper>(context);
  // Built from what the handshake delivered: the session's sp value and the device's endpoints. A
  // wrong value in either would show up as a rendezvous that never becomes ready.
  auto transceiver =
      TransceiverUDP::create("(world)", socket, context.nsi().sp, true, own, context.otherEnd());
  // No relay is passed, so becoming ready proves that the direct path works and not that something
  // else stepped in.
  auto framing = PacketFraming::create("(world)", crypto, transceiver, nullptr, nullptr);
  ASSERT_TRUE(waitUntil([&] { return framing->isReady(); }, std::chrono::seconds(10)));
  const Bytes request = {'d', 'a', 't', 'a', 1, 2, 3};
  // The device sends the request back unchanged, which is why the answer is compared with the
  // request itself.
  Bytes answer;
  ASSERT_EQ(exchange(*framing, request, answer), FramingResult::OK);
  EXPECT_EQ(answer, request);
  // The device counts an answer just after it left.
  ASSERT_TRUE(world.waitForAnswered(1, std::chrono::seconds(5)));
  const DeviceWorld::Session after = world.sessions().at(0);
  EXPECT_TRUE(after.rendezvousOk);
  EXPECT_EQ(after.udpRequests, 1);
  // Counts cannot be negative, so a sum of zero means that neither relay carried a request.
  EXPECT_EQ(after.tcpRequests + after.websocketRequests, 0);
  EXPECT_EQ(after.rejected, 0);
  // The framing is closed and released while the world, and with it the device at the other end,
  // is still running.
  framing->framingClose();
  framing.reset();
}

// ---- the relays when UDP to the device is lost

TEST_F(DeviceWorldTest, LostUdpLeavesTheRelays) {
  // One way of losing UDP, with the relays that are left and the one that must carry the request.
  struct Case {
    const char* name;
    bool tcpGatewayUp;
    bool websocketRelay;
    int expectedPath;  // 1 TCP, 2 web socket
  };
  // The first row offers only TCP. The second keeps the TCP candidate but has its gateway down, so
  // the framing has to get past a dead relay to the web socket.
  const Case cases[] = {
      {"TCP relay", true, false, 1},
      {"TCP gateway down: web-socket relay", false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options;
    options.tcpGatewayUp = c.tcpGatewayUp;
    options.offerWebsocketGateway = c.websocketRelay;
    // The clu bit follows the web-socket relay, because the client below tests this bit before it
    // builds a web-socket candidate.
    options.capabilityBits = {{PeerBit::udp, true}, {PeerBit::clu, c.websocketRelay}};
    DeviceWorld world(options);
    startWorld(world);
    // Drops the device's UDP completely but leaves the base station alone: the handshake below
    // still has to connect over UDP.
    ASSERT_TRUE(world.setDeviceUdpLoss(100));
    std::shared_ptr<udp::socket> socket = openSocket(io());
    const UdpEndpoint mine = ep("127.0.0.1", portOf(*socket));
    const IpxInfo own(mine, mine, 4);
    const HandshakeClientResult result = handshake(world, own, world.baseStationEndpoints().at(0));
    ASSERT_EQ(result.state, kConnected);
    const FacadeContextCP_SP& context = *result.context;

    FallbackManager relays("CP", 1);
    TransceiverFB::Candidates candidates;
    const boost::asio::ip::tcp::endpoint gateway(context.gateway().address(),
                                                 context.gateway().port());
    // Created in both cases, even when the gateway is down, because the address is known from the
    // handshake and a dead gateway only shows when connecting.
    candidates.insert(relays.createTcpConnection(makeTcpFallbackContext(
        context.nsi(), context.gatewayConnectionId(), gateway, true, 1, context.crypto())));
    if (c.websocketRelay) {
      ASSERT_TRUE(context.capability().test(PeerBit::clu));
      candidates.insert(relays.createWebsocketConnection(makeWebsocketFallbackContext(
          context.nsi(), context.gatewayConnectionId(), context.websocketGatewayUrl(), 1)));
    }
    // A creator that returned null would leave a null entry in the set. Removing it first makes
    // the size check below fail for a missing candidate: two are expected with the web-socket
    // relay, one without.
    candidates.erase(nullptr);
    ASSERT_EQ(candidates.size(), c.websocketRelay ? 2U : 1U);
    auto crypto = std::make_shared<CryptoHelper>(context);
    auto direct =
        TransceiverUDP::create("(world)", socket, context.nsi().sp, true, own, context.otherEnd());
    auto relay = TransceiverFB::create("(world)", candidates, true);
    // Both the direct path and the relays are handed over, so the framing itself has to choose the
    // one that works. The direct one cannot, as the device's UDP is lost.
    auto framing = PacketFraming::create("(world)", crypto, direct, relay, nullptr);
    ASSERT_TRUE(waitUntil([&] { return framing->isReady(); }, std::chrono::seconds(15)));
    // The last byte is the expected path, 1 or 2, so the two cases send different payloads.
    const Bytes request = {'r', 'e', 'l', 'a', 'y', static_cast<std::uint8_t>(c.expectedPath)};
    Bytes answer;
    ASSERT_EQ(exchange(*framing, request, answer), FramingResult::OK);
    EXPECT_EQ(answer, request);
    // The device counts an answer just after it left.
    ASSERT_TRUE(world.waitForAnswered(1, std::chrono::seconds(5)));
    const DeviceWorld::Session session = world.sessions().at(0);
    EXPECT_FALSE(session.rendezvousOk);
    EXPECT_EQ(session.udpRequests, 0);
    // Exactly one relay counter may move. For expected path 2 the TCP count must be 0 and the
    // web-socket count 1, which also shows that the request was not delivered over both.
    EXPECT_EQ(session.tcpRequests, c.expectedPath == 1 ? 1 : 0);
    EXPECT_EQ(session.websocketRequests, c.expectedPath == 2 ? 1 : 0);
    EXPECT_EQ(session.rejected, 0);
    // The framing and the relay transceiver use connections made by the manager, so they are let
    // go before the manager stops.
    framing->framingClose();
    framing.reset();
    relay.reset();
    relays.stop();
  }
}

// ---- knobs of the base station

TEST_F(DeviceWorldTest, EveryAddressAndPortAnswersAndIsCountedApart) {
  DeviceWorldOptions options;
  // Two addresses with two ports each give four endpoints. The ports are shared by the addresses,
  // so the list of ports has two entries and not four.
  options.addresses = {"127.0.0.1", "127.0.0.2"};
  options.portsPerAddress = 2;
  DeviceWorld world(options);
  startWorld(world);
  const std::vector<UdpEndpoint> endpoints = world.baseStationEndpoints();
  ASSERT_EQ(endpoints.size(), 4U);
  const std::vector<std::uint16_t> ports = world.baseStationPorts();
  ASSERT_EQ(ports.size(), 2U);
  EXPECT_NE(ports[0], ports[1]);
  for (const UdpEndpoint& endpoint : endpoints) {
    EXPECT_TRUE(endpoint.port() == ports[0] || endpoint.port() == ports[1]);
  }
  std::uint32_t clientPart = 2000;
  for (const UdpEndpoint& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    // Port 4000 is only reported to the base station. No DATA follows here, so no socket needs to
    // be open on it.
    const IpxInfo own(ep("127.0.0.1", 4000), ep("127.0.0.1", 4000), 4);
    // The increment comes first, so the four handshakes use client parts 2001 to 2004.
    EXPECT_EQ(handshake(world, own, endpoint, ++clientPart).state, kConnected);
  }
  const DeviceWorld::RequestCounts counts = world.cpReqSp();
  EXPECT_EQ(counts.udp, 4);
  EXPECT_EQ(counts.websocket, 0);
  ASSERT_EQ(counts.perEndpoint.size(), 4U);
  // The total of four would also be right if one endpoint had been asked twice and another not at
  // all; only the count per endpoint rules that out. It also means that no request was repeated.
  for (const auto& [endpoint, count] : counts.perEndpoint) EXPECT_EQ(count, 1);
  EXPECT_EQ(world.cpConnSp().udp, 4);
  EXPECT_EQ(world.sessions().size(), 4U);
  // The first line must list the ports in the order of baseStationPorts(): ports 40001 and 40002
  // would give "controllerUDPPorts=40001,40002".
  const std::vector<std::string> lines = world.configurationLines();
  EXPECT_EQ(lines.at(0),
            "controllerUDPPorts=" + std::to_string(ports[0]) + "," + std::to_string(ports[1]));
}

// One world goes through three modes in turn, and each knob is set back before the next mode. The
// counters are not cleared in between, so the expected numbers depend on this order.
TEST_F(DeviceWorldTest, SilentDuplicateAndNotifyingBaseStations) {
  DeviceWorld world;
  startWorld(world);
  const UdpEndpoint station = world.baseStationEndpoints().at(0);
  const IpxInfo own(ep("127.0.0.1", 4000), ep("127.0.0.1", 4000), 4);
  std::uint32_t clientPart = 3000;

  // Silent: every transmission is recorded, none answered.
  world.setSilent(true);
  HandshakeClientResult silent = handshake(world, own, station, ++clientPart);
  EXPECT_TRUE(silent.gaveUp);
  EXPECT_EQ(silent.state, kError);
  // Retransmissions count too: the base station's record must match the number of datagrams the
  // client says it sent, not the number of handshakes.
  EXPECT_EQ(world.cpReqSp().udp, static_cast<int>(silent.sends.size()));
  EXPECT_EQ(world.baseStation().answered(), 0);
  world.setSilent(false);

  // Each answer twice: the client takes the first and the handshake completes once.
  world.setAnswerCopies(2);
  EXPECT_EQ(handshake(world, own, station, ++clientPart).state, kConnected);
  // Two requests, CP_REQ_SP and CP_CONN_SP, with two copies of each answer make four. The silent
  // handshake before added nothing.
  EXPECT_EQ(world.baseStation().answered(), 4);
  EXPECT_EQ(world.sessions().size(), 1U);
  world.setAnswerCopies(1);

  // Each notification code, in answer to either request.
  for (std::uint32_t code = 0x8000; code <= 0x800D; ++code) {
    // There are 14 codes and two places to send them, so 28 handshakes are refused here, each with
    // its own client part.
    for (bool onConnect : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (onConnect ? " on CP_CONN_SP" : " on CP_REQ_SP"));
      // The two knobs are set in every turn, one to the code and the other to no value, so a
      // setting from the turn before cannot refuse the wrong request. With onConnect set, the
      // first round is answered normally and the refusal comes in the second.
      world.notifyOnRequire(onConnect ? std::nullopt : std::optional<std::uint32_t>(code));
      world.notifyOnConnect(onConnect ? std::optional<std::uint32_t>(code) : std::nullopt);
      const HandshakeClientResult result = handshake(world, own, station, ++clientPart);
      EXPECT_EQ(result.state, kError);
      EXPECT_EQ(result.context->notifyCode(), code);
    }
  }
  // No session was handed to the device for a refused connect.
  EXPECT_EQ(world.sessions().size(), 1U);
}

TEST_F(DeviceWorldTest, CertificateKnobs) {
  // nameMatches and trusted describe the world's certificate on its own; state is how a handshake
  // with that world ends.
  struct Case {
    ServerCertificate certificate;
    const char* name;
    bool nameMatches;
    bool trusted;
    int state;
  };
  // In the last row the world still holds a certificate with the right name and a valid chain, yet
  // the handshake fails, because the knob concerns what the client is given.
  const Case cases[] = {
      {ServerCertificate::trusted, "trusted", true, true, kConnected},
      {ServerCertificate::wrongName, "wrong name", false, true, kConnected},
      {ServerCertificate::untrusted, "untrusted", true, false, kError},
      {ServerCertificate::none, "no certificate", true, true, kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options;
    options.certificate = c.certificate;
    // The relays and the web-socket front play no part in this test, so the worlds are started
    // without them.
    options.offerTcpGateway = false;
    options.offerWebsocketGateway = false;
    options.websocketFront = false;
    DeviceWorld world(options);
    startWorld(world);
    EXPECT_EQ(world.spId(), "127.0.0.1");
    // The name is compared with the base station's id, which is its address here. Only the
    // wrong-name row expects a difference.
    EXPECT_EQ(world.baseStationCertificate()->commonName() == world.spId(), c.nameMatches);
    EXPECT_EQ(world.roots().verify(world.baseStationCertificate()), c.trusted);
    // The handshake helper checks the chain only: a wrong name gets through it.
    const IpxInfo own(ep("127.0.0.1", 4000), ep("127.0.0.1", 4000), 4);
    EXPECT_EQ(handshake(world, own, world.baseStationEndpoints().at(0)).state, c.state);
  }
}

// Blocking use of one web-socket client connection.
class WebsocketLine {
 public:
  // Connects and waits up to 10 seconds. A manager that does not start, a connection that is not
  // created, an error or a time-out all leave open_ false, so callers check open() before they
  // send or receive.
  explicit WebsocketLine(const std::string& url)
      : manager_(std::make_shared<WebsocketClientManager>()) {
    if (!manager_->start()) return;
    connection_ = manager_->createConnection(url);
    if (!connection_) return;
    std::promise<boost::system::error_code> connected;
    connection_->asyncConnect(
        [&connected](const boost::system::error_code& error) { connected.set_value(error); });
    std::future<boost::system::error_code> result = connected.get_future();
    // The order matters: get() would block on a result that is not there yet, so it is called only
    // once the wait has reported ready.
    open_ = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && !result.get();
  }
  // The connection is closed before the manager that made it is stopped. It can be null if the
  // constructor returned early.
  ~WebsocketLine() {
    if (connection_) connection_->close();
    manager_->stop();
  }
  bool open() const { return open_; }
  // Does not wait for the sending to finish and ignores its result. A lost message shows when
  // receive() returns null.
  void send(const FacadeImpl& request) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(request.encodedBytes(bytes, size));
    connection_->asyncSendPacket(bytes, size, [](const boost::system::error_code&) {});
  }
  // The next message as a packet from the base station's web-socket endpoint; null on time-out.
  std::shared_ptr<Packet> receive() {
    // The buffer and the promise are shared with the callback, which may run after this function
    // has timed out and returned. As locals they would be gone by then.
    auto buffer = std::make_shared<Bytes>(65536);
    auto received = std::make_shared<std::promise<std::size_t>>();
    connection_->asyncRecvPacket(
        buffer->data(), buffer->size(),
        [buffer, received](const boost::system::error_code& error, std::size_t size) {
          // An error is passed on as size 0. The caller below turns that into null, so an error
          // and an empty message look the same as a time-out.
          received->set_value(error ? 0 : size);
        });
    std::future<std::size_t> size = received->get_future();
    if (size.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
    const std::size_t n = size.get();
    if (n == 0) return nullptr;
    // A packet needs a sender endpoint, and a web-socket message brings none. This fixed loopback
    // address stands in and is not the server's real one.
    return std::make_shared<Packet>(buffer->data(), n, Endpoint(ep("127.0.0.254", 1)));
  }

 private:
  std::shared_ptr<WebsocketClientManager> manager_;
  std::shared_ptr<WebsocketClientConnection> connection_;
  bool open_ = false;
};

// Steps through the handshake by hand instead of using the helper, because the first request has
// to go out over UDP and web socket together while the second goes over the web socket alone.
TEST_F(DeviceWorldTest, WebsocketFrontAnswersBothRoundsBesideTheUdpAnswer) {
  DeviceWorld world;
  startWorld(world);
  ASSERT_FALSE(world.handshakeUrl().empty());
  EXPECT_EQ(world.handshakeUrl(),
            "ws://127.0.0.1:" + std::to_string(world.handshakePort()) + "/handshake");
  WebsocketLine line(world.handshakeUrl());
  ASSERT_TRUE(line.open());
  LoopbackUdpPeer udpLine("127.0.0.1");
  ASSERT_TRUE(udpLine.ok());

  auto context = std::make_shared<FacadeContextCP_SP>(4001, 2);
  context->crypto()->initCodes(false);
  context->crypto()->setLocalCertificate(world.clientCertificate());
  context->setThisEnd(IpxInfo(ep("127.0.0.1", 4000), ep("127.0.0.1", 4000), 4));
  std::shared_ptr<FacadeImpl> request = context->createRequest(1, "device@example.com");
  ASSERT_TRUE(request);
  // The same CP_REQ_SP over both ways, as the connect automaton sends it.
  line.send(*request);
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(request->encodedBytes(bytes, size));
  // Sends the very bytes that went over the web socket, so the base station sees one request
  // arriving by two ways.
  ASSERT_TRUE(udpLine.sendTo(world.baseStationEndpoints().at(0), Bytes(bytes, bytes + size)));

  // The web-socket answer is taken first on purpose. The UDP answer stays in its socket until the
  // context has moved on to the second round.
  std::shared_ptr<Packet> viaWebsocket = line.receive();
  ASSERT_TRUE(viaWebsocket);
  std::shared_ptr<FacadeImpl> response = context->analyse(viaWebsocket);
  ASSERT_TRUE(response);
  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> cert =
      response->getPacket()->findPayload(PayloadType::CERT, 0, enclosing);
  ASSERT_TRUE(cert && cert->certificate());
  // The chain is checked before the certificate is given to the crypto part as the remote one. The
  // connect request is built only after that.
  ASSERT_TRUE(world.roots().verify(cert->certificate()));
  context->crypto()->setRemoteCertificate(cert->certificate());
  std::shared_ptr<FacadeImpl> connect = context->factorySender(response);
  ASSERT_TRUE(connect);
  // Read only now, after factorySender has built the connect request, so that it reaches the
  // context as a late duplicate.
  auto datagram = udpLine.receive(std::chrono::seconds(10));
  ASSERT_TRUE(datagram);
  // The copy over UDP comes when the first round is over: refused.
  EXPECT_FALSE(context->analyse(std::make_shared<Packet>(
      datagram->bytes.data(), datagram->bytes.size(), Endpoint(datagram->from))));
  // Taken after both answers have arrived, so both copies of the request have reached the base
  // station.
  const DeviceWorld::RequestCounts first = world.cpReqSp();
  EXPECT_EQ(first.websocket, 1);
  EXPECT_EQ(first.udp, 1);

  // Goes over the web socket only, which is why the UDP count for CP_CONN_SP stays at zero below.
  line.send(*connect);
  std::shared_ptr<Packet> connected = line.receive();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(context->analyse(connected));
  EXPECT_EQ(context->state(), kConnected);
  EXPECT_EQ(world.cpConnSp().websocket, 1);
  EXPECT_EQ(world.cpConnSp().udp, 0);
  // The doubled first request must not lead to a second session.
  ASSERT_EQ(world.sessions().size(), 1U);
  EXPECT_EQ(world.sessions()[0].keys.nsi, context->nsi());
}

// ---- across real NATs

class DeviceWorldNat : public testing::NatNetworkTest {
 protected:
  // The network fixture is taken down first; the shared io service is shut down after it, so the
  // next test does not inherit it.
  void TearDown() override {
    NatNetworkTest::TearDown();
    TarvoIoService::shutdownSingleton();
  }
};

TEST_F(DeviceWorldNat, DirectPathAfterTheRendezvousBehindEachNatKind) {
  // flagsA goes into the client's own IpxInfo and tells the other side how the client's NAT
  // behaves. rendezvousMs is also the base for the longer waits in the test.
  struct Case {
    const char* name;
    NatKind natA;
    std::uint8_t flagsA;
    int rendezvousMs;
  };
  // Against the port-changing NAT the rendezvous needs brute force and a few seconds.
  const Case cases[] = {
      {"endpoint-independent", NatKind::EndpointIndependent, 4, 5000},
      {"port-changing", NatKind::PortChanging, 7, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop and is in place before the world and the framing are created.
    TestConfiguration configuration({"rendezvousTimeout=" + std::to_string(c.rendezvousMs)});
    bringUp(c.natA, NatKind::EndpointIndependent, 0);
    {
      // The inner block makes the world and host A's io service go away before the network under
      // them is taken down.
      DeviceWorldOptions options;
      options.network = network_.get();
      DeviceWorld world(options);
      std::string error;
      ASSERT_TRUE(world.start(&error)) << error;
      EXPECT_EQ(world.stunServer(), UdpEndpoint(NatNetwork::serverAddress1(), 3478));
      NamespaceIoService hostA(network_->hostA(), 2);
      ASSERT_TRUE(hostA.ok(&error)) << error;
      // On Linux a socket belongs to the network namespace of the thread that creates it. It is
      // therefore opened through hostA.call; opened here it would bypass the NAT.
      std::shared_ptr<udp::socket> socket = hostA.call([&] { return openSocket(hostA.io()); });
      const std::uint16_t port = portOf(*socket);
      // The private end is the host's address, the global end the NAT's public address with the
      // same port number. Behind the port-changing NAT the port seen outside can differ, and the
      // rendezvous has to find it.
      const IpxInfo own(UdpEndpoint(NatNetwork::hostAAddress(), port),
                        UdpEndpoint(NatNetwork::natAPublic(), port), c.flagsA);
      // Runs inside host A's namespace and binds to all addresses, since the base station is
      // reached through the NAT and not over loopback.
      const HandshakeClientResult result = hostA.call([&] {
        return handshake(world, own, world.baseStationEndpoints().at(0), 1001, "0.0.0.0");
      });
      ASSERT_EQ(result.state, kConnected);
      const FacadeContextCP_SP& context = *result.context;
      // The client must be told the public side of the device's NAT, not the device's address
      // behind it.
      EXPECT_EQ(context.otherEnd().globalEndpoint().address(), NatNetwork::natBPublic());
      auto crypto = std::make_shared<CryptoHelper>(context);
      auto transceiver = hostA.call([&] {
        return TransceiverUDP::create("(world)", socket, context.nsi().sp, true, own,
                                      context.otherEnd());
      });
      // Each outer wait is longer than the one inside it. For the port-changing NAT the rendezvous
      // may take 30000 ms, the framing gets 35000 and the test waits 40000, so a slow rendezvous
      // is not cut off from outside.
      auto framing = PacketFraming::create("(world)", crypto, transceiver, nullptr, nullptr,
                                           c.rendezvousMs + 5000);
      ASSERT_TRUE(waitUntil([&] { return framing->isReady(); },
                            std::chrono::milliseconds(c.rendezvousMs + 10000)));
      const Bytes request = {'n', 'a', 't', static_cast<std::uint8_t>(c.flagsA)};
      Bytes answer;
      EXPECT_EQ(exchange(*framing, request, answer), FramingResult::OK);
      EXPECT_EQ(answer, request);
      // The device counts an answer just after it left.
      ASSERT_TRUE(world.waitForAnswered(1, std::chrono::seconds(5)));
      const DeviceWorld::Session session = world.sessions().at(0);
      EXPECT_TRUE(session.rendezvousOk);
      EXPECT_EQ(session.udpRequests, 1);
      // Released from the top down, framing, transceiver, then socket, while host A's io service
      // is still there to serve them.
      framing->framingClose();
      framing.reset();
      transceiver.reset();
      socket.reset();
    }
    // Each turn takes its network down, so the next one can bring up a fresh pair of NATs.
    network_->down();
  }
}

}  // namespace
}  // namespace tarvo::test
