// End to end: a plain client peer and the connection factory against the device world on
// loopback. Each request runs the whole library (connect base automaton, local attempt, connect
// automaton over UDP and web socket, STUN client, rendezvous, relays, framing factory, adapter)
// and, where it connects, one DATA request goes through the adapter to the device and back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/clientpeer_connect_automata.h"
#include "app/clientpeer/clientpeer_connect_base_automata.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/framing/framingkeepalive.h"
#include "comm/local_connection/local_connection.h"
#include "comm/streaming/streamc.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "framework/automatalist.h"
#include "netns/nat_network.h"
#include "netns/nat_network_fixture.h"
#include "session/fake_session.h"
#include "streaming/stream_peer.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/syscall_refusal.h"
#include "support/topic_recorder.h"
#include "support/wait.h"
#include "util/micro_info.h"
#include "util/stun/stun_client.h"
#include "util/tarvo_io_service.h"
#include "util/topic/tarvo_topic_service.h"
#include "world/device_world.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using testing::PeerBit;
using testing::ServerCertificate;
using Bytes = std::vector<std::uint8_t>;

using Session = testing::FakeSession;

struct Outcome {
  bool ok = false;
  std::int32_t error = 0;
  std::shared_ptr<AbstractConnection> connection;
  std::chrono::milliseconds took{0};
};

// A world whose device announces itself as a device (UD): adapters are made for devices only.
DeviceWorldOptions deviceOptions() {
  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  return options;
}

// One world, one client peer bound to it, one factory.
class ClientPeerEndToEnd : public FreshLogTest {
 protected:
  // E2E_LOG=1 prints the connect's log after each test.
  void SetUp() override {
    if (std::getenv("E2E_LOG")) resetLog({"*.trace"});
  }
  void TearDown() override {
    stopAll();
    if (capture) {
      for (const auto& line : capture->messages()) std::cerr << line << "\n";
    }
    FreshLogTest::TearDown();
  }

  void stopAll() {
    if (notifications_) {
      TarvoTopicService::instance()->removeListener(
          FramingConnectionAdapterFactory::kConnectedTopic, notifications_);
    }
    factory_.reset();
    session_.reset();
    if (peer_) peer_->stop(false);
    peer_.reset();
    if (world_) world_->stop();
    world_.reset();
    context_.reset();
    configuration_.reset();
  }

  // Starts the world, points the configuration and the STUN client at it and starts the peer.
  // `limit` is the whole request's limit.
  void start(DeviceWorldOptions options, std::vector<std::string> extra = {},
             std::chrono::milliseconds limit = 10s) {
    if (!world_) {
      world_ = std::make_unique<DeviceWorld>(std::move(options));
      std::string error;
      ASSERT_TRUE(world_->start(&error)) << error;
    }
    std::vector<std::string> lines = {"clientPeerWorkers=2",
                                      "clientWebServicePort=0",
                                      "disableReachabilityProbe=1",
                                      "timeoutCP=150",
                                      "maxRetransSP=4",
                                      "rendezvousTimeout=1500",
                                      "localDiscoveryTimeout=300",
                                      "localDiscoveryInterval=50",
                                      "localDiscoveryMaxRetries=1"};
    for (const auto& line : world_->configurationLines()) lines.push_back(line);
    // Without LAN responders discovery goes to a port nobody serves.
    if (world_->discoveryPort() != 0) {
      lines.push_back("uDevicePort=" + std::to_string(world_->discoveryPort()));
    } else {
      lines.push_back("uDevicePort=9");
    }
    for (const auto& line : extra) lines.push_back(line);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    configuration_ = std::make_unique<TestConfiguration>(text);
    ASSERT_TRUE(configuration_->readOk());

    stun::StunClientSettings stun;
    stun.stunService = std::to_string(world_->stunServer().port());
    stun.localAddressTarget = localAddressTarget_;
    stun.nat64Host = "127.0.0.1";
    stun::setStunClientSettings(stun);

    context_ = std::make_shared<ConnectBaseContext>();
    context_->connectLimit = limit;
    ClientPeer::Options peerOptions;
    peerOptions.connectContext = context_;
    peer_ = ClientPeer::create("e2e", 0, nullptr, std::move(peerOptions));
    ASSERT_TRUE(peer_->rootStore().addRoot(world_->rootCertificate()));
    ASSERT_TRUE(peer_->checkCertificate(world_->clientCertificate()));
    std::int32_t reason = -1;
    ASSERT_TRUE(peer_->initialise(reason)) << reason;
    peer_->automataList()->setTeardownWaitMs(0);
    ASSERT_TRUE(peer_->run());
    session_ = std::make_shared<Session>(peer_);
    factory_ = std::make_unique<FramingConnectionAdapterFactory>(session_);
    notifications_ = boost::make_shared<TopicRecorder>();
    TarvoTopicService::instance()->addListener(FramingConnectionAdapterFactory::kConnectedTopic,
                                               notifications_);
  }

  Outcome connect(const std::string& host) {
    Outcome outcome;
    const auto begin = std::chrono::steady_clock::now();
    outcome.ok = factory_->createConnection(outcome.connection, host, outcome.error);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    return outcome;
  }
  Outcome connect() { return connect(world_->spId()); }

