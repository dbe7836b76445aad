// STUN client: mapping classification, a real server without NAT, doubles for NAT-like
// answers, the single completion under racing handlers, and the synchronous probe.
#include <array>
#include <atomic>
#include <sstream>
#include <thread>

#include "stun_test_util.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_error.h"
#include "util/udp_socket.h"

namespace tarvo::stun::test {
namespace {

using tarvo::testing::StunAnswer;
using tarvo::testing::StunDouble;
using tarvo::testing::StunReply;
using tarvo::testing::StunRequest;

TEST(MappingClassificationTest, Table) {
  const UdpEndpoint none;
  const UdpEndpoint local = ep("192.168.1.2", 4000);
  const UdpEndpoint mapped = ep("198.51.100.7", 4000);
  const UdpEndpoint other = ep("198.51.100.7", 4001);
  const UdpEndpoint third = ep("198.51.100.7", 4002);
  const struct {
    const char* name;
    UdpEndpoint mapped;
    UdpEndpoint atAddress;
    UdpEndpoint atPort;
    StunMappingType expected;
  } cases[] = {
      {"no answer", none, none, none, StunMappingType::BLOCKED},
      {"no answer, alternates known", none, mapped, mapped, StunMappingType::BLOCKED},
      {"mapped is local", local, none, none, StunMappingType::NO_NAT},
      {"mapped is local, alternates differ", local, other, third, StunMappingType::NO_NAT},
      {"alternate address unknown", mapped, none, mapped, StunMappingType::NAT},
      {"alternate port unknown", mapped, mapped, none, StunMappingType::NAT},
      {"same everywhere", mapped, mapped, mapped, StunMappingType::INDEPENDENT},
      {"same at address, other at port", mapped, mapped, other, StunMappingType::INDEPENDENT},
      {"same at port only", mapped, other, mapped, StunMappingType::ADDRESS_DEPENDENT},
      {"different everywhere", mapped, other, third, StunMappingType::PORT_DEPENDENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyMapping(local, c.mapped, c.atAddress, c.atPort), c.expected) << c.name;
  }
  // A local endpoint with the unknown address (finder failed) never gives NO_NAT.
  EXPECT_EQ(classifyMapping(ep("0.0.0.0", 4000), ep("127.0.0.1", 4000), none, none),
            StunMappingType::NAT);
}

using StunClientTurnserverTest = TurnserverTest;
using DoneCalls = Calls<>;

TEST_F(StunClientTurnserverTest, NoNatWithHairpinIndependentFilteringAndNoDefectFirewall) {
  setStunClientSettings(loopbackSettings(std::to_string(server_.port())));
  DoneCalls done;
  auto client = StunClient::create(io(), "127.0.0.1", done.handler());
  ASSERT_TRUE(done.waitFor(1, 10s));
  EXPECT_TRUE(client->finished());
  // Completion waits for the filtering test, so its result is there at once.
  const StunClientResult result = client->getResult();
  EXPECT_EQ(result.filtering, StunFilteringType::INDEPENDENT);
  const unsigned short port = client->getStunMapping()->getStunSocket()->localEndpoint().port();
  const UdpEndpoint own = ep("127.0.0.1", port);
  EXPECT_EQ(result.mapping, StunMappingType::NO_NAT);
  EXPECT_TRUE(result.hairpin);
  EXPECT_EQ(result.missingFirewall, std::optional<bool>(false));
  EXPECT_TRUE(result.portPreserving);
  EXPECT_FALSE(result.genericNatAlg);
  EXPECT_FALSE(result.globalIpChanges);
  EXPECT_EQ(result.localEndpoint, own);
  EXPECT_EQ(result.mappedEndpoint, own);
  EXPECT_EQ(result.mappedChangedAddress, own);
  EXPECT_EQ(result.mappedChangedPort, own);
  EXPECT_EQ(result.fastestServer, server_.primary());
  EXPECT_EQ(result.knownServers, std::set<UdpEndpoint>{server_.primary()});
  EXPECT_FALSE(result.nat64.present);
  EXPECT_LT(result.dnsLatencyMs, 5000u);
  EXPECT_LT(result.udpLatencyMs, 5000u);
  const IpxInfo ipx = client->getIPX();
  EXPECT_EQ(ipx.privateEndpoint(), own);
  EXPECT_EQ(ipx.globalEndpoint(), own);
  EXPECT_EQ(ipx.flags(), 0);
  client->stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.count(), 1u);
}

TEST_F(StunClientTurnserverTest, SynchronousProbeAndItsReport) {
  setStunClientSettings(loopbackSettings(std::to_string(server_.port())));
  const StunClientResult result = runStunProbe();
  EXPECT_EQ(result.mapping, StunMappingType::NO_NAT);
  EXPECT_EQ(result.fastestServer, server_.primary());
  std::ostringstream report;
  report << result;
  const std::string text = report.str();
  EXPECT_EQ(text.rfind("STUN client was examined with success and is P2P enabled\n", 0), 0u)
      << text;
  std::ostringstream server;
  server << " - " << server_.primary() << "\n";
  EXPECT_NE(text.find(server.str()), std::string::npos) << text;
  EXPECT_NE(text.find("Stun mapping type   : NO_NAT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Hairpin             : 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNo Nat64 available.\n"), std::string::npos) << text;
}

class StunClientDoubleTest : public StunTest {
 protected:
  void SetUp() override {
    StunTest::SetUp();
    server_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.1", 0), ep("127.0.0.1", 0)});
    alternate_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.2", server_->endpoint(1).port())});
    setStunClientSettings(loopbackSettings(std::to_string(server_->endpoint(0).port())));
  }
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    StunTest::TearDown();
    alternate_.reset();
    server_.reset();
  }
  // Answers plain requests only: the primary with `mapped`, the alternate port with `atPort`,
  // the alternate address with `atAddress`. Change requests are lost.
  void answer(const UdpEndpoint& mapped, const UdpEndpoint& atPort, const UdpEndpoint& atAddress) {
    const UdpEndpoint other = alternate_->endpoint(0);
    server_->setScript([=](const StunRequest& request) {
      if (request.changeRequest.value_or(0) != 0) return std::vector<StunReply>{};
      const UdpEndpoint seen = request.socketIndex == 0 ? mapped : atPort;
      return std::vector<StunReply>{
          {request.socketIndex, 0ms, StunAnswer(request).xorMapped(seen).other(other).bytes()}};
    });
    alternate_->setScript([=](const StunRequest& request) {
      return std::vector<StunReply>{{0, 0ms, StunAnswer(request).xorMapped(atAddress).bytes()}};
    });
  }
  // Runs the client to its end, so the result read afterwards is final: read while the
  // filtering test was still asking, it would depend on how far that test had come.
  void startClient() {
    client_ = StunClient::create(io(), "127.0.0.1", done_.handler());
    ASSERT_TRUE(done_.waitFor(1, 20s));
  }

