// The UDP socket wrapper's choice of address family. The system's refusals (no IPv6 sockets,
// no dual-stack option, no sockets) come from a seccomp filter on the one thread that opens
// the socket, so nothing else in the process is affected.
#include "util/udp_socket.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.h"
#include "support/loopback_udp.h"
#include "support/syscall_refusal.h"
#include "util/address_util.h"
#include "util/tarvo_error.h"

namespace tarvo {
namespace {

using boost::system::error_code;
using Udp = boost::asio::ip::udp;

using test::Refusals;
using test::runUnder;

class UdpSocketFamilyTest : public test::FreshLogTest {
 protected:
  void SetUp() override { resetLog({"*.trace"}); }

  // Opens `socket` on a thread of its own under `refusals`; false when no filter could be set.
  static bool openUnder(const Refusals& refusals, udp::socket& socket, error_code& error) {
    return runUnder(refusals, [&] { socket.open(error); });
  }
};

TEST_F(UdpSocketFamilyTest, FallsBackToIpv4AndStillReachesIpv4Peers) {
  struct Case {
    const char* name;
    Refusals refusals;
    bool ipv6;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"dual stack", {}, true, nullptr},
      {"no IPv6 sockets",
       {true, false, false},
       false,
       "Ipv4 socket is opened since IPv6 socket could not be opened"},
      {"no dual-stack option",
       {false, false, true},
       false,
       "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    boost::asio::io_context io;
    udp::socket socket(io);
    error_code error;
    if (!openUnder(c.refusals, socket, error)) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.isIpv6(), c.ipv6);
    if (c.warning != nullptr) {
      EXPECT_EQ(capture->count(LogLevel::warn, c.warning), 1);
    } else {
      EXPECT_EQ(capture->countAtOrAbove(LogLevel::warn), 0);
    }

    socket.bind(anyUdpEndpoint(socket.isIpv6()), error);
    ASSERT_FALSE(error) << error.message();
    test::LoopbackUdpPeer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    const std::vector<std::uint8_t> bytes = test::patternBytes(40);
    error_code sent = boost::asio::error::would_block;
    socket.asyncSendTo(bytes.data(), bytes.size(), peer.endpoint(),
                       [&](const error_code& e, std::size_t) { sent = e; });
    io.run();
    EXPECT_FALSE(sent) << sent.message();
    const auto datagram = peer.receive(std::chrono::seconds(10));
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, bytes);
    EXPECT_EQ(datagram->from.address().to_string(), "127.0.0.1");
  }
}

TEST_F(UdpSocketFamilyTest, NoFamilyAtAllLeavesTheSocketClosed) {
  boost::asio::io_context io;
  udp::socket socket(io);
  error_code error;
  if (!openUnder({true, true, false}, socket, error)) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(error);
  EXPECT_FALSE(socket.isOpen());
  EXPECT_EQ(capture->count(LogLevel::error, "Cannot open either ipv6 nor ipv4 socket."), 1);
}

// The send that does not wait: the datagram leaves in the caller's call, with the address
// family's mapping, and a socket that is stopped or not open reports why instead of sending.
TEST_F(UdpSocketFamilyTest, SendsWithoutWaitingOrSaysWhyNot) {
  test::LoopbackUdpPeer peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  const std::vector<std::uint8_t> bytes = test::patternBytes(1200);
  struct Case {
    const char* name;
    bool open;
    bool stopped;
    error_code expected;
  };
  const Case cases[] = {
      {"open", true, false, error_code()},
      {"stopped", true, true, makeTarvoErrorCode(tarvoerr::stopped)},
      {"never opened", false, false, boost::asio::error::bad_descriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    udp::socket socket(io);
    error_code error;
    if (c.open) {
      socket.open(error);
      ASSERT_FALSE(error) << error.message();
      socket.bind(anyUdpEndpoint(socket.isIpv6()), error);
      ASSERT_FALSE(error) << error.message();
    }
    if (c.stopped) socket.stop();
    const std::size_t sent = socket.trySendTo(bytes.data(), bytes.size(), peer.endpoint(), error);
    EXPECT_EQ(error, c.expected) << error.message();
    // Nothing was queued on the IO service: the send is over when the call returns.
    EXPECT_EQ(io.poll(), 0U);
    if (c.expected) {
      EXPECT_EQ(sent, 0U);
      continue;
    }
    EXPECT_EQ(sent, bytes.size());
    const auto datagram = peer.receive(std::chrono::seconds(10));
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, bytes);
  }
}

}  // namespace
}  // namespace tarvo
