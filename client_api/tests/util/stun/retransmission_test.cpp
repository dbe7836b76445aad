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

// Sanitizer builds and a loaded machine delay timers; only an upper bound this loose is safe,
// and it is applied to each wait on its own, so delays do not add up against it.
constexpr auto kSlack = 1000ms;

// One transmission and then silence: the request can end only through its send's completion.
class NeverTimesOutPolicy : public RetransmissionPolicy {
 public:
  bool shouldRetransmit() override { return false; }
  void onTransmit() override {}
  int getTimeout() override { return 3600 * 1000; }
};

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
  // moment of failure against `expected` (ms after the first transmission). Lower bounds are
  // taken from before the request was made: no transmission can leave before its waits have
  // passed, however late the first one left. Upper bounds apply to each wait between two
  // arrivals (the sink's kernel time stamps), so a scheduler's delays never add up.
  void checkSchedule(std::shared_ptr<RetransmissionPolicy> policy, const std::vector<int>& expected,
                     int failureMs) {
    StunDouble sink;
    ResponseCalls calls;
    const StunMessage message = makeBindingRequest(false, false);
    const auto created = std::chrono::steady_clock::now();
    RetransmitableStunRequest::create(socket_, sink.endpoint(), message, calls.handler(),
                                      std::move(policy));
    ASSERT_TRUE(calls.waitFor(
        1, std::chrono::milliseconds(failureMs) + kSlack * static_cast<int>(expected.size() + 1)));
    const auto failedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(std::get<0>(calls.at(0)), timedOutCode());
    EXPECT_FALSE(std::get<1>(calls.at(0)));
    // Every transmission reaches the sink, whose thread may record them late on a busy machine;
    // nothing follows the failure.
    EXPECT_TRUE(sink.waitForRequests(expected.size(), 10s));
    std::this_thread::sleep_for(100ms);
    const std::vector<StunRequest> requests = sink.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].transactionId, message.transactionId.bytes);
      EXPECT_GE(requests[i].arrival - created, std::chrono::milliseconds(expected[i]));
      if (i > 0) {
        EXPECT_LE(requests[i].arrival - requests[i - 1].arrival,
                  std::chrono::milliseconds(expected[i] - expected[i - 1]) + kSlack);
      }
    }
    EXPECT_GE(failedAt - created, std::chrono::milliseconds(failureMs));
    EXPECT_LE(failedAt - requests.back().arrival,
              std::chrono::milliseconds(failureMs - expected.back()) + kSlack);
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
  // The answer to the first transmission is held back until the second has arrived, so it is
  // late however slowly the timers run; the second's answer follows it and finds nobody
  // waiting. Later transmissions go unanswered.
  server.setScript([](const StunRequest& request) {
    if (request.repeat != 1) return std::vector<StunReply>{};
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)},
                                  {0, 100ms, standardAnswer(request)}};
  });
  ResponseCalls calls;
  RetransmitableStunRequest::create(socket_, server.endpoint(), makeBindingRequest(false, false),
                                    calls.handler(),
                                    std::make_shared<DefaultRetransmissionPolicy>());
  ASSERT_TRUE(calls.waitFor(1));
  const auto answeredBy = std::chrono::steady_clock::now();
  EXPECT_FALSE(std::get<0>(calls.at(0)));
  ASSERT_TRUE(std::get<1>(calls.at(0)));
  EXPECT_EQ(std::get<1>(calls.at(0))->first, server.endpoint());
  // The answer ended the request: no transmission after it (the next is due 300 ms after the
  // second) and no second call.
  std::this_thread::sleep_for(600ms);
  const std::vector<StunRequest> requests = server.requests();
  EXPECT_GE(requests.size(), 2u);
  for (const StunRequest& request : requests) EXPECT_LE(request.arrival, answeredBy);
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
  // No time-out can come first, however long the send waits for a worker.
  RetransmitableStunRequest::create(socket_, ep("127.0.0.1", 0), makeBindingRequest(false, false),
                                    calls.handler(), std::make_shared<NeverTimesOutPolicy>());
  ASSERT_TRUE(calls.waitFor(1, 30s));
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
