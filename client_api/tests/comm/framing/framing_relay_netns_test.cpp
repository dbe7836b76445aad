// Framings made from a connect's data, across real NAT routers in network namespaces: the client
// on host A behind its NAT, the device's UDP socket on NAT B's public address, the relay
// gateways (TCP and web socket) on the public router, each playing the device behind it.
// UDP to the device is dropped by an nftables rule on the public router where a case says so.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/clientpeer_connect_data.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/framing.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/packetframing_test_util.h"
#include "comm/framing/rendezvous.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/payloadcapability.h"
#include "device/data_phase.h"
#include "device/fake_device.h"
#include "gateway/fake_gateway.h"
#include "gateway/fake_gateway_ws.h"
#include "netns/nat_network.h"
#include "netns/nat_network_fixture.h"
#include "support/config_fixture.h"
#include "support/wait.h"
#include "util/stun/ipx_info.h"
#include "util/tarvo_io_service.h"

namespace tarvo::test {
namespace {

using testing::DataPhase;
using testing::FakeDevice;
using testing::NamespaceIoService;
using testing::NatNetwork;

GatewayConnectionId relayId() { return GatewayConnectionId(std::vector<std::uint8_t>(20, 0x5C)); }

PeerCapability taggedDevice() {
  PeerCapability capability;
  capability.set(0, true);  // Dir
  capability.set(1, true);  // Fb
  capability.set(5, true);  // Tag
  return capability;
}

FramingResult exchange(Framing& framing, const Bytes& request, Bytes& answer) {
  answer.assign(256, 0);
  std::copy(request.begin(), request.end(), answer.begin());
  unsigned length = 0;
  const FramingResult result =
      framing.sendRecv(answer.data(), static_cast<unsigned>(answer.size()),
                       static_cast<unsigned>(request.size()), &length, 3000, 300);
  answer.resize(length);
  return result;
}

std::size_t countOf(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

class FramingRelayNetnsTest : public testing::NatNetworkTest {
 protected:
  void SetUp() override {
    testing::NatNetworkTest::SetUp();
    if (IsSkipped()) return;
    bringUp(testing::NatKind::EndpointIndependent, testing::NatKind::None, 0);
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"rendezvousTimeout=800"});
    const std::string hostB = network_->hostB();
    hostA_ = std::make_unique<NamespaceIoService>(network_->hostA(), 1);
    routerB_ = std::make_unique<NamespaceIoService>(hostB.substr(0, hostB.size() - 3) + "-nb", 1);
    public_ = std::make_unique<NamespaceIoService>(network_->publicSide(), 1);
    ASSERT_TRUE(hostA_->ok() && routerB_->ok() && public_->ok());

    udpPhase_.attach(device_);
    // The device's side of the rendezvous: a sequence-0 packet is answered with sequence 1,
    // which concludes the client's side.
    device_.addHandler({0, 0, 0, 0, 0, 0, 0, 7}, [](FakeDevice& device, const Bytes& datagram,
                                                    const UdpEndpoint& sender) {
      std::shared_ptr<Packet> packet = Packet::fromBuffer(datagram.data(), datagram.size());
      if (!packet || packet->sequence() != 0) return;
      const UdpEndpoint mine(NatNetwork::natBPublic(), device.port());
      device.sendTo(sender, encode(makeRendezvousPacket(framingNsi().sp, 1, sender, mine)));
    });
    ASSERT_TRUE(routerB_->call([&] { return device_.start(); })) << device_.lastError();
    // The gateways play the device: what reaches them goes to a data phase of its own.
    tcpGateway_.setDataCallback([this](FakeGateway::Leg& leg, const Bytes& packet) {
      relayPhase_.handle(packet, {}, [&leg](const UdpEndpoint&, const Bytes& datagram) {
        return leg.write(datagram);
      });
    });
    wsGateway_.setDataCallback([this](int, const Bytes& packet, const FakeGatewayWs::Reply& send) {
      relayPhase_.handle(packet, {}, [&send](const UdpEndpoint&, const Bytes& datagram) {
        return send(datagram);
      });
    });
    const std::string gatewayAddress = NatNetwork::serverAddress1().to_string();
    ASSERT_TRUE(public_->call([&] { return tcpGateway_.start(gatewayAddress); }));
    ASSERT_TRUE(public_->call([&] { return wsGateway_.start(gatewayAddress); }));

    // Every client-side thread and socket lives on host A: the shared IO service and the
    // relay manager's threads are started from there.
    hostA_->call([&] {
      TarvoIoService::getIoService();
      manager_ = std::make_unique<FallbackManager>("CP", 1);
      return true;
    });
  }

  void TearDown() override {
    if (framing_) framing_->framingClose();
    framing_.reset();
    manager_.reset();
    wsGateway_.stop();
    tcpGateway_.stop();
    device_.stop();
    TarvoIoService::shutdownSingleton();
    public_.reset();
    routerB_.reset();
    hostA_.reset();
    testing::NatNetworkTest::TearDown();
  }

  UdpEndpoint deviceEndpoint() const { return {NatNetwork::natBPublic(), device_.port()}; }

  bool dropUdpToDevice() {
    const std::string command = "ip netns exec " + network_->publicSide() +
                                " nft add rule inet loss forward ip daddr " +
                                NatNetwork::natBPublic().to_string() + " udp dport " +
                                std::to_string(device_.port()) + " drop";
    return std::system(command.c_str()) == 0;
  }