  std::unique_ptr<StunDouble> server_;
  std::unique_ptr<StunDouble> alternate_;
  std::shared_ptr<StunClient> client_;
  DoneCalls done_;
};

TEST_F(StunClientDoubleTest, AddressDependentMappingIsASymmetricNatForIpx) {
  const UdpEndpoint mapped = ep("127.0.0.7", 5000);
  answer(mapped, mapped, ep("127.0.0.8", 5001));
  startClient();
  const StunClientResult result = client_->getResult();
  EXPECT_EQ(result.mapping, StunMappingType::ADDRESS_DEPENDENT);
  EXPECT_TRUE(result.globalIpChanges);
  EXPECT_FALSE(result.portPreserving);
  // The symmetric mapping makes the defect-firewall verdict moot.
  EXPECT_EQ(result.missingFirewall, std::nullopt);
  const IpxInfo ipx = client_->getIPX();
  EXPECT_EQ(ipx.flags(), static_cast<std::uint8_t>(IpxNatType::SymNAT));
  EXPECT_EQ(ipx.globalEndpoint(), mapped);
  EXPECT_EQ(ipx.privateEndpoint(), client_->getLocalEndpoint());
}

TEST_F(StunClientDoubleTest, IndependentMappingBehindANat) {
  const UdpEndpoint mapped = ep("127.0.0.7", 5000);
  answer(mapped, mapped, mapped);
  startClient();
  const StunClientResult result = client_->getResult();
  EXPECT_EQ(result.mapping, StunMappingType::INDEPENDENT);
  EXPECT_FALSE(result.globalIpChanges);
  EXPECT_EQ(client_->getIPX().flags(), 0);
  // Change requests are lost here: the filtering is the strictest.
  EXPECT_EQ(result.filtering, StunFilteringType::PORT_DEPENDENT);
}

