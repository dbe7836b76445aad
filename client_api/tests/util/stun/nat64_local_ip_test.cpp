// NAT64 evaluation and printing, the resolver path on local names, and the local-address
// finder on loopback.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "stun_test_util.h"
#include "util/find_local_ip.h"
#include "util/stun/nat64_test.h"
#include "util/tarvo_error.h"

namespace tarvo::stun::test {
namespace {

using boost::asio::ip::address_v6;
using boost::asio::ip::make_address_v6;
using tarvo::testing::StunDouble;

// Goes through the stream operator, so the string comparisons below check what a log would show
// for a result.
std::string text(const Nat64Result& result) {
  std::ostringstream out;
  out << result;
  return out.str();
}

TEST(Nat64EvaluationTest, Table) {
  const struct {
    const char* name;
    std::vector<const char*> answers;
    bool present;
    bool predictable;
    const char* prefix;
  } cases[] = {
      {"well-known prefix", {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true, "64:ff9b::"},
      {"network-specific /96",
       {"2001:db8:1:2:3:4:c000:aa", "2001:db8:1:2:3:4:c000:ab"},
       true,
       true,
       "2001:db8:1:2:3:4::"},
      {"single answer", {"64:ff9b::c000:aa"}, true, false, "::"},
      {"different prefixes", {"64:ff9b::c000:aa", "64:ff9c::c000:ab"}, true, false, "64:ff9b::"},
      {"not the well-known address",
       {"64:ff9b::c100:aa", "64:ff9b::c100:ab"},
       true,
       false,
       "64:ff9b::"},
      {"no answer", {}, false, false, "::"},
  };
  for (const auto& c : cases) {
    std::vector<address_v6> answers;
    // The answers are pushed in table order, which matters for the row with different prefixes:
    // its expected prefix is that of the first answer.
    for (const char* answer : c.answers) answers.push_back(make_address_v6(answer));
    const Nat64Result result = Nat64Test::evaluate(answers);
    EXPECT_EQ(result.present, c.present) << c.name;
    EXPECT_EQ(result.predictable, c.predictable) << c.name;
    EXPECT_EQ(result.prefix, make_address_v6(c.prefix)) << c.name;
    // Address equality takes in the scope id as well; the separate check makes a stray scope
    // visible as such in the failure output.
    EXPECT_EQ(result.prefix.scope_id(), 0u) << c.name;
  }
}

// One result is taken through its three states by setting the flags in turn. The type depends on
// both flags, and the prefix shows up in the text only in the predictable state.
TEST(Nat64EvaluationTest, PrintedFormAndType) {
  Nat64Result result;
  EXPECT_EQ(text(result), "No Nat64 available.");
  EXPECT_EQ(nat64Type(result), Nat64Type::NOT_PRESENT);
  result.present = true;
  EXPECT_EQ(text(result), "Nat64 Present the Nat64 prefix is not predictable");
  EXPECT_EQ(nat64Type(result), Nat64Type::UNPREDICTABLE);
  result.predictable = true;
  result.prefix = make_address_v6("64:ff9b::");
  EXPECT_EQ(text(result), "Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::");
  EXPECT_EQ(nat64Type(result), Nat64Type::PREDICTABLE);
}

// True when an interface holds an IPv6 address other than loopback, which is what the
// resolver's address-configured flag asks for.
bool hostHasIpv6() {
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so there is nothing to free, and the host counts as one
  // without IPv6.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null `ifa_addr`, so the null check has to come before
    // the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    // The loop goes on after a match instead of returning, so that the list is freed on the way
    // out. A link-local address counts as a match too.
    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

using Nat64ResolverTest = StunTest;

TEST_F(Nat64ResolverTest, NameWithoutIpv6AnswerGivesTheResolversError) {
  // A numeric IPv4 text has no IPv6 form; it is refused without asking a name server.
  auto test = Nat64Test::create("127.0.0.1", "4242");
  ErrorCalls done;
  test->start(done.handler());
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_TRUE(std::get<0>(done.at(0)));
  EXPECT_FALSE(test->result().present);
  EXPECT_EQ(text(test->result()), "No Nat64 available.");
  test->stop();
  // Leaves time for a wrong second callback from the late stop to arrive before the calls are
  // counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.count(), 1u);
}

// A numeric text resolves to one address at most, so this is the "single answer" row of the table
// taken through the real resolver: present, but not predictable.
TEST_F(Nat64ResolverTest, SynthesisedLookingAnswerIsPresent) {
  auto test = Nat64Test::create("64:ff9b::c000:aa", "4242");
  ErrorCalls done;
  test->start(done.handler());
  ASSERT_TRUE(done.waitFor(1));
  if (!hostHasIpv6()) {
    // No IPv6 configured: the address-configured flag leaves no answer.
    EXPECT_TRUE(std::get<0>(done.at(0)));
    EXPECT_FALSE(test->result().present);
    return;
  }
  EXPECT_FALSE(std::get<0>(done.at(0))) << std::get<0>(done.at(0)).message();
  // Compares the category along with the value, which the check for a false error above does not
  // do.
  EXPECT_EQ(std::get<0>(done.at(0)), makeTarvoErrorCode(tarvoerr::success));
  EXPECT_TRUE(test->result().present);
  EXPECT_FALSE(test->result().predictable);
}

TEST(Nat64StopTest, StopIsReportedAsStoppedOnceAndKeepsTheResult) {
  // An IO context that is not running yet holds the resolution's completion back, so the stop
  // certainly comes first.
  boost::asio::io_context io;
  auto test = Nat64Test::create(io, "64:ff9b::c000:aa", "4242");
  ErrorCalls done;
  test->start(done.handler());
  test->stop();
  test->stop();
  // Runs the held-back handlers on this thread and returns when no work is left, so the count
  // below is final without a sleep.
  io.run();
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(std::get<0>(done.at(0)), makeTarvoErrorCode(tarvoerr::stopped));
  EXPECT_FALSE(test->result().present);
}

using FindLocalIpTest = StunTest;
using AddressCalls = Calls<const error_code&, const boost::asio::ip::address&>;

// Connecting a UDP socket makes the system choose a route and with it the local address, without a
// datagram leaving. For a loopback target that address is the target's own, which is why each row
// serves as both target and expected result.
TEST_F(FindLocalIpTest, KnownRouteIsFoundAtConnectWithoutSending) {
  const struct { const char* local; } cases[] = {{"127.0.0.1"}, {"::1"}};
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port; `sink.endpoint()` then gives the real one to the
    // finder.
    StunDouble sink({ep(c.local, 0)});
    auto finder = FindLocalIp::create();
    AddressCalls calls;
    finder->find(sink.endpoint(), calls.handler());
    ASSERT_TRUE(calls.waitFor(1)) << c.local;
    EXPECT_FALSE(std::get<0>(calls.at(0))) << c.local;
    EXPECT_EQ(std::get<1>(calls.at(0)), make_address(c.local));
    EXPECT_EQ(finder->attempts(), 0) << c.local;
    // Nothing more happens, not even on a stop after completion.
    finder->stop();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.count(), 1u) << c.local;
    EXPECT_EQ(sink.requestCount(), 0u) << c.local;
  }
}

TEST_F(FindLocalIpTest, RefusedConnectGivesCanceledAndTheAnyAddress) {
  // Connecting a UDP socket to the broadcast address without permission fails at once.
  auto finder = FindLocalIp::create();
  AddressCalls calls;
  finder->find(ep("255.255.255.255", 9), calls.handler());
  ASSERT_TRUE(calls.waitFor(1));
  // The caller sees the library's own canceled code here and not the system's reason for the
  // refusal.
  EXPECT_EQ(std::get<0>(calls.at(0)), makeTarvoErrorCode(tarvoerr::canceled));
  EXPECT_EQ(std::get<1>(calls.at(0)), make_address("0.0.0.0"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.count(), 1u);
}

// The stop races with the finder's completion, so the rounds are repeated to meet different
// orders. Either outcome is accepted, but in each round the handler has to run exactly once.
TEST_F(FindLocalIpTest, StopRightAfterStartCallsBackOnce) {
  for (int i = 0; i < 20; ++i) {
    auto finder = FindLocalIp::create();
    AddressCalls calls;
    finder->find(ep("127.0.0.1", 9), calls.handler());
    finder->stop();
    ASSERT_TRUE(calls.waitFor(1));
    const error_code error = std::get<0>(calls.at(0));
    EXPECT_TRUE(!error || error == makeTarvoErrorCode(tarvoerr::canceled)) << error.message();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.count(), 1u);
  }
}

}  // namespace
}  // namespace tarvo::stun::test
