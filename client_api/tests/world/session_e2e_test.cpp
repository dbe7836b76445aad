// End to end: a session logged in with the world's identities, stored in a temporary data
// directory, reaches the world's device through its tunnel connection cache and, wrapped, its
// device connection cache; the device echoes a request/response exchange. Each connect waits
// the connect automaton's shortest STUN wait (the loopback STUN double does not answer), so
// each case connects once.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/error_catalogue.h"
#include "base_station/fake_base_station.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/stored_profile.h"
#include "support/wait.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using testing::PeerBit;
using Bytes = std::vector<std::uint8_t>;

const std::string kPassword = "world password";

DeviceWorldOptions deviceOptions() {
  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  return options;
}

class SessionEndToEnd : public FreshLogTest {
 protected:
  void TearDown() override {
    session_.reset();  // stops and joins the client peer
    if (world_) world_->stop();
    world_.reset();
    FreshLogTest::TearDown();
  }

  // Starts the world, configures the client for it, stores the world's client profile and
  // logs a session in with it.
  void start(DeviceWorldOptions options, const std::vector<std::string>& extraLines = {}) {
    world_ = std::make_unique<DeviceWorld>(std::move(options));
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    std::vector<std::string> lines = {"clientPeerWorkers=2",
                                      "clientWebServicePort=0",
                                      "disableReachabilityProbe=1",
                                      "timeoutCP=150",
                                      "maxRetransSP=4",
                                      "rendezvousTimeout=1500",
                                      "localDiscoveryTimeout=300",
                                      "localDiscoveryInterval=50",
                                      "localDiscoveryMaxRetries=1",
                                      "uDevicePort=9"};
    for (const auto& line : world_->configurationLines()) lines.push_back(line);
    for (const auto& line : extraLines) lines.push_back(line);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    configuration_ = std::make_unique<TestConfiguration>(text);
    ASSERT_TRUE(configuration_->readOk());
    resetLog({"APP.trace", "CONNECTION.trace"});

    stun::StunClientSettings stun;
    stun.stunService = std::to_string(world_->stunServer().port());
    stun.localAddressTarget = "127.0.0.1";
    stun.nat64Host = "127.0.0.1";
    stun::setStunClientSettings(stun);

    email_ = storeProfile(home_.dataDir(), *world_->clientCertificate(), kPassword);
    storeRoot(home_.dataDir(), *world_->rootCertificate());
    session_ = TarvoSession::create();
    std::int32_t loginError = 0;
    ASSERT_TRUE(session_->login(email_, kPassword, loginError, false, nullptr, 0)) << loginError;
    session_->getClientPeer()->automataList()->setTeardownWaitMs(0);
  }

  // Connects through the tunnel cache, wraps the connection into the device connection cache
  // and runs one exchange through the cached wrapper.
  void expectBothCachesReachTheDevice() {
    std::int32_t error = -1;
    auto tunnels = session_->getUTarvoTunnelManager();
    const auto connection = tunnels->getConnection(world_->spId(), session_, error);
    ASSERT_TRUE(connection) << errorCodeName(error);
    EXPECT_EQ(error, OK);
    EXPECT_TRUE(connection->isOtherPeerMicroDevice());
    EXPECT_EQ(tunnels->getConnection(world_->spId(), session_, error), connection) << "cached";

    auto devices = session_->getUTarvoConnectionManager();
    devices->addConnection(world_->spId(), std::make_shared<UTarvoGspConnection>(connection));
    const auto wrapper = devices->getConnection(world_->spId());
    ASSERT_TRUE(wrapper);
    std::uint8_t buffer[1500] = {'p', 'i', 'n', 'g', 1, 2, 3};
    std::uint32_t received = 0;
    std::int32_t exception = 0;
    ASSERT_TRUE(wrapper->sendRecv(buffer, sizeof buffer, 7, received, 5000, 1000, error, exception))
        << errorCodeName(error);
    EXPECT_EQ(error, OK);
    EXPECT_EQ(Bytes(buffer, buffer + received), (Bytes{'p', 'i', 'n', 'g', 1, 2, 3}));
  }

  TestDataHome home_;
  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<DeviceWorld> world_;
  std::shared_ptr<TarvoSession> session_;
  std::string email_;
};

