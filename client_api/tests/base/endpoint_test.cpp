/*
 * Checks value semantics of endpoints, gateway connection ids and printed peer versions. The
 * endpoint tests build UDP, TCP and websocket endpoints and follow them through printing,
 * comparison, address conversion, copying and assignment. Endpoints refer to channels and
 * connections weakly, so each test must hold the shared pointers for as long as it expects a
 * lookup to return them. The codec tests pass ids through input and output buffers and check that
 * a failed call neither consumes nor writes bytes.
 */
#include "base/endpoint.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/peer_version.h"
#include "support/printed.h"
#include "util/buffer.h"
#include "util/gateway_connection_id.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address;
using endpoint::TcpAddress;
using endpoint::UdpAddress;

// A channel and a connection that only serve as the targets of endpoints' weak references.
class TestChannel : public EndpointChannel {};
class TestConnection : public EndpointConnection {};

using test::printed;

// make_address throws on malformed text, so a mistyped literal ends the test instead of producing
// some other address.
UdpAddress udp(const char* address, std::uint16_t port) {
  return UdpAddress(make_address(address), port);
}

TEST(Endpoint, EmptyEndpoint) {
  const Endpoint empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(printed(empty), "");
  EXPECT_EQ(empty.udpEndpoint(), UdpAddress(make_address("0.0.0.0"), 0));
  EXPECT_EQ(empty.tcpEndpoint(), TcpAddress(make_address("0.0.0.0"), 0));
  EXPECT_TRUE(empty.udpEndpoint().address().is_v4());
  EXPECT_EQ(empty.networkChannel(), nullptr);
  EXPECT_EQ(empty.websocketConnection(), nullptr);
  const Endpoint copy(empty);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, empty);
}

// The printed form is a kind prefix followed by the body's own text, with IPv6 addresses in
// brackets. Attaching a channel to a UDP endpoint leaves the output unchanged. A websocket
// endpoint has empty text and port 0, so only its prefix appears.
TEST(Endpoint, PrintingTable) {
  auto channel = std::make_shared<TestChannel>();
  auto connection = std::make_shared<TestConnection>();
  const struct {
    Endpoint endpoint;
    std::string print;
    std::string text;
    std::uint16_t port;
  } cases[] = {
      {Endpoint(udp("192.168.1.10", 5570)), "Udp:192.168.1.10:5570", "192.168.1.10:5570", 5570},
      {Endpoint(udp("192.168.1.10", 5570), channel), "Udp:192.168.1.10:5570", "192.168.1.10:5570",
       5570},
      {Endpoint(udp("::1", 443)), "Udp:[::1]:443", "[::1]:443", 443},
      {Endpoint(TcpAddress(make_address("10.0.0.1"), 80)), "Tcp:10.0.0.1:80", "10.0.0.1:80", 80},
      {Endpoint(TcpAddress(make_address("fe80::1"), 1)), "Tcp:[fe80::1]:1", "[fe80::1]:1", 1},
      {Endpoint(connection, channel), "websocket: ", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print);
    EXPECT_EQ(printed(c.endpoint), c.print);
    // Fatal on purpose: the following lines dereference the body.
    ASSERT_NE(c.endpoint.body(), nullptr);
    EXPECT_EQ(c.endpoint.body()->toString(), c.text);
    EXPECT_EQ(c.endpoint.body()->port(), c.port);
    EXPECT_EQ(c.endpoint.body()->reserved64(), 0u);
  }
}

