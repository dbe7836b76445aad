// Filtering test and defect-firewall test: decision tables, a real server, and a double for
// the answers a real server does not give.
#include <thread>

#include "base/log.h"
#include "stun_test_util.h"
#include "support/log_capture.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"

namespace tarvo::stun::test {
namespace {

using tarvo::testing::standardAnswer;
using tarvo::testing::StunAnswer;
using tarvo::testing::StunDouble;
using tarvo::testing::StunReply;
using tarvo::testing::StunRequest;

// An answer to the change-IP request settles the result alone: {true, false} is INDEPENDENT even
// though the change-port answer is absent. The port answer counts only when the IP answer is
// missing.
TEST(FilteringClassificationTest, ChangeIpAnswerDecides) {
  const struct {
    bool changeIp;
    bool changePort;
    StunFilteringType expected;
  } cases[] = {
      {true, true, StunFilteringType::INDEPENDENT},
      {true, false, StunFilteringType::INDEPENDENT},
      {false, true, StunFilteringType::ADDRESS_DEPENDENT},
      {false, false, StunFilteringType::PORT_DEPENDENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StunFilteringTest::classify(c.changeIp, c.changePort), c.expected)
        << c.changeIp << c.changePort;
  }
}

// There is no verdict when either endpoint is unset or the mapping is symmetric, since a symmetric
// mapping differs per destination anyway. Otherwise the verdict is true when the two endpoints
// differ in address or in port.
TEST(DefectFirewallDecisionTest, Table) {
  const UdpEndpoint none;
  const UdpEndpoint a = ep("198.51.100.1", 4000);
  const UdpEndpoint samePortOtherIp = ep("198.51.100.2", 4000);
  const UdpEndpoint sameIpOtherPort = ep("198.51.100.1", 4001);
  const struct {
    UdpEndpoint first;
    UdpEndpoint second;
    bool symmetric;
    std::optional<bool> expected;
  } cases[] = {
      {none, a, false, std::nullopt},           {none, none, true, std::nullopt},
      {a, none, false, std::nullopt},           {a, a, true, std::nullopt},
      {a, sameIpOtherPort, true, std::nullopt}, {a, a, false, false},
      {a, sameIpOtherPort, false, true},        {a, samePortOtherIp, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StunDefectFirewall::decide(c.first, c.second, c.symmetric), c.expected)
        << c.first << " " << c.second << " " << c.symmetric;
  }
}

TEST(DefectFirewallDecisionTest, WaitIsTwiceTheRoundTripInWholeMilliseconds) {
  const std::int64_t ms = 1000000;
  EXPECT_EQ(StunDefectFirewall::waitFor(0, 37 * ms), 74ms);
  // The round trip of 37.5 ms is cut to 37 before it is doubled. Doubling first would give 75.
  EXPECT_EQ(StunDefectFirewall::waitFor(5 * ms, 5 * ms + 37 * ms + ms / 2), 74ms);
  // One nanosecond short of a millisecond counts as zero, so the wait may be nothing at all.
  EXPECT_EQ(StunDefectFirewall::waitFor(100, 100 + ms - 1), 0ms);
}

// A STUN double with a primary socket (0) on 127.0.0.1, an alternate port (1) on the same
// address and an alternate address (2) on 127.0.0.2 at the alternate port.
class StunDoubleTest : public StunTest {
 protected:
  void SetUp() override {
    StunTest::SetUp();
    // Port 0 lets the system choose a free port for each of the two sockets.
    double_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.1", 0), ep("127.0.0.1", 0)});
    // Needs double_ to exist already, because it takes over the port the system gave to socket 1.
    // Within this double the socket has index 0.
    alternate_ = std::make_unique<StunDouble>(
        std::vector<UdpEndpoint>{ep("127.0.0.2", double_->endpoint(1).port())});
  }
  void TearDown() override {
    StunTest::TearDown();
    alternate_.reset();
    double_.reset();
  }
  UdpEndpoint primary() const { return double_->endpoint(0); }
  UdpEndpoint alternateAddress() const { return alternate_->endpoint(0); }

