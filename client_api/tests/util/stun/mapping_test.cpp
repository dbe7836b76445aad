// Mapping test against a real server and against a double for fastest-server selection,
// inconsistent answers and answers without an alternate address.
#include <thread>

#include "stun_test_util.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_error.h"

namespace tarvo::stun::test {
namespace {

using tarvo::testing::standardAnswer;
using tarvo::testing::StunAnswer;
using tarvo::testing::StunDouble;
using tarvo::testing::StunReply;
using tarvo::testing::StunRequest;

using FastestCalls = Calls<const error_code&, const UdpEndpoint&>;
using DoneCalls = Calls<>;

// Reads the steady clock, which wall-clock changes do not move. The time stamp test compares these
// values directly with those of StunMapping, so both must use the same clock and unit.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class MappingTest : public StunTest {
 protected:
  // The pointer is null when a test ends before it made a mapping. Members are destroyed in
  // reverse order, so fastest_ and done_ would go before mapping_; stopping and releasing it here
  // ends its work while they still exist.
  void TearDown() override {
    if (mapping_) mapping_->stop();
    mapping_.reset();
    StunTest::TearDown();
  }
  // The port goes in as text because the constructor takes a service, which may also be a name.
  void start(const std::string& name, unsigned short port) {
    mapping_ = std::make_shared<StunMapping>(io(), std::to_string(port));
    mapping_->start(name, fastest_.handler(), done_.handler());
  }
  // The endpoint the servers see: the mapping socket on loopback.
  UdpEndpoint own() const {
    // Only the port is taken from the socket; the loopback address is filled in, as the socket's
    // own address need not name it. Call this after start, when mapping_ is set.
    return ep("127.0.0.1", mapping_->getStunSocket()->localEndpoint().port());
  }

  std::shared_ptr<StunMapping> mapping_;
  FastestCalls fastest_;
  DoneCalls done_;
};

using MappingTurnserverTest = TurnserverTest;

TEST_F(MappingTurnserverTest, RealServerWithoutNatSeesTheSameEndpointEverywhere) {
  auto mapping = std::make_shared<StunMapping>(io(), std::to_string(server_.port()));
  FastestCalls fastest;
  DoneCalls done;
  mapping->start("127.0.0.1", fastest.handler(), done.handler());
  // The done callback marks the end of the follow-up requests, so the three mapped endpoints can
  // be read without polling.
  ASSERT_TRUE(done.waitFor(1));
  ASSERT_EQ(fastest.count(), 1u);
  EXPECT_FALSE(std::get<0>(fastest.at(0)));
  EXPECT_EQ(std::get<1>(fastest.at(0)), server_.primary());
  const UdpEndpoint own = ep("127.0.0.1", mapping->getStunSocket()->localEndpoint().port());
  // With no NAT in between, the server sees the socket's own endpoint whichever of its addresses
  // and ports is asked.
  EXPECT_EQ(mapping->mappedEndpoint(), own);
  EXPECT_EQ(mapping->mappedChangedPort(), own);
  EXPECT_EQ(mapping->mappedChangedAddress(), own);
  EXPECT_EQ(mapping->fastestServer(), server_.primary());
  EXPECT_EQ(mapping->knownServers(), std::set<UdpEndpoint>{server_.primary()});
  // The hairpin answer is not waited for; on loopback it is in by now or very soon.
  EXPECT_TRUE(waitUntil([&] { return mapping->hairpin(); }, 2s));
  EXPECT_FALSE(mapping->genericNatAlg());
  // Nobody called stop here: the mapping stops itself and closes its socket once it has finished.
  EXPECT_TRUE(mapping->stopped());
  const StunMapping::TimeStamps stamps = mapping->timeStamps();
  EXPECT_GE(stamps.dnsEnd, stamps.dnsStart);
  EXPECT_GE(stamps.udpEnd, stamps.udpStart);
  EXPECT_TRUE(mapping->getStunSocket()->isClosed());
}

// A double with a primary socket (0) and an alternate port (1) on 127.0.0.1 and an alternate
// address on 127.0.0.2 at the alternate port. The alternate sockets answer with endpoints of
// the test's choice.
class MappingDoubleTest : public MappingTest {
 protected:
  void SetUp() override {
    MappingTest::SetUp();
    server_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.1", 0), ep("127.0.0.1", 0)});
    // Takes the port of socket 1, so server_ has to be created first.
    alternate_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.2", server_->endpoint(1).port())});
  }
  // The base teardown stops the mapping first, so the doubles go only after their client has
  // stopped.
  void TearDown() override {
    MappingTest::TearDown();
    alternate_.reset();
    server_.reset();
  }
  // Primary answers with `mapped` (XOR and plain) and OTHER-ADDRESS; the alternate port and
  // address answer with their own mapped endpoints.
  void answer(const UdpEndpoint& mapped, const UdpEndpoint& atChangedPort,
              const UdpEndpoint& atChangedAddress) {
    const UdpEndpoint other = alternate_->endpoint(0);
    // Captures by value, because the script is kept and runs after this call has returned and the
    // reference parameters are gone.
    server_->setScript([=](const StunRequest& request) {
      // Only the primary socket names the alternate address. That answer is what sets off the
      // follow-up requests.
      if (request.socketIndex == 0) {
        return std::vector<StunReply>{
            {0, 0ms, StunAnswer(request).xorMapped(mapped).mapped(mapped).other(other).bytes()}};
      }
      return std::vector<StunReply>{{1, 0ms, StunAnswer(request).xorMapped(atChangedPort).bytes()}};
    });
    // Sends the plain mapped address alone, so this path also shows that the plain form is used
    // when the XOR form is absent.
    alternate_->setScript([=](const StunRequest& request) {
      return std::vector<StunReply>{{0, 0ms, StunAnswer(request).mapped(atChangedAddress).bytes()}};
    });
  }

