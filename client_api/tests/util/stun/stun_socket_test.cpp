// The UDP socket wrapper and the STUN socket's routing of answers by transaction id.
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "stun_test_util.h"
#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_error.h"
#include "util/udp_socket.h"

namespace tarvo::stun::test {
namespace {

using tarvo::testing::standardAnswer;
using tarvo::testing::StunDouble;
using tarvo::testing::StunReply;
using tarvo::testing::StunRequest;

using UdpSocketTest = StunTest;

// After stop() both operations fail with stopped and zero bytes moved, and neither reaches the
// network. The requests return before the outcome is known, so the test waits on each recorder
// instead of reading it straight away. The recorders, buffer and sender are locals that the
// pending operations point into, so both waits must succeed before the function may end.
TEST_F(UdpSocketTest, RequestsAfterStopCompleteWithStoppedThroughTheIoService) {
  auto socket = std::make_shared<udp::socket>(io());
  ASSERT_FALSE(socket->openIpv4());
  socket->stop();
  EXPECT_TRUE(socket->isClosed());
  Calls<const error_code&, std::size_t> received;
  Calls<const error_code&, std::size_t> sent;
  std::array<std::uint8_t, 16> buffer{};
  UdpEndpoint sender;
  socket->asyncReceiveFrom(buffer.data(), buffer.size(), sender, received.handler());
  socket->asyncSendTo(buffer.data(), buffer.size(), ep("127.0.0.1", 9), sent.handler());
  ASSERT_TRUE(received.waitFor(1));
  ASSERT_TRUE(sent.waitFor(1));
  EXPECT_EQ(std::get<0>(received.at(0)), makeTarvoErrorCode(tarvoerr::stopped));
  EXPECT_EQ(std::get<1>(received.at(0)), 0u);
  EXPECT_EQ(std::get<0>(sent.at(0)), makeTarvoErrorCode(tarvoerr::stopped));
}

// close() without stop() leaves the wrapper in a different state: the receive is still passed
// down, and the error comes from the closed handle. The test asks for some error other than
// stopped and does not pin its value.
TEST_F(UdpSocketTest, ClosedHandleGivesTheSocketLayersErrorNotStopped) {
  auto socket = std::make_shared<udp::socket>(io());
  ASSERT_FALSE(socket->openIpv4());
  error_code error;
  socket->close(error);
  EXPECT_FALSE(error);
  Calls<const error_code&, std::size_t> received;
  std::array<std::uint8_t, 16> buffer{};
  UdpEndpoint sender;
  socket->asyncReceiveFrom(buffer.data(), buffer.size(), sender, received.handler());
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_TRUE(std::get<0>(received.at(0)));
  EXPECT_NE(std::get<0>(received.at(0)), makeTarvoErrorCode(tarvoerr::stopped));
}

// Anyone can send datagrams too short for a STUN header: their error lines are limited per
// second, so a flood of them is not a flood of log lines.
TEST_F(UdpSocketTest, ShortDatagramsWriteALimitedNumberOfErrorLines) {
  logShutdown();
  logStartup();
  tarvo::test::LogCapture capture;
  // The limiter is reset before the first datagram, so lines counted by earlier tests do not use
  // up the quota measured here.
  LogRateLimit::resetAll();
  auto socket = std::make_shared<udp::socket>(io());
  ASSERT_FALSE(socket->openIpv4());
  error_code error;
  const std::uint16_t port = socket->localEndpoint(error).port();
  ASSERT_FALSE(error);
  tarvo::test::LoopbackUdpPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  // With 200 datagrams the line count must be below 200 / 4 = 50, yet at least one second's quota.
  // The upper bound is loose because a run that lasts longer than a second is granted a further
  // quota for each new second.
  constexpr int kDatagrams = 200;
  Calls<const error_code&, bool> received;
  auto handler = received.handler();
  for (int i = 0; i < kDatagrams; ++i) {
    // One at a time, so the socket's receive buffer never drops one.
    ASSERT_TRUE(peer.sendTo(ep("127.0.0.1", port), std::vector<std::uint8_t>(19, 0x01)));
    // The receive starts after the send, which works because the kernel queues the datagram on the
    // already bound port. Its 19 bytes are one short of the 20-byte STUN header, so decoding has
    // to fail.
    receiveStunMessage(socket, [handler](const error_code& e, const StunResponse& response) {
      handler(e, response.has_value());
    });
    // Entries add up over the rounds, so round i waits for i + 1 of them: the first round waits
    // for 1, the last for 200. This keeps one send and one receive in step.
    ASSERT_TRUE(received.waitFor(static_cast<std::size_t>(i) + 1));
    // A datagram that cannot be decoded still completes the receive, but without a response. The
    // error code is recorded and deliberately left unchecked.
    EXPECT_FALSE(std::get<1>(received.at(static_cast<std::size_t>(i))));
  }
  const int lines = capture.count("Could not decode stun packet");
  EXPECT_GE(lines, static_cast<int>(LogRateLimit::kDefaultLinesPerSecond));
  EXPECT_LT(lines, kDatagrams / 4);
  socket->stop();
}

// The port is chosen by the kernel while opening, so it can be read back from the local endpoint
// before anything is sent.
TEST_F(UdpSocketTest, OpenIpv4BindsAnEphemeralPort) {
  auto socket = std::make_shared<udp::socket>(io());
  ASSERT_FALSE(socket->openIpv4());
  EXPECT_FALSE(socket->isIpv6());
  error_code error;
  const UdpEndpoint local = socket->localEndpoint(error);
  EXPECT_FALSE(error);
  EXPECT_TRUE(local.address().is_v4());
  EXPECT_NE(local.port(), 0);
}

TEST_F(UdpSocketTest, DualStackSocketReachesIpv4PeersAtTheirMappedAddress) {
  StunDouble peer;
  auto socket = std::make_shared<udp::socket>(io());
  error_code error;
  socket->open(error);
  ASSERT_FALSE(error);
  ASSERT_TRUE(socket->isIpv6());
  // Binding to the IPv6 wildcard leaves the socket open to both families; binding to ::1 would
  // shut out the IPv4 loopback peer.
  socket->bind(UdpEndpoint(boost::asio::ip::address_v6::any(), 0), error);
  ASSERT_FALSE(error);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  Calls<const error_code&, std::size_t> sent;
  socket->asyncSendTo(bytes.data(), bytes.size(), peer.endpoint(), sent.handler());
  ASSERT_TRUE(sent.waitFor(1));
  EXPECT_FALSE(std::get<0>(sent.at(0))) << std::get<0>(sent.at(0)).message();
  // A completed send only means that the kernel took the datagram, so arrival needs its own wait
  // before requests()[0] is read.
  ASSERT_TRUE(peer.waitForRequests(1, 2s));
  EXPECT_EQ(peer.requests()[0].bytes, bytes);
  EXPECT_EQ(peer.requests()[0].sender.address(), make_address("127.0.0.1"));
}

class StunSocketTest : public StunTest {
 protected:
  // The base fixture goes first because the configuration must exist before the IO service starts.
  // TearDown runs in the opposite order: the socket is closed and dropped while the IO service is
  // still there to deliver cancelled handlers.
  void SetUp() override {
    StunTest::SetUp();
    socket_ = StunSocket::create();
  }
  void TearDown() override {
    socket_->close();
    socket_.reset();
    StunTest::TearDown();
  }
  // Where the double reaches the socket.
  UdpEndpoint socketAddress() const { return ep("127.0.0.1", socket_->localEndpoint().port()); }