// Endpoints of different kinds are unequal even when address and port agree. UDP equality looks at
// address and port but ignores the channel, while websocket equality needs both the same
// connection and the same channel. An IPv4 address is not matched with its mapped IPv6 form.
TEST(Endpoint, ComparisonTable) {
  auto channelA = std::make_shared<TestChannel>();
  auto channelB = std::make_shared<TestChannel>();
  auto connA = std::make_shared<TestConnection>();
  auto connB = std::make_shared<TestConnection>();
  const TcpAddress tcp(make_address("10.0.0.1"), 80);
  const struct {
    const char* name;
    Endpoint a;
    Endpoint b;
    bool equal;
  } cases[] = {
      {"same udp", Endpoint(udp("10.0.0.1", 80)), Endpoint(udp("10.0.0.1", 80)), true},
      {"udp channel takes no part", Endpoint(udp("10.0.0.1", 80), channelA),
       Endpoint(udp("10.0.0.1", 80), channelB), true},
      {"udp other port", Endpoint(udp("10.0.0.1", 80)), Endpoint(udp("10.0.0.1", 81)), false},
      {"udp other address", Endpoint(udp("10.0.0.1", 80)), Endpoint(udp("10.0.0.2", 80)), false},
      {"v4 and mapped v6", Endpoint(udp("10.0.0.1", 80)), Endpoint(udp("::ffff:10.0.0.1", 80)),
       false},
      {"tcp and udp", Endpoint(tcp), Endpoint(udp("10.0.0.1", 80)), false},
      {"same tcp", Endpoint(tcp), Endpoint(tcp), true},
      {"empty and udp", Endpoint(), Endpoint(udp("0.0.0.0", 0)), false},
      {"same websocket", Endpoint(connA, channelA), Endpoint(connA, channelA), true},
      {"other connection", Endpoint(connA, channelA), Endpoint(connB, channelA), false},
      {"other channel", Endpoint(connA, channelA), Endpoint(connA, channelB), false},
      {"websocket and udp", Endpoint(connA, channelA), Endpoint(udp("0.0.0.0", 0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Swapping the operands checks symmetry, which matters most for the rows that mix kinds.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

// Equality of websocket endpoints can change without either being assigned: they differ while
// their connections live, and match once both references have expired, since the channel is the
// same.
TEST(Endpoint, ExpiredWebsocketReferencesCompareEqual) {
  auto channel = std::make_shared<TestChannel>();
  Endpoint a;
  Endpoint b;
  {
    // These are the only owners, so both connections are destroyed when the inner scope closes.
    auto conn1 = std::make_shared<TestConnection>();
    auto conn2 = std::make_shared<TestConnection>();
    a = Endpoint(conn1, channel);
    b = Endpoint(conn2, channel);
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.websocketConnection(), nullptr);
}

// UDP and TCP endpoints convert into each other with address and port intact. A websocket endpoint
// has no address to give and returns default-constructed ones.
TEST(Endpoint, AddressConversionsAcrossKinds) {
  const Endpoint tcp(TcpAddress(make_address("::1"), 9000));
  EXPECT_EQ(tcp.udpEndpoint(), udp("::1", 9000));
  const Endpoint u(udp("1.2.3.4", 7));
  EXPECT_EQ(u.tcpEndpoint(), TcpAddress(make_address("1.2.3.4"), 7));
  auto conn = std::make_shared<TestConnection>();
  const Endpoint ws(conn, std::weak_ptr<EndpointChannel>());
  EXPECT_EQ(ws.udpEndpoint(), UdpAddress());
  EXPECT_EQ(ws.tcpEndpoint(), TcpAddress());
  EXPECT_EQ(ws.websocketConnection(), conn);
  EXPECT_EQ(ws.networkChannel(), nullptr);
  // The pointer form of dynamic_cast gives null on a mismatch, so the assertion below also
  // verifies the kind of body.
  const auto* body = dynamic_cast<const endpoint::Websocket*>(ws.body());
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body->label(), "");
}

// Two channels, each known to the test as its own object.
class EndpointAssignment : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so resetting a pointer in one test doesn't
  // affect the others.
  std::shared_ptr<TestChannel> mine = std::make_shared<TestChannel>();
  std::shared_ptr<TestChannel> theirs = std::make_shared<TestChannel>();
};

// Assigning an equal UDP endpoint leaves the target's channel in place, for both copy and move.
// Code that wants to switch channels therefore can't rely on assigning the same address with
// another channel.
TEST_F(EndpointAssignment, SameAddressKeepsOwnChannel) {
  Endpoint target(udp("10.1.1.1", 5570), mine);
  const Endpoint source(udp("10.1.1.1", 5570), theirs);
  target = source;
  EXPECT_EQ(target.networkChannel(), mine);
  Endpoint moved(udp("10.1.1.1", 5570), theirs);
  target = std::move(moved);
  EXPECT_EQ(target.networkChannel(), mine);
}

TEST_F(EndpointAssignment, OtherPortReplacesAddressAndChannel) {
  Endpoint target(udp("10.1.1.1", 5570), mine);
  const Endpoint source(udp("10.1.1.1", 5571), theirs);
  target = source;
  EXPECT_EQ(target.networkChannel(), theirs);
  EXPECT_EQ(target.udpEndpoint().port(), 5571);
  // The source keeps its own body.
  EXPECT_EQ(source.networkChannel(), theirs);

  Endpoint other(udp("10.1.1.1", 5572), mine);
  target = std::move(other);
  EXPECT_EQ(target.networkChannel(), mine);
  EXPECT_EQ(target.udpEndpoint().port(), 5572);
}

TEST_F(EndpointAssignment, EmptySourceEmptiesAndKindChangeReplaces) {
  Endpoint target(udp("10.1.1.1", 5570), mine);
  // Address and port match the target's, but the kind differs, so the whole body is replaced and
  // the old channel goes with it.
  target = Endpoint(TcpAddress(make_address("10.1.1.1"), 5570));
  EXPECT_EQ(printed(target), "Tcp:10.1.1.1:5570");
  EXPECT_EQ(target.networkChannel(), nullptr);
  target = Endpoint();
  EXPECT_TRUE(target.empty());
  Endpoint self(udp("10.1.1.1", 1), mine);
  const Endpoint& alias = self;
  // Self-assignment must not drop the body or its channel reference.
  self = alias;
  EXPECT_EQ(self.networkChannel(), mine);
}

TEST_F(EndpointAssignment, CopiesShareTheChannelButDoNotKeepItAlive) {
  Endpoint original(udp("10.1.1.1", 5570), mine);
  const Endpoint copy(original);
  EXPECT_EQ(copy.networkChannel(), mine);
  // Each copy owns a separate body, although both refer to the same channel.
  EXPECT_NE(copy.body(), original.body());
  std::weak_ptr<TestChannel> watch = mine;
  // Drops the only strong reference. Had either endpoint kept one, the watcher would not expire.
  mine.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(copy.networkChannel(), nullptr);
  // The address lives in the body, so it still prints after the channel is gone.
  EXPECT_EQ(printed(copy), "Udp:10.1.1.1:5570");
}

TEST(EndpointBody, SetUdpEndpointOnlyChangesUdpBodies) {
  endpoint::Udp u(udp("1.1.1.1", 1));
  u.setUdpEndpoint(udp("2.2.2.2", 2));
  EXPECT_EQ(u.udpEndpoint(), udp("2.2.2.2", 2));
  endpoint::Tcp t(TcpAddress(make_address("1.1.1.1"), 1));
  // On a TCP body the call is accepted but has no effect.
  t.setUdpEndpoint(udp("2.2.2.2", 2));
  EXPECT_EQ(t.tcpEndpoint(), TcpAddress(make_address("1.1.1.1"), 1));
}

// Yields consecutive values from 0x30, so 25 bytes end at 0x48. Distinct values expose a read from
// the wrong offset; they would wrap to zero only from the 209th byte on.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  return bytes;
}

TEST(GatewayConnectionIdCodec, DecodeNeedsTwentyBytes) {
  const auto bytes = counting(25);
  // One byte short: decoding must fail, leave the read position at zero and keep the id empty.
  IBuffer nineteen(bytes.data(), 19);
  GatewayConnectionId id;
  EXPECT_FALSE(id.decode(nineteen));
  EXPECT_EQ(nineteen.used(), 0u);
  EXPECT_TRUE(id.empty());

  IBuffer plenty(bytes);
  ASSERT_TRUE(id.decode(plenty));
  // Decoding takes exactly 20 of the 25 bytes and leaves the rest for the next reader.
  EXPECT_EQ(plenty.used(), 20u);
  EXPECT_EQ(id.bytes(), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20));

  // Decoding again replaces the id instead of growing it.
  IBuffer again(bytes.data() + 5, 20);
  ASSERT_TRUE(id.decode(again));
  EXPECT_EQ(id.bytes(), std::vector<std::uint8_t>(bytes.begin() + 5, bytes.end()));
}

TEST(GatewayConnectionIdCodec, EncodeAllOrNothing) {
  GatewayConnectionId empty;
  OBuffer none;
  // An empty id encodes successfully, even into a default-constructed buffer.
  EXPECT_TRUE(empty.encode(none));
  EXPECT_TRUE(none.writeEncodeable(empty));

  const GatewayConnectionId id(counting(20));
  // The 0xEE filler occurs nowhere in the id, whose bytes run from 0x30 to 0x43, so even a partial
  // write would show.
  std::vector<std::uint8_t> small(19, 0xEE);
  OBuffer tooSmall(small.data(), small.size());
  EXPECT_FALSE(tooSmall.writeEncodeable(id));
  EXPECT_EQ(tooSmall.used(), 0u);
  EXPECT_EQ(small, std::vector<std::uint8_t>(19, 0xEE));

  OBufferOwner out(20);
  EXPECT_TRUE(id.encode(out));
  EXPECT_EQ(out.data(), id.bytes());
  const GatewayConnectionId copy(id);
  EXPECT_EQ(copy, id);
}

TEST(GatewayConnectionIdCodec, ComparesByLengthThenBytes) {
  // Plain lexicographic order would put 0xFF after 0x00 0x00. Length is compared first, so the
  // one-byte id sorts lower; bytes decide only between ids of equal length.
  const GatewayConnectionId shortId(std::vector<std::uint8_t>{0xFF});
  const GatewayConnectionId longId(std::vector<std::uint8_t>{0x00, 0x00});
  const GatewayConnectionId longer(std::vector<std::uint8_t>{0x00, 0x01});
  EXPECT_TRUE(shortId < longId);
  EXPECT_FALSE(longId < shortId);
  EXPECT_TRUE(longId < longer);
  EXPECT_NE(longId, longer);
}

TEST(GatewayConnectionIdCodec, PrintsAHexDump) {
  const GatewayConnectionId id(counting(20));
  std::ostringstream out;
  out << id;
  std::ostringstream expected;
  expected << "GatewayConnectionId " << HexDump(id.bytes());
  EXPECT_EQ(out.str(), expected.str());
  // The expectation above is built with HexDump itself, so this literal pins the actual layout.
  // Searching backwards from position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(out.str().rfind("GatewayConnectionId 0000:  30 31", 0), 0u);
  std::ostringstream empty;
  empty << GatewayConnectionId();
  EXPECT_EQ(empty.str(), "GatewayConnectionId ");
}

// Kinds 1 to 5 print as two-letter labels. Other values, including zero and negatives, print as
// the number, so -1 gives "-1-1.2.3".
TEST(PeerVersionPrint, KindLabels) {
  const struct {
    int kind;
    const char* text;
  } cases[] = {
      {1, "CP-1.2.3"}, {2, "SP-1.2.3"}, {3, "CO-1.2.3"}, {4, "GW-1.2.3"},
      {5, "UD-1.2.3"}, {9, "9-1.2.3"},  {0, "0-1.2.3"},  {-1, "-1-1.2.3"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << PeerVersion{c.kind, Version(1, 2, 3, "")};
    EXPECT_EQ(out.str(), c.text);
  }
  std::ostringstream withSuffix;
  // The suffix is appended as it stands and brings its own dash; no separator is added before it.
  withSuffix << PeerVersion{4, Version(4, 3, 0, "-rc1+77")};
  EXPECT_EQ(withSuffix.str(), "GW-4.3.0-rc1+77");
}

}  // namespace
}  // namespace tarvo