  // One DATA request through the adapter, answered by the device (it echoes).
  static void expectAnswered(AbstractConnection& connection) {
    const Bytes request = {'p', 'i', 'n', 'g', 1, 2, 3};
    int sent = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          sent = connection.send(request.data(), request.size());
          return sent != 0;
        },
        10s));
    ASSERT_EQ(sent, static_cast<int>(request.size()));
    ASSERT_EQ(connection.waitForData(10'000'000), AbstractConnection::kOk);
    Bytes answer(256, 0);
    std::size_t length = 0;
    ASSERT_EQ(connection.receive(answer.data(), answer.size(), length), AbstractConnection::kOk);
    answer.resize(length);
    EXPECT_EQ(answer, request);
  }

  // Exactly one connected-to-remote notification, naming the host (it is queued: wait for it,
  // then make sure no second one follows the first).
  void expectOneNotification(const std::string& host) {
    ASSERT_TRUE(waitUntil([&] { return !notifications_->data().empty(); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(notifications_->data(), std::vector<std::string>{host});
  }
  void expectNoNotification() {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(notifications_->data().empty());
  }

  ConnectBaseContext* peerContext() { return context_.get(); }

  std::string localAddressTarget_ = "127.0.0.1";
  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<DeviceWorld> world_;
  std::shared_ptr<ConnectBaseContext> context_;
  std::shared_ptr<ClientPeer> peer_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<FramingConnectionAdapterFactory> factory_;
  boost::shared_ptr<TopicRecorder> notifications_;
};

// ---- connected: direct UDP, TCP relay, web-socket relay

TEST_F(ClientPeerEndToEnd, DirectPathOnLoopbackAnswersData) {
  start(deviceOptions());
  const Outcome outcome = connect();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_TRUE(outcome.connection);
  EXPECT_EQ(outcome.connection->getName(), FramingConnectionAdapterFactory::kPeerName);
  // The device information the base station's answer described reaches the adapter.
  EXPECT_EQ(outcome.connection->getMicroVersion(), "1.4.2");
  EXPECT_EQ(outcome.connection->getCustomUrl(), "http://device.test/");
  expectAnswered(*outcome.connection);
  ASSERT_TRUE(world_->waitForAnswered(1, 5s));
  const auto sessions = world_->sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_TRUE(sessions[0].rendezvousOk);
  EXPECT_EQ(sessions[0].udpRequests, 1);
  EXPECT_EQ(sessions[0].tcpRequests + sessions[0].websocketRequests, 0);
  EXPECT_EQ(sessions[0].rejected, 0);
  expectOneNotification(world_->spId());
  outcome.connection->close();
}

TEST_F(ClientPeerEndToEnd, LostUdpGoesOverEachRelay) {
  struct Case {
    const char* name;
    bool tcpGatewayUp;
    bool websocketExpected;
  };
  const Case cases[] = {{"tcp relay", true, false}, {"web-socket relay", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.tcpGatewayUp = c.tcpGatewayUp;
    // With UDP lost either relay may carry the data first: the one checked is the only one.
    options.offerWebsocketGateway = c.websocketExpected;
    start(options);
    ASSERT_TRUE(world_->setDeviceUdpLoss(100));
    const Outcome outcome = connect();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    expectAnswered(*outcome.connection);
    ASSERT_TRUE(world_->waitForAnswered(1, 5s));
    const auto sessions = world_->sessions();
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0].udpRequests, 0);
    EXPECT_EQ(sessions[0].tcpRequests, c.websocketExpected ? 0 : 1);
    EXPECT_EQ(sessions[0].websocketRequests, c.websocketExpected ? 1 : 0);
    expectOneNotification(world_->spId());
    outcome.connection->close();
    stopAll();
  }
}

// ---- streams over the connection

// Opens a stream on the connection's framing, echoes bytes through the device and closes.
void expectStreamEcho(AbstractConnection& connection) {
  auto adapter = dynamic_cast<FramingConnectionAdapter*>(&connection);
  ASSERT_NE(adapter, nullptr);
  std::shared_ptr<Framing> framing = adapter->getFraming();
  ASSERT_TRUE(framing);
  std::shared_ptr<FramingStreamManager> manager = framing->getStreamManager();
  ASSERT_TRUE(manager);
  std::shared_ptr<StreamingInterface> stream =
      manager->openStreamAndWait(framing, testing::streamTestConfig(), 8000);
  ASSERT_TRUE(stream);
  Bytes sent(64 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 5 + 1);
  std::size_t offset = 0;
  Bytes back;
  std::uint8_t buffer[4096];
  // Synchronous writes and reads, polled: both sides move as the engine allows.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::size_t n = 0;
        if (offset < sent.size() &&
            stream->write(sent.data() + offset, sent.size() - offset, &n) == streamOk) {
          offset += n;
        }
        if (stream->read(buffer, sizeof buffer, &n) == streamOk) {
          back.insert(back.end(), buffer, buffer + n);
        }
        return back.size() >= sent.size();
      },
      30s));
  EXPECT_TRUE(back == sent);
  EXPECT_TRUE(waitUntil([&] { return stream->close(); }, 30s));
  stream->cancel();
}