TEST_F(SessionEndToEnd, BothCachesReachTheDeviceOverEachPath) {
  // On "::1" the base station and both gateways listen on IPv6 and the world's spId, which the
  // client resolves and checks the certificate against, is that address.
  struct Case {
    const char* name;
    const char* address;
    int udpLoss;
    bool tcpGatewayUp;
  };
  const Case cases[] = {
      {"direct", "127.0.0.1", 0, true},
      {"tcp relay", "127.0.0.1", 100, true},
      {"web-socket relay", "127.0.0.1", 100, false},
      {"direct, IPv6 base station", "::1", 0, true},
      {"tcp relay, IPv6 base station and gateway", "::1", 100, true},
      {"web-socket relay, IPv6 base station and gateway", "::1", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.addresses = {c.address};
    options.tcpGatewayUp = c.tcpGatewayUp;
    start(options);
    if (c.udpLoss != 0) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(c.udpLoss));
    }
    expectBothCachesReachTheDevice();
    // On a busy machine the client may have gone on over the web socket before the double read
    // the datagrams it sent first: wait for them instead of reading the list once. A relayed
    // connect may send none: the web-socket handshake starts at once beside the UDP path, which
    // first waits for the STUN analysis, and the connect can end over the web socket before any
    // datagram leaves; what was heard over UDP must still have come to the address.
    const auto heardOverUdp = [&] {
      for (const auto& record : world_->baseStation().received()) {
        if (record.websocket < 0) return true;
      }
      return false;
    };
    if (c.udpLoss == 0) {
      EXPECT_TRUE(waitUntil(heardOverUdp, 10s))
          << "the base station heard the client on " << c.address;
    }
    for (const auto& record : world_->baseStation().received()) {
      if (record.websocket >= 0) continue;
      EXPECT_EQ(record.local.address(), boost::asio::ip::make_address(c.address));
    }
    TearDown();
  }
}

TEST_F(SessionEndToEnd, ADeviceWithoutTheDeviceBitGetsNoConnection) {
  DeviceWorldOptions options = deviceOptions();
  options.capabilityBits = {{PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  start(options);
  std::int32_t error = 0;
  EXPECT_FALSE(session_->getUTarvoTunnelManager()->getConnection(world_->spId(), session_, error));
  EXPECT_EQ(error, 1000009);
  EXPECT_FALSE(session_->getUTarvoTunnelManager()->get(world_->spId()));
}

TEST_F(SessionEndToEnd, AbortAllReachesThePeerThroughTheSession) {
  start(deviceOptions());
  world_->setSilent(true);
  const auto factory = session_->createConnectionFactory();
  ASSERT_TRUE(factory);
  auto connect = std::async(std::launch::async, [&] {
    std::shared_ptr<AbstractConnection> connection;
    std::int32_t error = 0;
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = factory->createConnection(connection, world_->spId(), error);
    return std::make_tuple(ok, error, std::chrono::steady_clock::now() - begin);
  });
  // The base station has the request: the connect runs under its id.
  ASSERT_TRUE(waitUntil([&] { return world_->cpReqSp().total() >= 1; }, 20s));
  EXPECT_TRUE(factory->abortAll());
  ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
  const auto [ok, error, took] = connect.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, USER_ABORT) << errorCodeName(error);
  EXPECT_LT(took, 20s) << "well before the connect's limit";
  EXPECT_TRUE(logged(LogLevel::debug, "CP: aborting pending connection on cp instance "));
}

// The codes of the CRYPTO payloads at the top of the first CP_CONN_SP the base station got
// (the sealed secret, then the signed challenge); empty when none came.
std::vector<std::uint16_t> connectRequestCodes(
    const std::vector<testing::FakeBaseStation::Received>& records) {
  std::vector<std::uint16_t> codes;
  for (const auto& record : records) {
    if (record.type != 12) continue;
    Packet packet(record.bytes.data(), record.bytes.size(), Endpoint());
    if (!packet.readPayloads(nullptr)) return codes;
    for (int n = 0;; ++n) {
      std::shared_ptr<Payload> enclosing;
      const auto crypto = packet.findPayload(PayloadType::CRYPTO, n, enclosing);
      std::uint16_t code = 0;
      if (!crypto || enclosing || !crypto->cryptoCode(code)) break;
      codes.push_back(code);
    }
    return codes;
  }
  return codes;
}

// The application's null-crypto setting (disableHandshakeCrypto) sets the handshake codes of
// the session's connects: the base station sees them in CP_CONN_SP and opens the request only
// when it runs with the same codes.
TEST_F(SessionEndToEnd, TheNullCryptoSettingChoosesTheHandshakeCodes) {
  struct Case {
    const char* name;
    const char* line;
    bool stationNullCrypto;
    std::vector<std::uint16_t> codes;
    bool accepted;
  };
  const Case cases[] = {
      {"setting off, station with crypto", "disableHandshakeCrypto=0", false, {22, 21}, true},
      {"setting on, station with null crypto", "disableHandshakeCrypto=1", true, {2, 1}, true},
      {"setting on, station with crypto", "disableHandshakeCrypto=1", false, {2, 1}, false},
      {"setting off, station with null crypto", "disableHandshakeCrypto=0", true, {22, 21}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(deviceOptions(), {c.line});
    const bool stationNullCrypto = c.stationNullCrypto;
    world_->baseStation().update([stationNullCrypto](testing::FakeBaseStationOptions& o) {
      o.nullCrypto = stationNullCrypto;
    });
    const auto factory = session_->createConnectionFactory();
    ASSERT_TRUE(factory);
    std::shared_ptr<AbstractConnection> connection;
    std::int32_t error = 0;
    factory->createConnection(connection, world_->spId(), error);
    EXPECT_EQ(connectRequestCodes(world_->baseStation().received()), c.codes);
    EXPECT_EQ(world_->baseStation().keys().has_value(), c.accepted)
        << world_->baseStation().lastRefusal();
    connection.reset();
    TearDown();
  }
}

}  // namespace
}  // namespace tarvo::test