  std::shared_ptr<StunSocket> socket_;
};

// Both requests are in flight together and differ only in their transaction id. Answers may arrive
// in either order, so comparing ids, not arrival order, shows that each one reached its own
// handler.
TEST_F(StunSocketTest, AnswerGoesToTheHandlerOfItsTransactionId) {
  StunDouble server;
  server.setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  const StunMessage first = makeBindingRequest(false, false);
  const StunMessage second = makeBindingRequest(false, false);
  ResponseCalls firstCalls;
  ResponseCalls secondCalls;
  socket_->asyncSendRequest(first, server.endpoint(), firstCalls.handler());
  socket_->asyncSendRequest(second, server.endpoint(), secondCalls.handler());
  ASSERT_TRUE(firstCalls.waitFor(1));
  ASSERT_TRUE(secondCalls.waitFor(1));
  for (auto* calls : {&firstCalls, &secondCalls}) {
    const auto [error, response] = calls->at(0);
    EXPECT_FALSE(error);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->first, server.endpoint());
  }
  EXPECT_EQ(std::get<1>(firstCalls.at(0))->second.transactionId, first.transactionId);
  EXPECT_EQ(std::get<1>(secondCalls.at(0))->second.transactionId, second.transactionId);
  // The recorder wakes this thread from inside the handler, so an entry must be unregistered
  // before its handler is called. Otherwise this count could still be 1.
  EXPECT_EQ(socket_->pendingCount(), 0u);
}

TEST_F(StunSocketTest, ASecondRegistrationOfAnIdReplacesTheFirstHandler) {
  StunDouble server;
  // Only the second transmission is answered, after both have been registered.
  server.setScript([](const StunRequest& request) {
    // Both transmissions carry the same id, and the double tells them apart by repeat. An answer
    // to the first could arrive before the second registration and complete the handler that is
    // meant to be replaced.
    if (request.repeat == 0) return std::vector<StunReply>{};
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  const StunMessage request = makeBindingRequest(false, false);
  ResponseCalls replaced;
  ResponseCalls latest;
  socket_->asyncSendRequest(request, server.endpoint(), replaced.handler());
  socket_->asyncSendRequest(request, server.endpoint(), latest.handler());
  ASSERT_TRUE(latest.waitFor(1));
  EXPECT_FALSE(std::get<0>(latest.at(0)));
  // The replaced handler is dropped without any call, not even a cancellation. The pause gives a
  // wrong late call time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(replaced.count(), 0u);
  EXPECT_EQ(socket_->pendingCount(), 0u);
}

TEST_F(StunSocketTest, StraysAndGarbageDoNotStopTheReceiveLoop) {
  StunDouble server;
  server.setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  // An answer nobody waits for, and a datagram that is no STUN message at all.
  const StunMessage stray = makeBindingRequest(false, false);
  // Changing only the message type turns an unsent request into a well-formed answer whose id was
  // never registered.
  StunMessage strayAnswer = stray;
  strayAnswer.messageType = kBindingSuccessResponse;
  server.sendRaw(0, socketAddress(), strayAnswer.encode());
  server.sendRaw(0, socketAddress(), {1, 2, 3, 4, 5});
  // The pause lets the socket read both datagrams before a real request is pending, so the answer
  // below proves that the loop started another receive after each of them.
  std::this_thread::sleep_for(50ms);
  ResponseCalls calls;
  socket_->asyncSendRequest(makeBindingRequest(false, false), server.endpoint(), calls.handler());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(std::get<0>(calls.at(0)));
  EXPECT_TRUE(std::get<1>(calls.at(0)));
  EXPECT_FALSE(socket_->isClosed());
}

TEST_F(StunSocketTest, SendAfterCloseIsCanceledThroughTheIoServiceAndSendsNothing) {
  StunDouble server;
  socket_->close();
  ResponseCalls calls;
  // The flag is written on the thread that runs the handler and read here, hence atomic. It is set
  // before the call is recorded, so once waitFor succeeds it holds the real result and not its
  // initial false.
  std::atomic<bool> onCallersThread{false};
  const std::thread::id caller = std::this_thread::get_id();
  socket_->asyncSendRequest(makeBindingRequest(false, false), server.endpoint(),
                            [&](const error_code& error, const StunResponse& response) {
                              onCallersThread = std::this_thread::get_id() == caller;
                              calls.handler()(error, response);
                            });
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(onCallersThread.load());
  EXPECT_EQ(std::get<0>(calls.at(0)), canceledCode());
  EXPECT_FALSE(std::get<1>(calls.at(0)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(StunSocketTest, CloseCancelsEveryWaitingHandlerOnce) {
  // The double has no script and answers nothing, so all three requests stay registered until
  // close() ends them.
  StunDouble sink;
  ResponseCalls calls;
  for (int i = 0; i < 3; ++i) {
    socket_->asyncSendRequest(makeBindingRequest(false, false), sink.endpoint(), calls.handler());
  }
  ASSERT_TRUE(sink.waitForRequests(3, 2s));
  EXPECT_EQ(socket_->pendingCount(), 3u);
  socket_->close();
  // The registrations are gone as soon as close() returns, even if the handlers have yet to run.
  // The second close() finds nothing to cancel and must not add calls, so the total stays at 3
  // after the pause.
  EXPECT_EQ(socket_->pendingCount(), 0u);
  socket_->close();
  ASSERT_TRUE(calls.waitFor(3));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(calls.count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::get<0>(calls.at(i)), canceledCode());
}

TEST_F(StunSocketTest, SendErrorReachesTheHandlerAndUnregistersIt) {
  ResponseCalls calls;
  // Port 0 is refused by the kernel.
  socket_->asyncSendRequest(makeBindingRequest(false, false), ep("127.0.0.1", 0), calls.handler());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_TRUE(std::get<0>(calls.at(0)));
  // A failed send ends only its own request: the handler gets the send error instead of a
  // cancellation, and the socket remains open for others.
  EXPECT_NE(std::get<0>(calls.at(0)), canceledCode());
  EXPECT_EQ(socket_->pendingCount(), 0u);
  EXPECT_FALSE(socket_->isClosed());
}

// The handler closes the socket that is calling it. If the socket called handlers while holding a
// non-recursive lock that close() also takes, this would deadlock and waitFor would time out.
TEST_F(StunSocketTest, AHandlerMayCallBackIntoTheSocket) {
  StunDouble server;
  server.setScript([](const StunRequest& request) {
    return std::vector<StunReply>{{0, 0ms, standardAnswer(request)}};
  });
  ErrorCalls closed;
  std::shared_ptr<StunSocket> socket = socket_;
  socket_->asyncSendRequest(makeBindingRequest(false, false), server.endpoint(),
                            [socket, &closed](const error_code& error, const StunResponse&) {
                              // close() comes before the recording, so a successful wait also
                              // means that close() has returned and isClosed() can be checked
                              // without a race.
                              socket->close();
                              closed.handler()(error);
                            });
  ASSERT_TRUE(closed.waitFor(1));
  EXPECT_TRUE(socket_->isClosed());
}

TEST_F(StunSocketTest, ReleasedSocketHasNoPendingStunReceive) {
  const unsigned short port = socket_->localEndpoint().port();
  // Releasing hands the open UDP socket to the caller and leaves the STUN socket closed. There is
  // only one to give, so a second release returns null.
  std::shared_ptr<udp::socket> released = socket_->releaseSocket();
  ASSERT_TRUE(released);
  EXPECT_TRUE(socket_->isClosed());
  EXPECT_FALSE(socket_->releaseSocket());
  // Still reported, so probe results keep describing the socket now used elsewhere.
  EXPECT_EQ(socket_->localEndpoint().port(), port);
  // Let the cancelled STUN receive complete before the new owner receives.
  std::this_thread::sleep_for(50ms);
  Calls<const error_code&, std::size_t> received;
  std::array<std::uint8_t, 64> buffer{};
  UdpEndpoint sender;
  released->asyncReceiveFrom(buffer.data(), buffer.size(), sender, received.handler());
  StunDouble peer;
  // The datagram is a valid STUN answer, which a leftover STUN receive would have consumed first.
  // Its arrival in the new owner's buffer, with the right sender, shows that none was left.
  peer.sendRaw(0, ep("127.0.0.1", port), standardAnswer(StunRequest{}));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_FALSE(std::get<0>(received.at(0)));
  EXPECT_EQ(sender, peer.endpoint());
  error_code ignored;
  released->cancel(ignored);
}

}  // namespace
}  // namespace tarvo::stun::test