TEST_F(ClientPeerEndToEnd, StreamsEchoOverTheDirectPathAndTheTcpRelay) {
  installStreamLayer();
  struct Case {
    const char* name;
    bool udpLost;
  };
  const Case cases[] = {{"direct path", false}, {"tcp relay", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(deviceOptions());
    if (c.udpLost) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(100));
    }
    const Outcome outcome = connect();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    expectStreamEcho(*outcome.connection);
    const auto sessions = world_->sessions();
    ASSERT_EQ(sessions.size(), 1U);
    if (c.udpLost) {
      EXPECT_EQ(sessions[0].udpRequests, 0);
    }
    outcome.connection->close();
    stopAll();
  }
  EXPECT_TRUE(waitUntil([] { return StreamC::liveCount() == 0; }, 10s));
  uninstallStreamLayer();
}

// ---- the requests the base station sees

TEST_F(ClientPeerEndToEnd, TwoPortsOnTwoAddressesAreEachAskedOnce) {
  DeviceWorldOptions options = deviceOptions();
  options.addresses = {"127.0.0.1", "127.0.0.2"};
  options.portsPerAddress = 2;
  options.spId = "e2e-" + std::to_string(::getpid()) + ".test";
  options.websocketFront = false;
  // A retransmission (a late answer on a busy machine) would ask an endpoint twice.
  start(options, {"timeoutCP=5000"});
  // The name resolves to both addresses through the child's seam.
  // (Set before the connect; the child context is built per request.)
  const Outcome outcome = [&] {
    auto* context = peerContext();
    context->adjustChild = [](ClientPeerConnectContext& child) {
      child.resolve = [](const std::string&, const std::string&,
                         ClientPeerConnectContext::ResolveHandler done) {
        done({}, {boost::asio::ip::make_address("127.0.0.1"),
                  boost::asio::ip::make_address("127.0.0.2")});
      };
    };
    return connect();
  }();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  const DeviceWorld::RequestCounts counts = world_->cpReqSp();
  EXPECT_EQ(counts.perEndpoint.size(), 4U);
  for (const auto& [endpoint, n] : counts.perEndpoint) {
    SCOPED_TRACE(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(counts.websocket, 0);
  expectOneNotification(options.spId);
  outcome.connection->close();
}

TEST_F(ClientPeerEndToEnd, DuplicateAnswersOverUdpAndWebSocketAreTakenOnce) {
  struct Case {
    const char* name;
    bool udp;
  };
  // One way at a time, so that the copies of each answer surely arrive on the way they test.
  const Case cases[] = {{"udp", true}, {"web socket", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.websocketFront = !c.udp;
    std::vector<std::string> extra;
    // UDP requests go to a port nobody serves.
    if (!c.udp) extra.push_back("controllerUDPPorts=9");
    start(options, extra);
    world_->setAnswerCopies(3);
    const Outcome outcome = connect();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    expectAnswered(*outcome.connection);
    const DeviceWorld::RequestCounts reqSp = world_->cpReqSp();
    EXPECT_EQ(reqSp.udp, c.udp ? 1 : 0);
    EXPECT_EQ(reqSp.websocket, c.udp ? 0 : 1);
    // Each answer came three times: one CP_CONN_SP round, one session. (On a busy machine an
    // answer may come after the 150 ms retransmission time: a repeated request is the same
    // round, and it still makes one session.)
    EXPECT_GE(world_->cpConnSp().total(), 1);
    EXPECT_EQ(world_->sessions().size(), 1U);
    expectOneNotification(world_->spId());
    outcome.connection->close();
    stopAll();
  }
}

// ---- failures

TEST_F(ClientPeerEndToEnd, SilentBaseStationEndsAtTheLimit) {
  start(deviceOptions(), {}, 1500ms);
  world_->setSilent(true);
  const Outcome outcome = connect();
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.connection);
  // The local attempt did not find the device (1000015) by the time the limit passed: that
  // tells more than the time-out.
  EXPECT_EQ(outcome.error, 1000015);
  EXPECT_GE(outcome.took, 1000ms);
  EXPECT_GE(world_->cpReqSp().total(), 2) << "asked over UDP and web socket";
  EXPECT_EQ(world_->cpConnSp().total(), 0);
  expectNoNotification();
}

// A failed certificate check ends the remote attempt at once; no CP_CONN_SP is sent. Its codes
// score below the local attempt's "device not found", which the request then reports, as soon
// as both attempts have ended.
TEST_F(ClientPeerEndToEnd, BadBaseStationCertificatesGetNoFurther) {
  const ServerCertificate certificates[] = {ServerCertificate::wrongName,
                                            ServerCertificate::untrusted};
  for (const ServerCertificate certificate : certificates) {
    SCOPED_TRACE(static_cast<int>(certificate));
    DeviceWorldOptions options = deviceOptions();
    options.certificate = certificate;
    start(options, {}, 3s);
    const Outcome outcome = connect();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, 1000015);
    EXPECT_LT(outcome.took, 2500ms) << "ended with both attempts, before the limit";
    EXPECT_GE(world_->cpReqSp().total(), 1);
    EXPECT_EQ(world_->cpConnSp().total(), 0);
    expectNoNotification();
    stopAll();
  }
}

// Each notification the base station may answer with reaches the caller as its status where
// the status scores above the local attempt's "device not found" (1000015, score 40), else as
// that.
TEST_F(ClientPeerEndToEnd, NotificationCodesReachTheCaller) {
  struct Case {
    std::uint32_t code;
    bool onConnect;
    std::int32_t reported;
  };
  const Case cases[] = {
      {0x8003, false, 1000012},
      {0x8004, false, 1000011},
      {0x8007, false, 1000015},
      {0x8008, false, 1000020},
      {0x800C, false, 1000027},
      {0x800D, false, 1000028},
      {0x8004, true, 1000011},
      {0x800D, true, 1000028},
      // Scored below the local failure: 1000021 (10), 1000013, 1000010, 2000050 (0).
      {0x8009, false, 1000015},
      {0x8006, false, 1000015},
      {0x8001, false, 1000015},
      {0x8000, false, 1000015},
  };
  start(deviceOptions(), {}, 3s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.onConnect ? " on CP_CONN_SP" : " on CP_REQ_SP"));
    if (c.onConnect) {
      world_->notifyOnRequire(std::nullopt);
      world_->notifyOnConnect(c.code);
    } else {
      world_->notifyOnRequire(c.code);
      world_->notifyOnConnect(std::nullopt);
    }
    const Outcome outcome = connect();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.reported);
  }
  expectNoNotification();
}