// The client completes only when the filtering test has its answers: a late answer to the
// change-address request still makes the filtering independent at completion.
TEST_F(StunClientDoubleTest, CompletionWaitsForALateFilteringAnswer) {
  const UdpEndpoint mapped = ep("127.0.0.7", 5000);
  answer(mapped, mapped, mapped);
  const UdpEndpoint other = alternate_->endpoint(0);
  server_->setScript([=](const StunRequest& request) {
    const std::uint32_t change = request.changeRequest.value_or(0);
    // Change-address: answered late; change-port: lost (the filtering test times it out).
    if (change == 0x04) {
      return std::vector<StunReply>{
          {0, 800ms, StunAnswer(request).xorMapped(mapped).other(other).bytes()}};
    }
    if (change != 0) return std::vector<StunReply>{};
    return std::vector<StunReply>{
        {request.socketIndex, 0ms, StunAnswer(request).xorMapped(mapped).other(other).bytes()}};
  });
  client_ = StunClient::create(io(), "127.0.0.1", done_.handler());
  ASSERT_TRUE(done_.waitFor(1, 20s));
  EXPECT_EQ(client_->getResult().filtering, StunFilteringType::INDEPENDENT);
}

TEST_F(StunClientDoubleTest, ResultBeforeAnythingArrived) {
  // A silent server: nothing is learned, and the client runs until stopped.
  client_ = StunClient::create(io(), "127.0.0.1", done_.handler());
  ASSERT_TRUE(waitUntil([&] { return !client_->getResult().knownServers.empty(); }));
  const StunClientResult result = client_->getResult();
  EXPECT_EQ(result.mapping, StunMappingType::BLOCKED);
  EXPECT_EQ(result.filtering, StunFilteringType::PORT_DEPENDENT);
  EXPECT_EQ(result.missingFirewall, std::nullopt);
  EXPECT_EQ(result.mappedEndpoint, UdpEndpoint());
  EXPECT_EQ(result.fastestServer, UdpEndpoint());
  EXPECT_FALSE(result.hairpin);
  EXPECT_EQ(result.knownServers, std::set<UdpEndpoint>{server_->endpoint(0)});
  EXPECT_FALSE(client_->finished());
  EXPECT_EQ(done_.count(), 0u);
  client_->stop();
  client_->stop();
  ASSERT_TRUE(done_.waitFor(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done_.count(), 1u);
}

// The connection takes the mapping test's socket over, so that it keeps the NAT mapping the
// base station was told about (the IPX private endpoint).
class StunSocketHandOverTest : public StunClientDoubleTest {
 protected:
  std::shared_ptr<udp::socket> take() {
    std::shared_ptr<udp::socket> taken =
        client_->getStunMapping()->getStunSocket()->releaseSocket();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(client_->getStunMapping()->getStunSocket()->releaseSocket()) << "handed over once";
    return taken;
  }
  std::size_t requestsFrom(unsigned short port) const {
    std::size_t count = 0;
    for (const StunRequest& request : server_->requests()) {
      if (request.sender.port() == port) ++count;
    }
    return count;
  }
  // The taken socket, after the client was stopped, still receives (no STUN receive of the
  // client takes the datagram) and sends from its own port.
  void expectUsableAfterStop(const std::shared_ptr<udp::socket>& taken, unsigned short port) {
    client_->stop();
    ASSERT_TRUE(done_.waitFor(1));
    EXPECT_TRUE(taken->isOpen());
    Calls<const error_code&, std::size_t> received;
    std::array<std::uint8_t, 64> buffer{};
    UdpEndpoint sender;
    taken->asyncReceiveFrom(buffer.data(), buffer.size(), sender, received.handler());
    server_->sendRaw(0, ep("127.0.0.1", port), std::vector<std::uint8_t>(8, 0x5A));
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_FALSE(std::get<0>(received.at(0)));
    EXPECT_EQ(std::get<1>(received.at(0)), 8u);

    const std::size_t before = server_->requestCount();
    const std::vector<std::uint8_t> datagram(4, 0x01);
    Calls<const error_code&, std::size_t> sent;
    taken->asyncSendTo(datagram.data(), datagram.size(), server_->endpoint(0), sent.handler());
    ASSERT_TRUE(sent.waitFor(1));
    ASSERT_TRUE(server_->waitForRequests(before + 1, 5s));
    EXPECT_EQ(server_->requests().back().sender.port(), port);
  }
};

TEST_F(StunSocketHandOverTest, FinishedProbeHandsOverTheSocketOfItsMapping) {
  const UdpEndpoint mapped = ep("127.0.0.7", 5000);
  answer(mapped, mapped, mapped);
  startClient();
  const IpxInfo ipx = client_->getIPX();
  const StunClientResult result = client_->getResult();
  ASSERT_NE(ipx.privateEndpoint().port(), 0);

  std::shared_ptr<udp::socket> taken = take();
  ASSERT_TRUE(taken);
  error_code error;
  const unsigned short port = taken->localEndpoint(error).port();
  ASSERT_FALSE(error);
  EXPECT_EQ(port, ipx.privateEndpoint().port());
  // What the probe found still describes the socket the connection now uses.
  EXPECT_EQ(client_->getIPX(), ipx);
  EXPECT_EQ(client_->getResult().localEndpoint, result.localEndpoint);
  EXPECT_EQ(client_->getResult().mapping, StunMappingType::INDEPENDENT);

  expectUsableAfterStop(taken, port);
}

TEST_F(StunSocketHandOverTest, ProbeStillAskingStopsUsingTheTakenSocket) {
  // A silent server: the mapping test keeps retransmitting (at 0, 200, 500 ms, ...).
  client_ = StunClient::create(io(), "127.0.0.1", done_.handler());
  ASSERT_TRUE(server_->waitForRequests(1, 5s));
  const unsigned short port = client_->getIPX().privateEndpoint().port();
  ASSERT_NE(port, 0);
  std::shared_ptr<udp::socket> taken = take();
  ASSERT_TRUE(taken);
  const std::size_t sentBefore = requestsFrom(port);
  EXPECT_LE(sentBefore, 2u);
  EXPECT_EQ(client_->getStunMapping()->getStunSocket()->pendingCount(), 0u);
  // Two retransmission times pass: none of them goes out on the taken socket.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(requestsFrom(port), sentBefore);
  EXPECT_FALSE(client_->finished());
  EXPECT_EQ(client_->getIPX().privateEndpoint().port(), port);

  expectUsableAfterStop(taken, port);
}

TEST_F(StunClientDoubleTest, RacingCompletionsRunTheDoneCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    DoneCalls done;
    auto client = StunClient::create(io(), "127.0.0.1", done.handler());
    // The four threads leave the gate together.
    std::atomic<int> waiting{0};
    const auto gate = [&waiting] {
      waiting.fetch_add(1);
      while (waiting.load() < 4) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      gate();
      client->handleMappingTestDone();
    });
    threads.emplace_back([&] {
      gate();
      client->handleFilteringTestDone();
    });
    threads.emplace_back([&] {
      gate();
      client->handleDefectFirewallTestCompleted(canceledCode());
    });
    threads.emplace_back([&] {
      gate();
      client->handleNat64TestDone(error_code());
    });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(done.waitFor(1)) << round;
    EXPECT_TRUE(client->finished());
    // The stopped workers post their own completions too; none of them finishes again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.count(), 1u) << round;
    client->stop();
  }
}

TEST_F(StunClientDoubleTest, ProbeOfASilentServerReturnsWhatIsKnownAtTheDeadline) {
  const auto before = std::chrono::steady_clock::now();
  const StunClientResult result = runStunProbe(300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(result.mapping, StunMappingType::BLOCKED);
  std::ostringstream report;
  report << result;
  EXPECT_EQ(
      report.str().rfind(
          "STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n", 0),
      0u);
}

}  // namespace
}  // namespace tarvo::stun::test