  // A connect's data as the connect automaton leaves it, with the given relay candidates.
  std::unique_ptr<ClientPeerConnectData> connectData(bool tcpRelay, bool wsRelay) {
    auto data = std::make_unique<ClientPeerConnectData>(std::make_shared<ConnectHandle>());
    data->setCrypto(ends_.client);
    data->setConnectInfo(framingNsi(), 2, taggedDevice());
    hostA_->call([&] {
      if (tcpRelay) {
        data->addFallbackConnection(manager_->createTcpConnection(makeTcpFallbackContext(
            framingNsi(), relayId(), {NatNetwork::serverAddress1(), tcpGateway_.port()}, false, 1,
            nullptr)));
      }
      if (wsRelay) {
        data->addFallbackConnection(manager_->createWebsocketConnection(
            makeWebsocketFallbackContext(framingNsi(), relayId(), wsGateway_.url(), 1)));
      }
      return true;
    });
    EXPECT_EQ(data->getFallbackConnections().size(), (tcpRelay ? 1u : 0u) + (wsRelay ? 1u : 0u));
    return data;
  }

  // The framing made on host A (its sockets are opened by the call).
  std::shared_ptr<Framing> createFraming(ClientPeerConnectData& data) {
    return hostA_->call([&] { return data.createFraming("netns"); });
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<NamespaceIoService> hostA_;
  std::unique_ptr<NamespaceIoService> routerB_;
  std::unique_ptr<NamespaceIoService> public_;
  CryptoEnds ends_{CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256};
  FakeDevice device_{0, "0.0.0.0"};
  DataPhase udpPhase_{ends_.device};
  DataPhase relayPhase_{ends_.device};
  FakeGateway tcpGateway_{FakeGateway::Mode::device};
  FakeGatewayWs wsGateway_;
  std::unique_ptr<FallbackManager> manager_;
  std::shared_ptr<Framing> framing_;
};

TEST_F(FramingRelayNetnsTest, DirectFramingUsesUdpOrGoesOnOverTheTcpRelayWhenUdpIsDropped) {
  struct Case {
    const char* name;
    bool dropUdp;
    int kind;  // 4: UDP to a remote peer; 6: relayed after the plain gateway handshake
  };
  for (const Case& c : {Case{"UDP passes", false, 4}, Case{"UDP dropped", true, 6}}) {
    SCOPED_TRACE(c.name);
    if (c.dropUdp) {
      ASSERT_TRUE(dropUdpToDevice());
    }
    auto data = connectData(true, false);
    // The UDP path of a remote peer: a rendezvous from host A's socket to the device.
    auto transceiver = hostA_->call([&] {
      auto socket = openSocket(TarvoIoService::getIoService());
      const IpxInfo own({NatNetwork::hostAAddress(), portOf(*socket)}, {}, 0);
      const IpxInfo peer(deviceEndpoint(), deviceEndpoint(), 0);
      return TransceiverUDP::create("netns", socket, framingNsi().sp, true, own, peer);
    });
    data->setRemoteResult(transceiver);
    ASSERT_EQ(data->state(), ClientPeerConnectData::U_DIRECT);
    framing_ = createFraming(*data);
    ASSERT_TRUE(framing_);
    ASSERT_TRUE(waitUntil([&] { return framing_->isReady(); }, 20s));
    ASSERT_FALSE(framing_->isClosed());
    EXPECT_EQ(framing_->getConnectionType(), c.kind);

    const int udpBefore = udpPhase_.requests();
    const int relayBefore = relayPhase_.requests();
    const Bytes request = {'d', 'i', 'r', 0, 1};
    Bytes answer;
    ASSERT_EQ(exchange(*framing_, request, answer), FramingResult::OK);
    EXPECT_EQ(answer, request);
    EXPECT_EQ(udpPhase_.requests() > udpBefore, !c.dropUdp);
    EXPECT_EQ(relayPhase_.requests() > relayBefore, c.dropUdp);
    // Over the relay the device learns that UDP is given up.
    EXPECT_EQ(countOf(relayPhase_.controlCodes(), PacketFraming::UDT_OK), c.dropUdp ? 1u : 0u);

    // UDT_CLOSED goes once, and only over UDP, however often the framing is closed.
    EXPECT_EQ(framing_->framingClose(), FramingResult::CLOSED);
    EXPECT_EQ(framing_->framingClose(), FramingResult::CLOSED);
    framing_.reset();  // the deleter closes once more
    if (!c.dropUdp) {
      ASSERT_TRUE(waitUntil(
          [&] { return countOf(udpPhase_.controlCodes(), PacketFraming::UDT_CLOSED) >= 1; }, 10s));
    } else {
      ASSERT_TRUE(tcpGateway_.waitForClosed(1));
    }
    // Nothing more arrives later.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countOf(udpPhase_.controlCodes(), PacketFraming::UDT_CLOSED), 1u);
    EXPECT_EQ(countOf(relayPhase_.controlCodes(), PacketFraming::UDT_CLOSED), 0u);
  }
}

TEST_F(FramingRelayNetnsTest, WebsocketRelayWinsWhenTheTcpGatewayIsDown) {
  auto data = connectData(true, true);
  tcpGateway_.stop();  // its address refuses from now on
  ASSERT_EQ(data->state(), ClientPeerConnectData::U_NONE);
  framing_ = createFraming(*data);
  ASSERT_TRUE(framing_);
  ASSERT_TRUE(waitUntil([&] { return framing_->isReady(); }, 20s));
  ASSERT_FALSE(framing_->isClosed());
  EXPECT_EQ(framing_->getConnectionType(), 6);
  const Bytes request = {'w', 's', 7};
  Bytes answer;
  ASSERT_EQ(exchange(*framing_, request, answer), FramingResult::OK);
  EXPECT_EQ(answer, request);
  EXPECT_EQ(wsGateway_.answered(), 1);
  EXPECT_EQ(tcpGateway_.answered(), 0);
  EXPECT_GE(relayPhase_.requests(), 1);
}

}  // namespace
}  // namespace tarvo::test