// ---- the LAN

TEST_F(ClientPeerEndToEnd, DeviceOnTheLanIsConnectedLocally) {
  struct Case {
    const char* name;
    std::uint8_t infoKey;  // what the discovery answer offers
    bool psk;
    bool localConnect;  // the local-connect exchange runs (else the legacy path)
  };
  const Case cases[] = {
      {"legacy", 0, false, false},
      {"unencrypted", MicroInfoKey::LOCAL_CONNECTION, false, true},
      {"pre-shared key", MicroInfoKey::LOCAL_CONNECTION_PSK, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.lan = true;
    start(options);
    // The remote path stays closed: whatever connects is the LAN.
    world_->setSilent(true);
    const std::string host = "012345678901";
    testing::DiscoveryResponder::Settings discovery = world_->discovery()->settings();
    discovery.id = host;
    discovery.info = {{MicroInfoKey::VERSION, "4.3.0"}, {MicroInfoKey::URL, "http://lan.test/ui"}};
    if (c.infoKey != 0) discovery.info.emplace_back(c.infoKey, "1");
    world_->discovery()->setSettings(discovery);
    testing::LocalConnectResponder::Behaviour behaviour;
    if (c.psk) {
      ClientPeer::Key id{};
      ClientPeer::Key key{};
      id.fill(0x11);
      key.fill(0x22);
      peer_->setLocalConnectionPsk(host, id, key);
      behaviour.deviceId = host;
      behaviour.pskId = id;
      behaviour.key = key;
    }
    world_->localConnect()->setBehaviour(behaviour);
    const Outcome outcome = connect(host);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_TRUE(outcome.connection);
    EXPECT_EQ(world_->localConnect()->requests().empty(), !c.localConnect);
    EXPECT_EQ(static_cast<bool>(world_->localConnect()->dataContext()), c.psk);
    if (c.psk) {
      // The device information the pre-shared-key connect delivers reaches the adapter (the
      // other local results deliver none).
      EXPECT_EQ(outcome.connection->getMicroVersion(), "4.3.0");
      EXPECT_EQ(outcome.connection->getCustomUrl(), "http://lan.test/ui");
    }
    EXPECT_EQ(world_->cpConnSp().total(), 0);
    expectOneNotification(host);
    outcome.connection->close();
    stopAll();
  }
}

// Open descriptors of this process.
std::size_t openDescriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Connects end and their automata stay listed until the idle clean-up, but what they opened
// does not stay open: a thousand LAN connects in a row under the common soft limit of 1024
// descriptors all succeed, and the descriptors in use stay bounded.
TEST_F(ClientPeerEndToEnd, AThousandLanConnectsStayWithinTheDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit lowered{std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{limit};

  DeviceWorldOptions options = deviceOptions();
  options.lan = true;
  start(options);
  world_->setSilent(true);
  const std::string host = "012345678901";
  testing::DiscoveryResponder::Settings discovery = world_->discovery()->settings();
  discovery.id = host;
  discovery.info = {{MicroInfoKey::VERSION, "4.3.0"}, {MicroInfoKey::LOCAL_CONNECTION, "1"}};
  world_->discovery()->setSettings(discovery);
  const std::size_t before = openDescriptors();
  std::size_t most = before;
  constexpr int kConnects = 1000;
  int failed = 0;
  for (int i = 0; i < kConnects && failed < 5; ++i) {
    const Outcome outcome = connect(host);
    if (!outcome.ok || !outcome.connection) {
      ++failed;
      ADD_FAILURE() << "connect " << i << " failed with " << outcome.error << " at "
                    << openDescriptors() << " descriptors";
      continue;
    }
    outcome.connection->close();
    most = std::max(most, openDescriptors());
  }
  std::cout << "descriptors: " << before << " before, at most " << most << std::endl;
  EXPECT_EQ(failed, 0);
  // Three STUN sockets a connect held until the idle clean-up; now a few at most stay open.
  EXPECT_LT(most, before + 100);
}

// The UDP and TCP sockets of this process ("table local remote", sorted), leaving out the
// system resolver's name look-ups (to port 53): a look-up in flight belongs to the resolver,
// which no owner can close. The kernel's tables are read in pieces, so a read beside sockets
// that come and go may list one twice or miss one: entries count once by inode, and the tables
// are read until two reads agree (a bounded number of times).
std::vector<std::string> readOpenSockets() {
  std::set<std::string> inodes;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0 && target.size() > 9) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::map<std::string, std::string> sockets;  // by inode
  for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
    std::ifstream in(std::string("/proc/self/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, ":0035") == 0) continue;
      sockets[inode] = std::string(table) + " " + local + " " + remote;
    }
  }
  std::vector<std::string> sorted;
  for (const auto& entry : sockets) sorted.push_back(entry.second);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::vector<std::string> openSockets() {
  std::vector<std::string> last = readOpenSockets();
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> next = readOpenSockets();
    if (next == last) break;
    last = std::move(next);
  }
  return last;
}

// The device of the LAN tests: found as `host`, connected without encryption. The remote attempt
// resolves no name (a look-up of the device id would go to the system's resolver).
void prepareLanDevice(DeviceWorld& world, ConnectBaseContext& context, const std::string& host) {
  world.setSilent(true);
  testing::DiscoveryResponder::Settings discovery = world.discovery()->settings();
  discovery.id = host;
  discovery.info = {{MicroInfoKey::VERSION, "4.3.0"}, {MicroInfoKey::LOCAL_CONNECTION, "1"}};
  world.discovery()->setSettings(discovery);
  context.adjustChild = [](ClientPeerConnectContext& child) {
    child.resolve = [](const std::string&, const std::string&,
                       ClientPeerConnectContext::ResolveHandler done) {
      done(boost::asio::error::host_not_found, {});
    };
  };
}

// Holds every thread of the shared IO service in a handler until `open` (at the latest when it
// goes), so that what is posted to the service waits.
class IoServiceGate {
 public:
  IoServiceGate() : state_(std::make_shared<State>()) {
    const std::shared_ptr<TarvoIoService> service = TarvoIoService::getSingleton();
    threads_ = service->maxThreads();
    // One blocker on each context of the pool: handing them out in turn could put two on one
    // context while other work takes turns too, and the second would wait behind the first.
    const bool perContext = service->contextCount() == threads_;
    for (unsigned i = 0; i < threads_; ++i) {
      boost::asio::io_context& context = perContext ? service->context(i) : service->ioService();
      boost::asio::post(context, [state = state_] {
        std::unique_lock<std::mutex> guard(state->lock);
        ++state->held;
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->open; });
      });
    }
  }
  ~IoServiceGate() {
    open();
    if (opener_.joinable()) opener_.join();
  }
  // True once every thread is held.
  bool allHeld() {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::seconds(10),
                                    [&] { return state_->held == threads_; });
  }
  // Opens from another thread once `condition` holds (10 s at most) and `delay` has passed.
  template <class Condition>
  void openWhen(Condition condition, std::chrono::milliseconds delay) {
    opener_ = std::thread([this, condition, delay] {
      waitUntil(condition, std::chrono::seconds(10));
      std::this_thread::sleep_for(delay);
      open();
    });
  }
  void open() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    unsigned held = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_;
  unsigned threads_ = 0;
  std::thread opener_;
};