  std::unique_ptr<StunDouble> server_;
  std::unique_ptr<StunDouble> alternate_;
};

// The three reported endpoints all differ, so each getter can be traced to the answer it came
// from: 5000 from the primary, 5001 from the alternate port, 5002 from the alternate address.
TEST_F(MappingDoubleTest, FollowUpRequestsGoToTheAlternatePortAndAddress) {
  const UdpEndpoint mapped = ep("127.0.0.7", 5000);
  const UdpEndpoint atPort = ep("127.0.0.7", 5001);
  const UdpEndpoint atAddress = ep("127.0.0.8", 5002);
  answer(mapped, atPort, atAddress);
  start("127.0.0.1", server_->endpoint(0).port());
  ASSERT_TRUE(done_.waitFor(1));
  EXPECT_EQ(mapping_->mappedEndpoint(), mapped);
  EXPECT_EQ(mapping_->mappedChangedPort(), atPort);
  EXPECT_EQ(mapping_->mappedChangedAddress(), atAddress);
  EXPECT_EQ(mapping_->fastestServer(), server_->endpoint(0));
  // The server's address at the alternate port, and the alternate address with its port.
  const std::vector<StunRequest> requests = server_->requests();
  // The first request and the one to the alternate port; the one to the alternate address is
  // counted by alternate_.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].socketIndex, 1u);
  ASSERT_EQ(alternate_->requestCount(), 1u);
  // The mapping test varies the destination itself and does not ask the server to answer from
  // elsewhere, so the change flags stay 0.
  for (const StunRequest& request : requests) EXPECT_EQ(request.changeRequest, 0u);
  EXPECT_EQ(alternate_->requests()[0].changeRequest, 0u);
  // The hairpin request went to 127.0.0.7:5000, where nothing answers.
  EXPECT_FALSE(mapping_->hairpin());
}

TEST_F(MappingDoubleTest, XorMappedAddressWinsAndADifferenceIsAGenericNatAlg) {
  const UdpEndpoint other = alternate_->endpoint(0);
  server_->setScript([other](const StunRequest& request) {
    // The follow-up to the alternate port gets no answer, so the test polls for the flag and does
    // not wait for done_.
    if (request.socketIndex != 0) return std::vector<StunReply>{};
    return std::vector<StunReply>{{0, 0ms,
                                   StunAnswer(request)
                                       .mapped(ep("127.0.0.10", 1111))
                                       .xorMapped(ep("127.0.0.7", 5000))
                                       .other(other)
                                       .bytes()}};
  });
  start("127.0.0.1", server_->endpoint(0).port());
  EXPECT_TRUE(waitUntil([&] { return mapping_->genericNatAlg(); }));
  EXPECT_EQ(mapping_->mappedEndpoint(), ep("127.0.0.7", 5000));
}

TEST_F(MappingDoubleTest, ServerWithoutAlternateAddressNeverCompletes) {
  server_->setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  start("127.0.0.1", server_->endpoint(0).port());
  // The mapped endpoint is recorded even from a server that does not qualify as the fastest for
  // want of an alternate address.
  EXPECT_TRUE(waitUntil([&] { return mapping_->mappedEndpoint() != UdpEndpoint(); }));
  EXPECT_EQ(mapping_->mappedEndpoint(), own());
  // Time for a follow-up request or a callback to show up, if one were wrongly made.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(mapping_->fastestServer(), UdpEndpoint());
  EXPECT_EQ(fastest_.count(), 0u);
  EXPECT_EQ(done_.count(), 0u);
  // Stopped before any qualifying answer: "Canceled" and 0.0.0.0:0, and the done callback.
  mapping_->stop();
  // A repeated stop must not run the callbacks again; the counts after the pause check that.
  // TearDown then stops the mapping once more.
  mapping_->stop();
  ASSERT_TRUE(fastest_.waitFor(1));
  ASSERT_TRUE(done_.waitFor(1));
  EXPECT_EQ(std::get<0>(fastest_.at(0)), makeTarvoErrorCode(tarvoerr::canceled));
  EXPECT_EQ(std::get<1>(fastest_.at(0)), UdpEndpoint());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fastest_.count(), 1u);
  EXPECT_EQ(done_.count(), 1u);
}

