// Retransmission policies and the retransmittable request, measured on a timestamping sink.
#include <thread>

#include "stun_test_util.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_socket.h"

namespace tarvo::stun::test {
namespace {

using tarvo::testing::standardAnswer;
using tarvo::testing::StunDouble;
using tarvo::testing::StunReply;
using tarvo::testing::StunRequest;

// Sanitizer builds and a loaded machine delay timers; only an upper bound this loose is safe.
constexpr auto kSlack = 1000ms;
// Arrival times are measured from the first arrival; its own delay may exceed a later one's.
constexpr auto kJitter = 5ms;

TEST(RetransmissionPolicyTest, DecisionsAndWaits) {
  struct Step {
    bool retransmit;
    int timeout;
  };
  const auto run = [](RetransmissionPolicy& policy, int transmissions) {
    std::vector<Step> steps;
    for (int i = 0; i < transmissions; ++i) {
      policy.onTransmit();
      steps.push_back({policy.shouldRetransmit(), policy.getTimeout()});
    }
    return steps;
  };
  DefaultRetransmissionPolicy standard;
  const std::vector<Step> standardSteps = run(standard, 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(standardSteps[i].retransmit, i < 6) << i;
    EXPECT_EQ(standardSteps[i].timeout, (i + 2) * 100) << i;
  }
  FastRetransmissionPolicy fast;
  const std::vector<Step> fastSteps = run(fast, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fastSteps[i].retransmit, i < 2) << i;
    EXPECT_EQ(fastSteps[i].timeout, 10) << i;
  }
}

class RetransmitTest : public StunTest {
 protected:
  void SetUp() override {
    StunTest::SetUp();
    socket_ = StunSocket::create();
  }
  void TearDown() override {
    socket_->close();
    socket_.reset();
    StunTest::TearDown();
  }

  // Sends one request to an unanswering sink and checks the arrival schedule and the
  // moment of failure against `expected` (ms after the first transmission).
  void checkSchedule(std::shared_ptr<RetransmissionPolicy> policy, const std::vector<int>& expected,
                     int failureMs) {
    StunDouble sink;
    ResponseCalls calls;
    const StunMessage message = makeBindingRequest(false, false);
    RetransmitableStunRequest::create(socket_, sink.endpoint(), message, calls.handler(),
                                      std::move(policy));
    ASSERT_TRUE(calls.waitFor(1, std::chrono::milliseconds(failureMs) + kSlack + 2s));
    const auto failedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(std::get<0>(calls.at(0)), timedOutCode());
    EXPECT_FALSE(std::get<1>(calls.at(0)));
    // Nothing follows the failure.
    std::this_thread::sleep_for(100ms);
    const std::vector<StunRequest> requests = sink.requests();
    ASSERT_EQ(requests.size(), expected.size());
    const auto first = requests[0].arrival;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].transactionId, message.transactionId.bytes) << i;
      const auto at = requests[i].arrival - first;
      EXPECT_GE(at, std::chrono::milliseconds(expected[i]) - kJitter) << "transmission " << i;
      EXPECT_LE(at, std::chrono::milliseconds(expected[i]) + kSlack) << "transmission " << i;
    }
    const auto failure = failedAt - first;
    EXPECT_GE(failure, std::chrono::milliseconds(failureMs) - kJitter);
    EXPECT_LE(failure, std::chrono::milliseconds(failureMs) + kSlack);
    EXPECT_EQ(calls.count(), 1u);
  }

  std::shared_ptr<StunSocket> socket_;
};

TEST_F(RetransmitTest, DefaultScheduleOnASilentServer) {
  checkSchedule(std::make_shared<DefaultRetransmissionPolicy>(),
                {0, 200, 500, 900, 1400, 2000, 2700}, 3500);
}

TEST_F(RetransmitTest, FastScheduleOnASilentServer) {
  checkSchedule(std::make_shared<FastRetransmissionPolicy>(), {0, 10, 20}, 30);
}

TEST_F(RetransmitTest, LateAnswerToTheFirstTransmissionEndsTheRequest) {
  StunDouble server;
  // The first transmission is answered after the second has gone out (at 200 ms); the answer
  // to the second then finds nobody waiting.
  server.setScript([](const StunRequest& request) {
    if (request.repeat > 1) return std::vector<StunReply>{};
    return std::vector<StunReply>{
        {0, request.repeat == 0 ? 250ms : 100ms, standardAnswer(request)}};
  });
  ResponseCalls calls;
  RetransmitableStunRequest::create(socket_, server.endpoint(), makeBindingRequest(false, false),
                                    calls.handler(),
                                    std::make_shared<DefaultRetransmissionPolicy>());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(std::get<0>(calls.at(0)));
  ASSERT_TRUE(std::get<1>(calls.at(0)));
  EXPECT_EQ(std::get<1>(calls.at(0))->first, server.endpoint());
  // No third transmission (due at 500 ms) and no second call.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(calls.count(), 1u);
}

TEST_F(RetransmitTest, ClosingTheSocketCancelsOnceAndStopsRetransmitting) {
  StunDouble sink;
  ResponseCalls calls;
  RetransmitableStunRequest::create(socket_, sink.endpoint(), makeBindingRequest(false, false),
                                    calls.handler(),
                                    std::make_shared<DefaultRetransmissionPolicy>());
  ASSERT_TRUE(sink.waitForRequests(1, 2s));
  socket_->close();
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ(std::get<0>(calls.at(0)), canceledCode());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.requestCount(), 1u);
  EXPECT_EQ(calls.count(), 1u);
}

TEST_F(RetransmitTest, SendErrorEndsTheRequestWithThatError) {
  ResponseCalls calls;
  RetransmitableStunRequest::create(socket_, ep("127.0.0.1", 0), makeBindingRequest(false, false),
                                    calls.handler(), std::make_shared<FastRetransmissionPolicy>());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_TRUE(std::get<0>(calls.at(0)));
  EXPECT_NE(std::get<0>(calls.at(0)), timedOutCode());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.count(), 1u);
}

TEST_F(RetransmitTest, ARequestWhoseCallerDroppedItStillCompletes) {
  StunDouble server;
  server.setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 50ms, standardAnswer(request)}};
  });
  ResponseCalls calls;
  std::weak_ptr<RetransmitableStunRequest> weak = RetransmitableStunRequest::create(
      socket_, server.endpoint(), makeBindingRequest(false, false), calls.handler(),
      std::make_shared<DefaultRetransmissionPolicy>());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(std::get<0>(calls.at(0)));
  // Once answered, nothing holds the request any more.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace tarvo::stun::test