// `stop` returns once every socket of the peer's connects is closed, also those that close on
// the shared IO service after the automata were closed (the local attempts), whatever the
// teardown wait (0 here): after connects that ended, and with one still running, its discovery
// or its local connect unanswered. Stopped on a thread of the shared IO service it does not wait
// for what that service still has to run (nothing would run it with one thread), and the sockets
// close right after. With the service busy when the peer stops, `stop` waits for it.
TEST_F(ClientPeerEndToEnd, StopReturnsWithEverySocketOfItsConnectsClosed) {
  enum class Running { none, discovery, localConnect };
  struct Case {
    const char* name;
    int ended;  // connects that end before the stop
    Running running;
    bool onIoThread;
    bool busyIoService;  // its threads held until the closes wait for them, and 100 ms more
  };
  const Case cases[] = {
      {"after ended connects", 20, Running::none, false, false},
      {"discovery running", 2, Running::discovery, false, false},
      {"local connect running", 2, Running::localConnect, false, false},
      {"IO service busy, local connect running", 2, Running::localConnect, false, true},
      {"on an IO thread, local connect running", 2, Running::localConnect, true, false},
  };
  const std::string host = "012345678901";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceWorldOptions options = deviceOptions();
    options.lan = true;
    world_ = std::make_unique<DeviceWorld>(options);
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    const std::vector<std::string> before = openSockets();
    // A discovery that nobody answers runs until its time-out, much longer than this test.
    start(options, {"localDiscoveryTimeout=30000"}, 20s);
    prepareLanDevice(*world_, *context_, host);
    for (int i = 0; i < c.ended; ++i) {
      const Outcome outcome = connect(host);
      ASSERT_TRUE(outcome.ok) << outcome.error;
      outcome.connection->close();
    }
    std::future<Outcome> running;
    if (c.running == Running::discovery) {
      world_->discovery()->setMode(testing::DiscoveryResponder::Mode::silent);
      const int asked = world_->discovery()->requests();
      running = std::async(std::launch::async, [&] { return connect(host); });
      ASSERT_TRUE(waitUntil([&] { return world_->discovery()->requests() > asked; }, 10s));
    } else if (c.running == Running::localConnect) {
      testing::LocalConnectResponder::Behaviour silent;
      silent.silent = true;
      world_->localConnect()->setBehaviour(silent);
      const std::size_t asked = world_->localConnect()->requests().size();
      running = std::async(std::launch::async, [&] { return connect(host); });
      ASSERT_TRUE(
          waitUntil([&] { return world_->localConnect()->requests().size() > asked; }, 10s));
    }
    std::optional<IoServiceGate> gate;
    if (c.busyIoService) {
      gate.emplace();
      ASSERT_TRUE(gate->allHeld());
      // The opener runs on its own thread while the test goes on and drops the peer.
      gate->openWhen(
          [peer = std::weak_ptr<ClientPeer>(peer_)] {
            const std::shared_ptr<ClientPeer> alive = peer.lock();
            return !alive || (alive->isStopped() && alive->pendingCloses().count() > 0);
          },
          100ms);
    }
    if (c.onIoThread) {
      auto stopped = std::make_shared<std::promise<void>>();
      std::future<void> done = stopped->get_future();
      boost::asio::post(TarvoIoService::getIoService(), [this, stopped] {
        peer_->stop(false);
        stopped->set_value();
      });
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(waitUntil([&] { return openSockets() == before; }, 10s))
          << ::testing::PrintToString(openSockets());
    } else {
      peer_->stop(false);
      EXPECT_EQ(openSockets(), before);
    }
    if (running.valid()) {
      ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(running.get().ok);
    }
    stopAll();
  }
}