TEST_F(MappingDoubleTest, FirstQualifyingServerWinsAndLaterServersAreNotAsked) {
  // The resolved server is slow; a second one, added by hand, answers at once.
  StunDouble second({ep("127.0.0.3", 0)});
  const UdpEndpoint other = alternate_->endpoint(0);
  server_->setScript([other](const StunRequest& request) {
    if (request.socketIndex != 0) return std::vector<StunReply>{};
    // The delay of 200 ms lets the second server win although it is asked later.
    return std::vector<StunReply>{{0, 200ms, standardAnswer(request, other)}};
  });
  second.setScript([other](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request, other)}};
  });
  start("127.0.0.1", server_->endpoint(0).port());
  // The resolved server must have been asked before the other one answers; once a fastest server
  // is known, later ones are skipped.
  ASSERT_TRUE(server_->waitForRequests(1, 2s));
  mapping_->addServer(second.endpoint());
  // Adding the same server twice must lead to one request, as the count of 1 below shows.
  mapping_->addServer(second.endpoint());
  ASSERT_TRUE(fastest_.waitFor(1));
  EXPECT_EQ(std::get<1>(fastest_.at(0)), second.endpoint());
  EXPECT_EQ(mapping_->fastestServer(), second.endpoint());
  EXPECT_EQ(mapping_->knownServers(),
            (std::set<UdpEndpoint>{server_->endpoint(0), second.endpoint()}));
  // Once the fastest server is known nothing more is asked, and the slow answer is ignored.
  StunDouble third({ep("127.0.0.4", 0)});
  mapping_->addServer(third.endpoint());
  // Outlasts the slow answer due at 200 ms, so an overwritten fastest server or a second callback
  // would be seen.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(third.requestCount(), 0u);
  EXPECT_EQ(second.requestCount(), 1u);
  EXPECT_EQ(mapping_->fastestServer(), second.endpoint());
  EXPECT_EQ(fastest_.count(), 1u);
}

TEST_F(MappingDoubleTest, OnlyBindingSuccessResponsesCount) {
  server_->setScript([](const StunRequest& request) {
    // Type 0x0111 is a Binding error response. It carries a valid mapped address, so the message
    // type is the only ground for ignoring it.
    return std::vector<StunReply>{
        {0, 0ms, StunAnswer(request, 0x0111).mapped(request.sender).bytes()}};
  });
  start("127.0.0.1", server_->endpoint(0).port());
  ASSERT_TRUE(server_->waitForRequests(1, 2s));
  // The request count shows only that the server was asked; the pause gives its answer time to
  // arrive and be dropped.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(mapping_->mappedEndpoint(), UdpEndpoint());
}

TEST_F(MappingTest, UnresolvableNameAsksNobodyAndRecordsTheResolutionEnd) {
  // An unknown service name fails before any name server would be asked.
  mapping_ = std::make_shared<StunMapping>(io(), "no-such-stun-service");
  mapping_->start("127.0.0.1", fastest_.handler(), done_.handler());
  // The stamp is 0 until resolution ends, so a nonzero value shows that a failed resolution is
  // recorded too.
  EXPECT_TRUE(waitUntil([&] { return mapping_->timeStamps().dnsEnd != 0; }, 10s));
  EXPECT_TRUE(mapping_->knownServers().empty());
}

// The mapping is never started. Both start stamps must fall between the two clock readings around
// the constructor, and both end stamps stay 0, which means not reached yet.
TEST_F(MappingTest, LatenciesCountFromConstruction) {
  const std::int64_t before = nowNs();
  mapping_ = std::make_shared<StunMapping>(io(), "9");
  const std::int64_t after = nowNs();
  const StunMapping::TimeStamps stamps = mapping_->timeStamps();
  EXPECT_GE(stamps.dnsStart, before);
  EXPECT_LE(stamps.dnsStart, after);
  EXPECT_GE(stamps.udpStart, before);
  EXPECT_LE(stamps.udpStart, after);
  EXPECT_EQ(stamps.dnsEnd, 0);
  EXPECT_EQ(stamps.udpEnd, 0);
}

}  // namespace
}  // namespace tarvo::stun::test