  std::unique_ptr<StunDouble> double_;
  std::unique_ptr<StunDouble> alternate_;
};

using FilteringTest = StunDoubleTest;
using FilteringTurnserverTest = TurnserverTest;
using DefectFirewallTest = StunDoubleTest;
using DefectFirewallTurnserverTest = TurnserverTest;

TEST_F(FilteringTurnserverTest, RealServerWithoutNatIsIndependent) {
  auto test = std::make_shared<StunFilteringTest>();
  test->start(server_.primary());
  // The result is polled because it starts as PORT_DEPENDENT and changes only when an answer
  // arrives.
  EXPECT_TRUE(waitUntil([&] { return test->getResult() == StunFilteringType::INDEPENDENT; }));
  test->stop();
}

TEST_F(FilteringTest, OnlyTheChangePortAnswerGetsThrough) {
  // The double answers the change-port request from its alternate port, with a delay so that
  // the result right after the start is still the initial one. The change-IP request is lost.
  double_->setScript([](const StunRequest& request) {
    // An empty reply list plays the lost request.
    if (request.changeRequest != kChangePortFlag) return std::vector<StunReply>{};
    // The reply names the sending socket, the delay and the bytes: socket 1, after 100 ms.
    return std::vector<StunReply>{{1, 100ms, standardAnswer(request)}};
  });
  auto test = std::make_shared<StunFilteringTest>();
  test->start(primary());
  EXPECT_EQ(test->getResult(), StunFilteringType::PORT_DEPENDENT);
  EXPECT_TRUE(waitUntil([&] { return test->getResult() == StunFilteringType::ADDRESS_DEPENDENT; }));
  test->stop();
  const std::vector<StunRequest> requests = double_->requests();
  // At least two, not exactly two, because the unanswered change-IP request may be sent again
  // before the stop.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].changeRequest, kChangeIpFlag);
  EXPECT_EQ(requests[1].changeRequest, kChangePortFlag);
}

TEST_F(FilteringTest, StopBeforeAnyAnswerLeavesPortDependent) {
  double_->setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 150ms, standardAnswer(request)}};
  });
  auto test = std::make_shared<StunFilteringTest>();
  test->start(primary());
  // Both requests must be out before the stop, or the count at the end would not be 2. Their
  // answers are due 150 ms after arrival, so the stop normally comes first.
  ASSERT_TRUE(double_->waitForRequests(2, 2s));
  test->stop();
  // Outlasts both the answers due at 150 ms and the first retransmission due at 200 ms, so either
  // one would show up in the checks below.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(test->getResult(), StunFilteringType::PORT_DEPENDENT);
  // No retransmission after the stop (the first is due 200 ms after the start).
  EXPECT_EQ(double_->requestCount(), 2u);
}

TEST_F(DefectFirewallTurnserverTest, RealServerWithoutNatIsNoDefectFirewall) {
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(server_.primary(), completion.handler());
  ASSERT_TRUE(completion.waitFor(1));
  // The completion carries the canceled code after a full run as well, so it signals only the end.
  // The verdict has to be read from getResult.
  EXPECT_EQ(std::get<0>(completion.at(0)), canceledCode());
  EXPECT_EQ(test->getResult(false), std::optional<bool>(false));
  // The argument works like the symmetric flag of decide: the same finished run gives false for
  // one value and no verdict for the other.
  EXPECT_EQ(test->getResult(true), std::nullopt);
  test->stop();
  // Gives a second completion, set off by the stop, time to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(completion.count(), 1u);
}

TEST_F(DefectFirewallTest, NewMappingAfterTheUnsolicitedAnswerIsADefect) {
  const UdpEndpoint alternate = alternateAddress();
  double_->setScript([alternate](const StunRequest& request) {
    // The change requests stay unanswered. The plain request is answered with the sender's own
    // endpoint and names the alternate address, which is where the third request goes.
    if (request.changeRequest != 0) return std::vector<StunReply>{};
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request, alternate)}};
  });
  alternate_->setScript([](const StunRequest& request) {
    return std::vector<StunReply>{
        {0, 0ms, StunAnswer(request).mapped(ep("127.0.0.9", 40000)).bytes()}};
  });
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(primary(), completion.handler());
  ASSERT_TRUE(completion.waitFor(1));
  EXPECT_EQ(std::get<0>(completion.at(0)), canceledCode());
  EXPECT_EQ(test->getResult(false), std::optional<bool>(true));
  EXPECT_EQ(test->getResult(true), std::nullopt);
  // One plain request and a burst of change-IP-and-port requests (one id) to the server, then
  // the third request to the alternate address. The wait is 2 x a round trip under 1 ms, so the
  // test may end before the whole burst has gone out.
  const std::vector<StunRequest> requests = double_->requests();
  // One plain request plus one to three of the burst.
  ASSERT_GE(requests.size(), 2u);
  ASSERT_LE(requests.size(), 4u);
  EXPECT_EQ(requests[0].changeRequest, 0u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].changeRequest, kChangeIpFlag | kChangePortFlag);
    // The burst is one transaction sent repeatedly, so its requests share the id of the first.
    EXPECT_EQ(requests[i].transactionId, requests[1].transactionId);
  }
  ASSERT_EQ(alternate_->requestCount(), 1u);
  EXPECT_EQ(alternate_->requests()[0].changeRequest, 0u);
}