// With no descriptor left when the local attempt opens its sockets (every socket(...) of the
// thread that starts it fails with EMFILE; the library's other threads and the sanitizers' own
// pipes keep theirs) the request reports the system's error, 1000003, not a device that was
// not found (1000015).
TEST_F(ClientPeerEndToEnd, ConnectWithoutADescriptorReportsTheSystemsError) {
  DeviceWorldOptions options = deviceOptions();
  options.lan = true;
  start(options, {}, 3s);
  const std::string host = "012345678901";
  prepareLanDevice(*world_, *context_, host);

  std::atomic<int> lowered{0};
  std::atomic<bool> unfiltered{false};
  context_->makeLocal = [&lowered, &unfiltered](LocalConnectionOptions local,
                                                std::function<void(LocalConnectionResult)> done) {
    std::shared_ptr<void> attempt;
    Refusals refusals;
    refusals.noDescriptor = true;
    const bool filtered = runUnder(refusals, [&] {
      attempt = std::make_shared<LocalConnection>(std::move(local), std::move(done));
      ++lowered;
    });
    if (!filtered) unfiltered = true;
    return attempt;
  };
  const Outcome outcome = connect(host);
  if (unfiltered.load()) GTEST_SKIP() << "this system offers no seccomp filters";
  ASSERT_EQ(lowered.load(), 1);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, 1000003);

  // With descriptors again the same device is connected.
  context_->makeLocal = nullptr;
  const Outcome again = connect(host);
  ASSERT_TRUE(again.ok) << again.error;
  again.connection->close();
}

// ---- behind NATs (network namespaces)

