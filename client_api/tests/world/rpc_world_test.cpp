// End to end inside one process: a session logged in with the world's client identity runs
// device requests through its RPC manager against the world's device, whose RPC responder
// answers from the interface document. Requests are checked against their golden encodings;
// the device's bad answers (exceptions of 0 to 4 bytes, short, oversized, late, silent) each
// end in an error while the session and its other requests go on. Each connect waits the
// connect automaton's shortest STUN wait (the loopback STUN double does not answer).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/rpc_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/clientpeer/clientpeer.h"
#include "base/error_catalogue.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "device/rpc_responder.h"
#include "framework/automatalist.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/hex.h"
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
using testing::RpcResponder;

// Runs requests through the client's RPC manager and checks what the caller gets back and, in the
// path test, the raw bytes that the responder recorded. The fixture's start() builds the chain in
// the order of its needs: world, responder, configuration, stored profile, session, manager.
// TearDown() takes it apart from the client end. Both ends load the same interface document, so an
// encoding mistake that they shared would show only against the golden bytes.
const std::string kPassword = "world password";
const std::string kLanHost = "012345678901";

// The query ids and the order and types of the parameters decide the encoding, so a change here
// has to be matched in the golden bytes below.
const char* const kInterface = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/><parameter name="version" type="uint16"/>
    </response></query>
  <query id="20" name="datapointReadValue.json"><request>
    <parameter name="object" type="uint8"/><parameter name="address" type="uint16"/>
    <parameter name="length" type="uint8"/></request>
    <response><parameter name="value" type="int32"/></response></query>
</utarvo_queries>)";

const char* const kPingQuery = "/ping.json?json={\"request\":{}}";
const char* const kReadQuery =
    "/datapointReadValue.json?json={\"request\":{\"object\":3,\"address\":258,\"length\":4}}";
// The same requests as the device must receive them.
const char* const kPingBytes = "00000001";
// The query id comes first as four bytes, 20 being 00000014. The parameters follow in interface
// order: object 3 in one byte, address 258 as 0102 with the high byte first, length 4 in one byte.
// The two bytes of 258 differ, so a swapped order would show as 0201.
const char* const kReadBytes =
    "00000014"
    "03"
    "0102"
    "04";