TEST_F(DefectFirewallTest, XorOnlyAnswersLeaveNoVerdict) {
  const UdpEndpoint alternate = alternateAddress();
  double_->setScript([alternate](const StunRequest& request) {
    // Carries the XOR form of the mapped address but not the plain one. The verdict compares plain
    // mapped addresses, so none can be reached, yet the alternate address is still read and the
    // third request still goes out.
    return std::vector<StunReply>{
        {0, 0ms, StunAnswer(request).xorMapped(request.sender).other(alternate).bytes()}};
  });
  alternate_->setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, StunAnswer(request).xorMapped(request.sender).bytes()}};
  });
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(primary(), completion.handler());
  ASSERT_TRUE(completion.waitFor(1));
  EXPECT_EQ(alternate_->requestCount(), 1u);
  EXPECT_EQ(test->getResult(false), std::nullopt);
}

TEST_F(DefectFirewallTest, ThirdRequestWaitsTwiceTheFirstRoundTrip) {
  const UdpEndpoint alternate = alternateAddress();
  double_->setScript([alternate](const StunRequest& request) {
    if (request.changeRequest != 0) return std::vector<StunReply>{};
    // The delay sets the measured round trip and with it the wait. Both servers report the
    // sender's real endpoint, so the verdict is false.
    return std::vector<StunReply>{{0, 150ms, standardAnswer(request, alternate)}};
  });
  alternate_->setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(primary(), completion.handler());
  ASSERT_TRUE(completion.waitFor(1));
  EXPECT_EQ(test->getResult(false), std::optional<bool>(false));
  const std::vector<StunRequest> requests = double_->requests();
  ASSERT_GE(requests.size(), 2u);
  ASSERT_EQ(alternate_->requestCount(), 1u);
  // Round trip >= 150 ms, so the third request leaves >= 300 ms after the burst.
  const auto wait = alternate_->requests()[0].arrival - requests[1].arrival;
  // The bound is 5 ms below 2 x 150 ms to leave room for jitter in the arrival times.
  EXPECT_GE(wait, 295ms);
  // The extra 2 s is slack for a busy machine.
  EXPECT_LE(wait, 300ms + 2s);
}

TEST_F(DefectFirewallTest, StopDuringTheWaitSendsNoThirdRequest) {
  const UdpEndpoint alternate = alternateAddress();
  double_->setScript([alternate](const StunRequest& request) {
    if (request.changeRequest != 0) return std::vector<StunReply>{};
    return std::vector<StunReply>{{0, 200ms, standardAnswer(request, alternate)}};
  });
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(primary(), completion.handler());
  // The burst shows that the first answer came in and the wait (about 400 ms) has begun.
  ASSERT_TRUE(double_->waitForRequests(2, 3s));
  test->stop();
  ASSERT_TRUE(completion.waitFor(1));
  EXPECT_EQ(std::get<0>(completion.at(0)), canceledCode());
  // Longer than the wait of about 400 ms that was cut short, so a third request that escaped the
  // stop would have arrived by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(alternate_->requestCount(), 0u);
  EXPECT_EQ(completion.count(), 1u);
  // Only the first mapping was learned, and one endpoint alone gives no verdict.
  EXPECT_EQ(test->getResult(false), std::nullopt);
}

TEST_F(DefectFirewallTest, StopWhileTheFirstRequestWaitsCompletesOnceWithTheErrorLine) {
  logStartup();
  // Opened before the run starts so that the error line written around the stop is caught.
  tarvo::test::LogCapture capture;
  auto test = std::make_shared<StunDefectFirewall>();
  test->init();
  ErrorCalls completion;
  test->start(primary(), completion.handler());
  // The stop has to hit a request that is already out and still open.
  ASSERT_TRUE(double_->waitForRequests(1, 2s));
  test->stop();
  ASSERT_TRUE(completion.waitFor(1));
  EXPECT_EQ(std::get<0>(completion.at(0)), canceledCode());
  // Polled, since the line need not be there by the time the completion has run.
  EXPECT_TRUE(
      waitUntil([&] { return capture.contains("could not get response from stunserver."); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(completion.count(), 1u);
  // Without a first answer there is no round trip to measure, so the burst must not follow.
  EXPECT_EQ(double_->requestCount(), 1u);
}

}  // namespace
}  // namespace tarvo::stun::test