// The whole client runs on host A: the test thread enters host A's namespace before the client
// peer exists, so every thread and socket the library makes belongs there (each test is its own
// process under CTest, so the library's IO service starts there too). The world (base station,
// gateways, STUN on the public side, the device on host B behind its NAT) is started first, from
// the test's own namespace.
class ClientPeerEndToEndNat : public ClientPeerEndToEnd {
 protected:
  void SetUp() override {
    ClientPeerEndToEnd::SetUp();
    std::string reason;
    if (!testing::NatNetwork::available(&reason)) GTEST_SKIP() << reason;
    network_ = std::make_unique<testing::NatNetwork>();
    own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_, 0);
  }
  void TearDown() override {
    stopAll();
    leaveHostA();
    network_.reset();
    if (own_ >= 0) ::close(own_);
    TarvoIoService::shutdownSingleton();
    ClientPeerEndToEnd::TearDown();
  }
  void enterHostA() {
    const int fd = ::open(("/var/run/netns/" + network_->hostA()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    inHostA_ = true;
  }
  void leaveHostA() {
    if (inHostA_ && own_ >= 0) ::setns(own_, CLONE_NEWNET);
    inHostA_ = false;
  }

  // Connects from host A behind `natA` to the device behind an endpoint-independent NAT, with
  // `loss` percent of the UDP between the hosts lost; one DATA answer comes back.
  void run(testing::NatKind natA, int rendezvousMs, int loss, bool tcpGatewayUp, const char* path,
           testing::NatKind natB = testing::NatKind::EndpointIndependent) {
    std::string error;
    ASSERT_TRUE(network_->up(natA, natB, 0, &error)) << error;
    DeviceWorldOptions options = deviceOptions();
    options.network = network_.get();
    options.tcpGatewayUp = tcpGatewayUp;
    // The device's IPX says what its NAT does (7: port-changing).
    if (natB == testing::NatKind::PortChanging) options.deviceNatFlags = 7;
    // With UDP lost either relay may carry the data first: a test of the TCP relay offers it
    // alone.
    const std::string expected = path;
    options.offerWebsocketGateway = expected != "tcp";
    world_ = std::make_unique<DeviceWorld>(options);
    ASSERT_TRUE(world_->start(&error)) << error;
    if (loss > 0) {
      ASSERT_TRUE(world_->setDeviceUdpLoss(loss));
    }
    localAddressTarget_ = testing::NatNetwork::serverAddress1().to_string();
    enterHostA();
    start(options, {"rendezvousTimeout=" + std::to_string(rendezvousMs)},
          std::chrono::milliseconds(rendezvousMs + 20000));
    const Outcome outcome = connect();
    ASSERT_TRUE(outcome.ok) << outcome.error;
    expectAnswered(*outcome.connection);
    ASSERT_TRUE(world_->waitForAnswered(1, 5s));
    const auto sessions = world_->sessions();
    ASSERT_EQ(sessions.size(), 1U);
    const std::string which = path;
    EXPECT_EQ(sessions[0].udpRequests, which == "udp" ? 1 : 0);
    EXPECT_EQ(sessions[0].tcpRequests, which == "tcp" ? 1 : 0);
    EXPECT_EQ(sessions[0].websocketRequests, which == "websocket" ? 1 : 0);
    if (which == "udp") {
      EXPECT_TRUE(sessions[0].rendezvousOk);
      // What the base station told the device is the client's NAT's public side.
      EXPECT_EQ(sessions[0].keys.clientIpx.globalEndpoint().address(),
                testing::NatNetwork::natAPublic());
    }
    expectOneNotification(world_->spId());
    outcome.connection->close();
  }

  std::unique_ptr<testing::NatNetwork> network_;
  int own_ = -1;
  bool inHostA_ = false;
};

TEST_F(ClientPeerEndToEndNat, DirectBehindEndpointIndependentNat) {
  run(testing::NatKind::EndpointIndependent, 5000, 0, true, "udp");
}

// Against the port-changing NAT the rendezvous needs brute force and a few seconds.
TEST_F(ClientPeerEndToEndNat, DirectBehindPortChangingNat) {
  run(testing::NatKind::PortChanging, 30000, 0, true, "udp");
}

// The device behind the port-changing NAT, the client behind the port-keeping one: the
// rendezvous' brute force runs from the device's side.
TEST_F(ClientPeerEndToEndNat, DirectWithTheDeviceBehindAPortChangingNat) {
  run(testing::NatKind::EndpointIndependent, 30000, 0, true, "udp", testing::NatKind::PortChanging);
}

// Both behind port-changing NATs: the rendezvous ends at its limit and the relay carries the
// request.
TEST_F(ClientPeerEndToEndNat, BothBehindPortChangingNatsGoOverTheRelay) {
  run(testing::NatKind::PortChanging, 1500, 0, true, "tcp", testing::NatKind::PortChanging);
}

// The client behind a NAT that lets anyone in to a mapped port, the device behind either
// masquerade: direct UDP.
TEST_F(ClientPeerEndToEndNat, DirectThroughAFullConeNat) {
  run(testing::NatKind::FullCone, 5000, 0, true, "udp");
}

TEST_F(ClientPeerEndToEndNat, DirectThroughAFullConeNatToAPortChangingOne) {
  run(testing::NatKind::FullCone, 30000, 0, true, "udp", testing::NatKind::PortChanging);
}

// Both hosts behind one NAT, which hairpins: each reaches the other only through the NAT's
// public address (the router drops what goes between its two LANs without passing it).
TEST_F(ClientPeerEndToEndNat, DirectThroughTheHairpinOfASharedNat) {
  run(testing::NatKind::FullCone, 5000, 0, true, "udp", testing::NatKind::SharedWithA);
  if (HasFatalFailure()) return;
  const auto sessions = world_->sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].deviceIpx.globalEndpoint().address(), testing::NatNetwork::natAPublic());
}

