/*
 * Tests the listing of active network interfaces and the conversions between IPv4 and IPv6 address
 * forms. The interface tests build a known set of interfaces in a private network namespace on a
 * worker thread, run the listing there, and check the returned set and the captured log on the
 * main thread. They skip themselves where the system does not permit such a namespace. The address
 * tests are plain tables and touch no interface.
 */
#include "util/address_util.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

extern char** environ;

namespace tarvo {
namespace {

class ActiveInterfacesTest : public test::FreshLogTest {};

TEST_F(ActiveInterfacesTest, LoopbackIsAmongTheActiveInterfacesAndSetIsOnlyAddedTo) {
  std::set<std::string> addresses{"kept"};
  // A string that is no address is put in first: it would vanish if the call cleared or replaced
  // the set.
  ASSERT_TRUE(getActiveInterfaces(addresses));
  EXPECT_EQ(addresses.count("127.0.0.1"), 1u);
  EXPECT_EQ(addresses.count("kept"), 1u);
  const std::set<std::string> first = addresses;
  ASSERT_TRUE(getActiveInterfaces(addresses));
  EXPECT_EQ(addresses, first);
}

// Runs `ip` with the given arguments (no shell); true when it exits with 0.
bool runIp(const std::vector<std::string>& args) {
  // The argument array holds raw pointers into `program` and `copies`, so both must outlive the
  // spawn, and `copies` must not change size once its pointers are taken.
  std::vector<char*> argv;
  std::string program = "ip";
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The child inherits the network namespace of the calling thread, so `ip` acts on the worker's
  // namespace when the worker calls this. An error comes back as the return value, not through
  // errno.
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again; another
  // error ends the loop with status still 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Outcome handed from the worker to the test. A non-empty skipReason means the environment could
// not be set up; `ok` and `addresses` then keep their defaults.
struct NamespaceResult {
  std::string skipReason;
  bool ok = false;
  std::set<std::string> addresses;
};

// In a network namespace of its own (left when the thread ends): loopback up, a veth pair
// whose one end is down with 192.0.2.1 and whose other end is up with 192.0.2.2.
NamespaceResult listInOwnNamespace() {
  NamespaceResult result;
  // unshare moves just the calling thread, so the rest of the test process keeps its own network.
  // The reference to `result` stays valid because the worker is joined before the function
  // returns.
  std::thread worker([&result] {
    // Creating a network namespace usually needs elevated rights, so a refusal becomes a skip, not
    // a failure.
    if (unshare(CLONE_NEWNET) != 0) {
      result.skipReason = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    const bool made = runIp({"link", "set", "lo", "up"}) &&
                      runIp({"link", "add", "tv0", "type", "veth", "peer", "name", "tv1"}) &&
                      runIp({"addr", "add", "192.0.2.1/24", "brd", "+", "dev", "tv0"}) &&
                      runIp({"addr", "add", "192.0.2.2/24", "brd", "+", "dev", "tv1"}) &&
                      runIp({"link", "set", "tv1", "up"});
    if (!made) {
      result.skipReason = "could not set up interfaces in the namespace";
      return;
    }
    // Has to run on this thread, since another one would list the interfaces of the original
    // namespace.
    result.ok = getActiveInterfaces(result.addresses);
  });
  worker.join();
  return result;
}

TEST_F(ActiveInterfacesTest, InterfaceThatIsDownIsLoggedAndNotAdded) {
  logEnable("DEFAULT.debug", __FILE__, __LINE__);
  capture->clear();
  const NamespaceResult result = listInOwnNamespace();
  if (!result.skipReason.empty()) GTEST_SKIP() << result.skipReason;
  ASSERT_TRUE(result.ok);
  // The whole set can be compared because the namespace hides the machine's real interfaces.
  EXPECT_EQ(result.addresses, (std::set<std::string>{"127.0.0.1", "192.0.2.2"}));
  // The total counts lo, tv0 and tv1, so the interface that is down is included although it is not
  // added.
  EXPECT_EQ(capture->count("Total 3 network interfaces"), 1);
  EXPECT_EQ(capture->count("Interface 192.0.2.1 not active"), 1);
  EXPECT_EQ(capture->count("Adding active interface 192.0.2.2 to list of active interfaces"), 1);
  EXPECT_EQ(capture->count("Adding active interface 127.0.0.1 to list of active interfaces"), 1);
}

TEST_F(ActiveInterfacesTest, TraceShowsFlagsAndAddressesOfEveryInterface) {
  logEnable("DEFAULT.trace", __FILE__, __LINE__);
  capture->clear();
  const NamespaceResult result = listInOwnNamespace();
  if (!result.skipReason.empty()) GTEST_SKIP() << result.skipReason;
  ASSERT_TRUE(result.ok);
  std::vector<std::string> lines;
  for (const std::string& m : capture->messages()) {
    const std::string text = test::messageText(m);
    // rfind with position 0 is a prefix test: it keeps the head line of a block and its indented
    // detail lines, and drops other messages.
    if (text.rfind("-- Interface", 0) == 0 || text.rfind("   ", 0) == 0) lines.push_back(text);
  }
  // Interfaces come in the platform's order; find each one's block of five lines.
  auto block = [&](const std::string& addressLine) {
    for (std::size_t i = 1; i + 3 < lines.size() + 1; ++i) {
      // The address is the third line of a block, after the head and the flags. A match at i + 1
      // therefore puts the head at i - 1 and the netmask at i + 3.
      if (lines[i + 1] == addressLine) {
        return std::vector<std::string>(lines.begin() + i - 1, lines.begin() + i + 4);
      }
    }
    // No match gives an empty block, which the size assertion at each use catches before a line is
    // indexed.
    return std::vector<std::string>();
  };
  const auto lo = block("   address    : (2) 127.0.0.1");
  ASSERT_EQ(lo.size(), 5u);
  EXPECT_NE(lo[0].find(" is added to list of active interfaces:"), std::string::npos);
  EXPECT_EQ(lo[1], "   flags      : 0x5: ACTIVE LOOPBACK");
  // Loopback has no broadcast address, shown as family 0 with empty text; the 2 elsewhere is
  // AF_INET.
  EXPECT_EQ(lo[3], "   broadcast  : (0) ");
  EXPECT_EQ(lo[4], "   netmask    : (2) 255.0.0.0");
  const auto down = block("   address    : (2) 192.0.2.1");
  ASSERT_EQ(down.size(), 5u);
  EXPECT_NE(down[0].find(" is NOT active:"), std::string::npos);
  EXPECT_EQ(down[1], "   flags      : 0x12: BROADCAST MULTICAST");
  EXPECT_EQ(down[3], "   broadcast  : (2) 192.0.2.255");
  EXPECT_EQ(down[4], "   netmask    : (2) 255.255.255.0");
  const auto up = block("   address    : (2) 192.0.2.2");
  ASSERT_EQ(up.size(), 5u);
  // Compared with the 0x12 of the end that is down, the one extra bit is 0x1, ACTIVE.
  EXPECT_EQ(up[1], "   flags      : 0x13: ACTIVE BROADCAST MULTICAST");
}

// ---- IPv4 and IPv6 forms ----

TEST(AddressForms, Ipv4FormAndPlainAddress) {
  struct Case {
    const char* address;
    const char* ipv4;  // nullptr: none
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // mapped: what a dual-stack socket reports
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::192.0.2.7", "192.0.2.7"},  // compatible
      {"::", nullptr},               // unspecified, not 0.0.0.0
      {"::1", nullptr},              // loopback, not 0.0.0.1
      {"::2", "0.0.0.2"},
      {"2001:db8::1", nullptr},
      {"fe80::ffff:c000:207", nullptr},  // ffff in the wrong place
      {"::1:ffff:c000:207", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const boost::asio::ip::address address = boost::asio::ip::make_address(c.address);
    const std::optional<boost::asio::ip::address_v4> v4 = ipv4Form(address);
    ASSERT_EQ(v4.has_value(), c.ipv4 != nullptr);
    if (c.ipv4 != nullptr) {
      EXPECT_EQ(v4->to_string(), c.ipv4);
      EXPECT_EQ(plainAddress(address).to_string(), c.ipv4);
    } else {
      // Without an IPv4 form the address must come back unchanged, still IPv6.
      EXPECT_EQ(plainAddress(address), address);
    }
    const boost::asio::ip::udp::endpoint plain =
        plainEndpoint(boost::asio::ip::udp::endpoint(address, 5570));
    EXPECT_EQ(plain.address(), plainAddress(address));
    EXPECT_EQ(plain.port(), 5570);
  }
}

TEST(AddressForms, SendableEndpointMapsIpv4ForIpv6Sockets) {
  using boost::asio::ip::make_address;
  using Udp = boost::asio::ip::udp;
  const Udp::endpoint v4(make_address("192.0.2.7"), 5570);
  const Udp::endpoint v6(make_address("2001:db8::1"), 5571);
  EXPECT_EQ(sendableEndpoint(v4, true), Udp::endpoint(make_address("::ffff:192.0.2.7"), 5570));
  EXPECT_EQ(sendableEndpoint(v4, false), v4);
  // A real IPv6 address has nothing to map and passes through for either kind of socket.
  EXPECT_EQ(sendableEndpoint(v6, true), v6);
  EXPECT_EQ(sendableEndpoint(v6, false), v6);  // the send fails there, visibly
  // The mapped form turns back into the address it came from.
  EXPECT_EQ(plainEndpoint(sendableEndpoint(v4, true)), v4);
}

TEST(AddressForms, AnyAddressOfEachFamily) {
  EXPECT_EQ(anyAddress(false).to_string(), "0.0.0.0");
  EXPECT_EQ(anyAddress(true).to_string(), "::");
  // Port 0 leaves the choice of a port to the system when a socket is bound.
  EXPECT_EQ(anyUdpEndpoint(true), boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v6(), 0));
  EXPECT_EQ(anyUdpEndpoint(false), boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
}

}  // namespace
}  // namespace tarvo
