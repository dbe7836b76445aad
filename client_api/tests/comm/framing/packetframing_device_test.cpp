// The packet framing against the fake device's data phase over real UDP sockets: on loopback,
// and across a routed pair of namespaces that loses a fifth of all packets.
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/framingkeepalive.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/packetframing_test_util.h"
#include "comm/framing/rendezvous_test_util.h"
#include "comm/framing/transceiver_udp.h"
#include "device/data_phase.h"
#include "device/fake_device.h"
#include "netns/nat_network.h"
#include "netns/nat_network_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::test {
namespace {

using testing::DataPhase;
using testing::FakeDevice;

// One framing connected to a fake device on loopback.
struct Connection {
  CryptoEnds ends;
  FakeDevice device{0, "127.0.0.1"};
  DataPhase phase{ends.device};
  std::shared_ptr<PacketFraming> framing;

  explicit Connection(int code) : ends(code) {
    phase.attach(device);
    EXPECT_TRUE(device.start()) << device.lastError();
    auto transceiver = TransceiverUDP::create("(4242.7.1)", true, ep("127.0.0.1", device.port()));
    framing = PacketFraming::create("(4242.7.1)", ends.client, transceiver, nullptr, nullptr);
    EXPECT_TRUE(waitUntil([&] { return framing->isReady(); }, 10s));
  }
  ~Connection() {
    framing.reset();
    device.stop();
  }
};

FramingResult exchange(PacketFraming& framing, const Bytes& request, Bytes& answer,
                       std::int32_t wait = 2000, std::int32_t resend = 100) {
  answer.assign(256, 0);
  std::copy(request.begin(), request.end(), answer.begin());
  unsigned length = 0;
  const FramingResult result =
      framing.sendRecv(answer.data(), static_cast<unsigned>(answer.size()),
                       static_cast<unsigned>(request.size()), &length, wait, resend);
  answer.resize(length);
  return result;
}

class PacketFramingDeviceTest : public FramingTest {};

TEST_F(PacketFramingDeviceTest, RequestsAnswersAndExceptionsWithEachDataCode) {
  struct Case {
    const char* name;
    std::function<void(DataPhase&)> prepare;
    FramingResult expected;
    Bytes answer;  // empty: the request's bytes
    int rBits;     // r-bits of the last transmission the device saw
  };
  const Bytes request = {'p', 'i', 'n', 'g', 0, 1, 2};
  const Case cases[] = {
      {"echo", [](DataPhase&) {}, FramingResult::OK, {}, 0},
      {"first transmission lost: resent with the same sequence",
       [](DataPhase& phase) { phase.dropRequests(1); },
       FramingResult::OK,
       {},
       1},
      {"acknowledged, then answered",
       [](DataPhase& phase) { phase.ackNextRequest(1); },
       FramingResult::OK,
       {},
       0},
      {"device exception", [](DataPhase& phase) { phase.exceptionOnNextRequest(0x8004); },
       FramingResult::APP_EXCEPTION, u32(0x8004), 0},
      // An exception packet with fewer than four code bytes is dropped unread: the request
      // goes out again and the device (whose exception was spent) answers it.
      {"device exception of three bytes",
       [](DataPhase& phase) { phase.exceptionOnNextRequest(0x00C0FFEE, 3); },
       FramingResult::OK,
       {},
       1},
      {"answer of another size",
       [](DataPhase& phase) { phase.setResponder([](const Bytes&) { return Bytes(200, 0x5A); }); },
       FramingResult::OK, Bytes(200, 0x5A), 0},
  };
  for (int code : {CryptoContext::CRYPT_W_NULL_DATA, CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256}) {
    Connection connection(code);
    ASSERT_TRUE(connection.framing->isReady());
    EXPECT_EQ(connection.framing->getConnectionType(), 5);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(code));
      connection.phase.setResponder(nullptr);
      c.prepare(connection.phase);
      Bytes answer;
      // Resent after 500 ms: a loaded machine's late answer must not count as a lost one.
      EXPECT_EQ(exchange(*connection.framing, request, answer, 4000, 500), c.expected);
      EXPECT_EQ(answer, c.answer.empty() ? request : c.answer);
      EXPECT_EQ(connection.phase.lastRBits(), c.rBits);
    }
    EXPECT_EQ(connection.phase.rejected(), 0);
    connection.framing->framingClose();
    ASSERT_TRUE(waitUntil(
        [&] {
          auto codes = connection.phase.controlCodes();
          return !codes.empty() && codes.back() == PacketFraming::UDT_CLOSED;
        },
        10s));
  }
}