DeviceWorldOptions deviceOptions() {
  DeviceWorldOptions options;
  options.capabilityBits = {
      {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
  return options;
}

class RpcEndToEnd : public FreshLogTest {
 protected:
  // The order runs from user to used: the manager was built from the session, and the client peer
  // must be joined before the world it talks to stops. The path test also calls this after each
  // case and the framework calls it once more at the end, so it has to cope with pointers that are
  // already null.
  void TearDown() override {
    manager_.reset();
    session_.reset();  // stops and joins the client peer
    if (world_) world_->stop();
    world_.reset();
    FreshLogTest::TearDown();
  }

  // Starts the world with an RPC responder, configures the client for it, logs a session in
  // with the world's client profile and gives its RPC manager the interface.
  void start(DeviceWorldOptions options) {
    // The world has to run first, because the configuration, the STUN settings and the stored
    // certificates below are all taken from it.
    world_ = std::make_unique<DeviceWorld>(std::move(options));
    std::string error;
    ASSERT_TRUE(world_->start(&error)) << error;
    responder_ = std::make_shared<RpcResponder>();
    ASSERT_TRUE(responder_->load(kInterface, &error)) << error;
    // The values are picked apart easily: 772 is 0x0304 and would read as 1027 with its bytes
    // swapped, and -2 below needs the sign of its int32 kept.
    responder_->answerValues("ping.json", R"({"alive": 1, "version": 772})");
    responder_->answerValues("datapointReadValue.json", R"({"value": -2})");
    world_->setAnswerMaker(responder_->answerMaker());

    std::vector<std::string> lines = {"clientPeerWorkers=2",
                                      "clientWebServicePort=0",
                                      "disableReachabilityProbe=1",
                                      "timeoutCP=150",
                                      "maxRetransSP=4",
                                      "rendezvousTimeout=1500",
                                      "localDiscoveryTimeout=300",
                                      "localDiscoveryInterval=50",
                                      "localDiscoveryMaxRetries=1",
                                      "timeoutRemoteMicroComplete=800",
                                      "timeoutRemoteMicroXmit=200"};
    // A discovery port of 0 is replaced by 9, so the client is not configured with port 0.
    lines.push_back("uDevicePort=" + std::to_string(world_->discoveryPort() != 0
                                                        ? world_->discoveryPort()
                                                        : std::uint16_t{9}));
    for (const auto& line : world_->configurationLines()) lines.push_back(line);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    configuration_ = std::make_unique<TestConfiguration>(text);
    ASSERT_TRUE(configuration_->readOk());
    resetLog({"APP.trace"});

    stun::StunClientSettings stun;
    stun.stunService = std::to_string(world_->stunServer().port());
    stun.localAddressTarget = "127.0.0.1";
    stun.nat64Host = "127.0.0.1";
    stun::setStunClientSettings(stun);

    // The profile and the root must both be in the data directory before login(), which is given
    // the email returned here and the password but no certificate.
    const std::string email =
        storeProfile(home_.dataDir(), *world_->clientCertificate(), kPassword);
    storeRoot(home_.dataDir(), *world_->rootCertificate());
    session_ = TarvoSession::create();
    std::int32_t loginError = 0;
    ASSERT_TRUE(session_->login(email, kPassword, loginError, false, nullptr, 0)) << loginError;
    session_->getClientPeer()->automataList()->setTeardownWaitMs(0);
    manager_ = std::make_unique<RpcManager>(session_);
    ASSERT_TRUE(manager_->setDefaultInterface(kInterface, error)) << error;
  }

  // The LAN path alone: the base station is silent, the device answers the pre-shared-key
  // connect for kLanHost.
  void startLan() {
    DeviceWorldOptions options = deviceOptions();
    options.lan = true;
    start(options);
    world_->setSilent(true);
    // The same id and key go to the session and to the device's responder. Their fill bytes
    // differ, so an id and a key that changed places would not match.
    ClientPeer::Key id{};
    ClientPeer::Key key{};
    id.fill(0x11);
    key.fill(0x22);
    ASSERT_TRUE(session_->setSharedKey(kLanHost, id.data(), key.data()));
    testing::LocalConnectResponder::Behaviour behaviour;
    behaviour.deviceId = kLanHost;
    behaviour.pskId = id;
    behaviour.key = key;
    world_->localConnect()->setBehaviour(behaviour);
  }

  struct Result {
    bool ok = false;
    std::string reply;
    // Starts as OK, so another value after a failed call was set by the manager.
    std::int32_t code = OK;
    std::string text;
  };
  // Each call fills a Result of its own and touches no fixture member but manager_, which lets the
  // eight threads below call it at the same time.
  Result invoke(const std::string& url) {
    Result r;
    r.ok = manager_->invoke(url, r.reply, r.code, r.text);
    return r;
  }

  // Declared first and so destroyed last: the data directory outlives the members below it.
  TestDataHome home_;
  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<DeviceWorld> world_;
  std::shared_ptr<RpcResponder> responder_;
  std::shared_ptr<TarvoSession> session_;
  std::unique_ptr<RpcManager> manager_;
};

// Compared as a whole, so the tabs, line breaks and spaces count as well as the values.
const char* const kPingReply =
    "{\n\t\"request\" : {},\n\t\"response\" : \n\t{\n\t\t\"alive\" : 1,\n\t\t\"version\" : 772\n"
    "\t}\n}";

// Each case builds its own world and sends the same two requests, whose bytes at the device must
// not depend on the path.
TEST_F(RpcEndToEnd, RequestsReachTheDeviceOnEachPath) {
  struct Case {
    const char* name;
    bool lan;
    int udpLoss;
    bool tcpGatewayUp;
  };
  // A loss of 100 takes the direct UDP path away, and the last row takes the TCP gateway away too.
  // The LAN row's last two values are not read, because startLan() makes its own options.
  const Case cases[] = {
      {"LAN, pre-shared key", true, 0, true},
      {"direct", false, 0, true},
      {"tcp relay", false, 100, true},
      {"web-socket relay", false, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lan) {
      startLan();
    } else {
      DeviceWorldOptions options = deviceOptions();
      // The gateway is an option and must be set before start(), while the UDP loss is set on the
      // running world and so comes after it.
      options.tcpGatewayUp = c.tcpGatewayUp;
      start(options);
      if (c.udpLoss != 0) {
        ASSERT_TRUE(world_->setDeviceUdpLoss(c.udpLoss));
      }
    }
    const std::string host = c.lan ? kLanHost : world_->spId();
    const Result ping = invoke("tarvo://" + host + kPingQuery);
    ASSERT_TRUE(ping.ok) << errorCodeName(ping.code) << " " << ping.text;
    EXPECT_EQ(ping.reply, kPingReply);
    const Result read = invoke("tarvo://" + host + kReadQuery);
    ASSERT_TRUE(read.ok) << errorCodeName(read.code) << " " << read.text;
    EXPECT_NE(read.reply.find("\"value\" : -2"), std::string::npos) << read.reply;
    EXPECT_NE(read.reply.find("\"address\" : 258"), std::string::npos) << read.reply;
    const std::vector<Bytes> requests = responder_->requests();
    // start() makes a new responder for each case, so the list holds this case's two requests
    // alone, the ping first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(toHex(requests[0]), kPingBytes);
    EXPECT_EQ(toHex(requests[1]), kReadBytes);
    if (c.lan) {
      ASSERT_TRUE(world_->localConnect()->dataPhase());
      // Counted just after the answer left: the client may hold it first.
      const auto phase = world_->localConnect()->dataPhase();
      EXPECT_TRUE(waitUntil([&] { return phase->answered() == 2; }, 5s)) << phase->answered();
      // With no connect counted at the base station, the answers cannot have come through a
      // connection it arranged.
      EXPECT_EQ(world_->cpConnSp().total(), 0);
    }
    // The old client and world must be gone before the next start() replaces them. A failed ASSERT
    // above leaves the test before this line, and the framework's own call then cleans up.
    TearDown();
  }
}

// start() runs once, so every case meets the session that the earlier bad answers left behind.
// Each case sets one bad answer, expects a failure, then restores the good answer and expects the
// full reply without a new login.
TEST_F(RpcEndToEnd, BadAnswersEndInAnErrorAndTheSessionGoesOn) {
  start(deviceOptions());
  const std::string ping = "tarvo://" + world_->spId() + kPingQuery;
  ASSERT_TRUE(invoke(ping).ok);
  struct Case {
    const char* name;
    std::function<void(RpcResponder&)> set;
    std::int32_t code;  // OK: any failure
    const char* text;   // nullptr: not checked
  };
  // The late reply's 1200 ms must stay above the 800 that start() gives
  // timeoutRemoteMicroComplete, or it could arrive in time. The exception rows pass the code and
  // then, where it is not four, the number of bytes sent.
  const Case cases[] = {
      {"exception of four bytes", [](RpcResponder& r) { r.answerException("ping.json", 4); },
       UTARVO_APPLICATION_EXCEPTION, "NP_E_NO_ACCESS"},
      {"unknown exception code", [](RpcResponder& r) { r.answerException("ping.json", 12); },
       UTARVO_APPLICATION_EXCEPTION, "UNKNOWN"},
      {"exception of three bytes", [](RpcResponder& r) { r.answerException("ping.json", 4, 3); },
       OK, nullptr},
      {"exception of no bytes", [](RpcResponder& r) { r.answerException("ping.json", 4, 0); }, OK,
       nullptr},
      {"reply one byte short",
       [](RpcResponder& r) { r.answerShort("ping.json", R"({"alive": 1, "version": 2})"); },
       QUERY_RESPONSE_DECODE_FAILURE, nullptr},
      {"empty reply", [](RpcResponder& r) { r.answerRaw("ping.json", {}); },
       QUERY_RESPONSE_DECODE_FAILURE, nullptr},
      {"reply over 1500 bytes", [](RpcResponder& r) { r.answerOversized("ping.json", 2000); }, OK,
       nullptr},
      {"late reply",
       [](RpcResponder& r) { r.answerLate("ping.json", R"({"alive": 1, "version": 2})", 1200ms); },
       OK, nullptr},
      {"silence", [](RpcResponder& r) { r.answerSilence("ping.json"); }, OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(*responder_);
    const Result bad = invoke(ping);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.code, OK);
    if (c.code != OK) {
      EXPECT_EQ(bad.code, c.code) << errorCodeName(bad.code);
    }
    // The test for null must come first, since comparing a std::string with a null character
    // pointer is undefined.
    if (c.text != nullptr) {
      EXPECT_EQ(bad.text, c.text);
    }
    // The next request is answered (over the kept connection or a new one).
    responder_->answerValues("ping.json", R"({"alive": 1, "version": 772})");
    const Result good = invoke(ping);
    EXPECT_TRUE(good.ok) << errorCodeName(good.code) << " " << good.text;
    // The late reply carries version 2 and this one 772, so a leftover answer taken for the new
    // request would fail here.
    EXPECT_EQ(good.reply, kPingReply);
  }
}

// The opening ping sets up the connection before the threads start, so they find it there instead
// of racing to make it. Odd threads ping and even ones read, which mixes two reply layouts on one
// connection.
TEST_F(RpcEndToEnd, EightThreadsShareOneSessionAndConnection) {
  start(deviceOptions());
  const std::string host = world_->spId();
  ASSERT_TRUE(invoke("tarvo://" + host + kPingQuery).ok);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Result r = invoke("tarvo://" + host + (t % 2 ? kPingQuery : kReadQuery));
        if (!r.ok) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // One opening ping and 8 times 10 threaded requests make 81, so a request that reached the
  // responder twice would show.
  EXPECT_EQ(responder_->requestCount(), 81u);
  EXPECT_EQ(world_->sessions().size(), 1u) << "one connection for every request";
}

}  // namespace
}  // namespace tarvo::test