// NAT A forgets the client's mapping in the middle of a direct connection: the device's packets
// are dropped at the router until the client sends again. The next keep-alive (sent because
// the interval passed without traffic both ways) opens the mapping again, and the framing goes
// on over the same direct path: no relay, no second session.
TEST_F(ClientPeerEndToEndNat, ExpiredMappingIsOpenedAgainByTheKeepAlive) {
  std::string reason;
  if (!testing::NatNetwork::canForgetMappings(&reason)) {
    std::cout << "Skipping: " << reason << std::endl;
    GTEST_SKIP() << reason;
  }
  std::string error;
  ASSERT_TRUE(network_->up(testing::NatKind::EndpointIndependent,
                           testing::NatKind::EndpointIndependent, 0, &error))
      << error;
  DeviceWorldOptions options = deviceOptions();
  options.network = network_.get();
  world_ = std::make_unique<DeviceWorld>(options);
  ASSERT_TRUE(world_->start(&error)) << error;
  localAddressTarget_ = testing::NatNetwork::serverAddress1().to_string();
  enterHostA();
  start(options,
        {"rendezvousTimeout=5000", "microKeepAliveInterval=300", "microKeepAliveTimeOut=3000"},
        25s);
  const Outcome outcome = connect();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  expectAnswered(*outcome.connection);
  ASSERT_TRUE(world_->waitForAnswered(1, 5s));

  const auto keepAlives = [&] {
    const auto sessions = world_->sessions();
    return sessions.empty() ? std::size_t{0} : sessions[0].controlCodes.size();
  };
  const std::size_t before = keepAlives();
  ASSERT_TRUE(network_->forgetMappingsOfNatA(&error)) << error;
  // A keep-alive that left after the flush reached the device: the mapping is open again.
  ASSERT_TRUE(waitUntil([&] { return keepAlives() > before; }, 10s));
  expectAnswered(*outcome.connection);
  ASSERT_TRUE(world_->waitForAnswered(2, 5s));
  const auto sessions = world_->sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].udpRequests, 2);
  EXPECT_EQ(sessions[0].tcpRequests, 0);
  EXPECT_EQ(sessions[0].websocketRequests, 0);
  EXPECT_EQ(world_->cpConnSp().total(), 1);
  outcome.connection->close();
}

// The rendezvous ends on the client's side only: the client's packets of sequence 1 and 2 never
// reach the device (sequence 2 is the last packet of an exchange; dropping the client's 1s too
// keeps the device from finishing an exchange it began itself). The client concludes and takes
// the direct path; the device runs to its limit. The request that follows is not answered and
// the framing closes through the keep-alive time-out; it does not go over to a relay.
TEST_F(ClientPeerEndToEndNat, RendezvousEndingOnTheClientsSideOnlyClosesAtTheKeepAliveTimeOut) {
  std::string error;
  ASSERT_TRUE(network_->up(testing::NatKind::EndpointIndependent,
                           testing::NatKind::EndpointIndependent, 0, &error))
      << error;
  // UDP payload after the 8-byte UDP header: type at byte 8, sequence at bytes 12 and 13.
  ASSERT_TRUE(network_->addDropRule(
      {"ip", "saddr", testing::NatNetwork::natAPublic().to_string(), "udp", "dport", "!=", "0",
       "@th,128,8", "131", "@th,160,16", "{", "1,", "2", "}"},
      &error))
      << error;
  DeviceWorldOptions options = deviceOptions();
  options.network = network_.get();
  world_ = std::make_unique<DeviceWorld>(options);
  ASSERT_TRUE(world_->start(&error)) << error;
  localAddressTarget_ = testing::NatNetwork::serverAddress1().to_string();
  enterHostA();
  start(options,
        {"rendezvousTimeout=2000", "microKeepAliveInterval=300", "microKeepAliveTimeOut=3000"},
        25s);
  const auto connectStart = std::chrono::steady_clock::now();
  const Outcome outcome = connect();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_TRUE(world_->waitForSession(5s));
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto sessions = world_->sessions();
        return !sessions.empty() && sessions[0].rendezvousDone;
      },
      10s));
  EXPECT_FALSE(world_->sessions()[0].rendezvousOk);

  const Bytes request = {'p', 'i', 'n', 'g'};
  EXPECT_EQ(outcome.connection->send(request.data(), request.size()),
            static_cast<int>(request.size()));
  // Nothing comes back: the wait ends when the framing closes, not with data.
  ASSERT_TRUE(waitUntil(
      [&] {
        EXPECT_NE(outcome.connection->waitForData(100'000), AbstractConnection::kOk);
        return outcome.connection->isClosed();
      },
      30s));
  // The first keep-alive time-out is at least its minimum after the framing started (which
  // was after the connect began): nothing closed the framing sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - connectStart,
            std::chrono::milliseconds(FramingKeepAlive::kFirstTimeoutMinimum));
  const auto sessions = world_->sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_EQ(sessions[0].udpRequests + sessions[0].tcpRequests + sessions[0].websocketRequests, 0);
  outcome.connection->close();
}

TEST_F(ClientPeerEndToEndNat, LostUdpGoesOverTheTcpRelay) {
  run(testing::NatKind::EndpointIndependent, 1500, 100, true, "tcp");
}

TEST_F(ClientPeerEndToEndNat, LostUdpGoesOverTheWebSocketRelay) {
  run(testing::NatKind::EndpointIndependent, 1500, 100, false, "websocket");
}

}  // namespace
}  // namespace tarvo::test