// Each acknowledged transmission restarts the wait, up to the "maxAckRestarts" setting (5 by
// default); later acknowledgements are ignored and the exchange ends. The device acknowledges
// every transmission and never answers. The wait is long against the resend interval, so that
// a busy machine delaying the device's acknowledgements cannot end the exchange before the
// limit is reached; the restarts are counted in the framing's own log lines.
TEST_F(PacketFramingDeviceTest, AcknowledgementsRestartTheWaitOnlyABoundedNumberOfTimes) {
  struct Case {
    std::vector<std::string> lines;
    int restarts;
  };
  const Case cases[] = {{{}, 5}, {{"maxAckRestarts=0"}, 0}, {{"maxAckRestarts=20"}, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restarts);
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    TestConfiguration configuration(text);
    Connection connection(CryptoContext::CRYPT_W_NULL_DATA);
    connection.phase.ackNextRequest(1000, false);
    LogCapture capture;
    logEnable("FRAMING.trace", __FILE__, __LINE__);
    Bytes answer;
    const FramingResult result = exchange(*connection.framing, {1, 2, 3}, answer, 1500, 100);
    logEnable("FRAMING.-trace", __FILE__, __LINE__);
    EXPECT_EQ(result, FramingResult::NONE_AVAIL);
    const int ignored = capture.count("notification: ACK ignored");
    EXPECT_EQ(capture.count("notification: ACK") - ignored, c.restarts);
    // Acknowledgements still arrived after the last restart: the limit ended the exchange.
    EXPECT_GE(ignored, 1);
    // Every restart took the acknowledgement of a transmission of its own, and one more
    // transmission was acknowledged after the last one.
    EXPECT_TRUE(waitUntil([&] { return connection.phase.requests() >= c.restarts + 1; }, 10s))
        << connection.phase.requests();
  }
}

TEST_F(PacketFramingDeviceTest, IdleKeepAliveCountersReachTheDevice) {
  configure({"microKeepAliveInterval=60", "microKeepAliveTimeOut=500"});
  Connection connection(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  connection.phase.answerKeepAlives(true);
  ASSERT_TRUE(waitUntil([&] { return connection.phase.keepAliveCounters().size() >= 3; }, 10s));
  const std::vector<std::uint32_t> counters = connection.phase.keepAliveCounters();
  EXPECT_EQ(std::vector<std::uint32_t>(counters.begin(), counters.begin() + 3),
            (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(PacketFramingDeviceTest, IdleFramingClosesAfterItsTimeOutUnlessKeptAlive) {
  const struct {
    const char* name;
    bool answered;
    int intervalMs;
    int timeOutMs;
  } cases[] = {
      {"device silent", false, 60, 400},
      // Answered keep-alives must hold the framing open across several time-outs. The
      // time-out is long against the interval, so that a busy machine delaying a few
      // keep-alives cannot end the framing while the device answers.
      {"keep-alives answered", true, 50, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({"microKeepAliveInterval=" + std::to_string(c.intervalMs),
               "microKeepAliveTimeOut=" + std::to_string(c.timeOutMs)});
    Connection connection(CryptoContext::CRYPT_W_NULL_DATA);
    connection.phase.answerKeepAlives(c.answered);
    // One received packet replaces the first, longer wait by the configured time-out.
    Bytes answer;
    ASSERT_EQ(exchange(*connection.framing, {7}, answer), FramingResult::OK);
    if (!c.answered) {
      EXPECT_TRUE(waitUntil([&] { return connection.framing->isClosed(); }, 8s));
      continue;
    }
    // Kept open for two time-outs, and by as many answered keep-alives as they hold.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t answers = static_cast<std::size_t>(2 * c.timeOutMs / c.intervalMs);
    ASSERT_TRUE(waitUntil(
        [&] {
          return connection.framing->isClosed() ||
                 (connection.phase.keepAliveCounters().size() >= answers &&
                  std::chrono::steady_clock::now() - start >=
                      std::chrono::milliseconds(2 * c.timeOutMs));
        },
        60s));
    EXPECT_FALSE(connection.framing->isClosed());
  }
}

// ---- across namespaces with loss

class PacketFramingLossTest : public testing::NatNetworkTest {
 protected:
  void TearDown() override {
    testing::NatNetworkTest::TearDown();
    TarvoIoService::shutdownSingleton();
  }
};

TEST_F(PacketFramingLossTest, NearlyAllRequestsSucceedWithAFifthOfPacketsLost) {
  // Host A behind its NAT; the device listens on router B's public address, so every packet
  // crosses the public router, which drops a fifth of them in each direction.
  bringUp(testing::NatKind::EndpointIndependent, testing::NatKind::None, 20);
  TestConfiguration configuration({});
  CryptoEnds ends(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  testing::NamespaceIoService hostA(network_->hostA(), 1);
  const std::string hostB = network_->hostB();
  testing::NamespaceIoService routerB(hostB.substr(0, hostB.size() - 3) + "-nb", 1);
  ASSERT_TRUE(hostA.ok() && routerB.ok());
  FakeDevice device(0, "0.0.0.0");
  DataPhase phase(ends.device);
  phase.attach(device);
  ASSERT_TRUE(routerB.call([&] { return device.start(); })) << device.lastError();
  const UdpEndpoint deviceEndpoint(testing::NatNetwork::natBPublic(), device.port());
  // The socket belongs to the namespace of the thread that opens it.
  auto transceiver =
      hostA.call([&] { return TransceiverUDP::create("(4242.7.1)", true, deviceEndpoint); });
  auto framing = PacketFraming::create("(4242.7.1)", ends.client, transceiver, nullptr, nullptr);
  ASSERT_TRUE(waitUntil([&] { return framing->isReady(); }, 10s));
  int succeeded = 0;
  for (int i = 0; i < 200; ++i) {
    const Bytes request = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x42};
    Bytes answer;
    if (exchange(*framing, request, answer, 1000, 200) == FramingResult::OK && answer == request) {
      ++succeeded;
    }
  }
  EXPECT_GE(succeeded, 194) << "of 200";
  // The loss was real: the device saw retransmissions.
  EXPECT_GT(phase.requests(), 210);
  framing.reset();
  device.stop();
}

}  // namespace
}  // namespace tarvo::test
