/*
 * Exercises the discovery wire format in memory, with no socket involved: the request bytes, the
 * parsing of replies into a peer, and the container that collects peers. The helpers build a valid
 * reply byte by byte, and the cases then vary or cut it before handing it to parseDiscoveryReply
 * together with the sender's endpoint. The returned status decides what may be read: the peer's
 * fields count only after ok, and its id must stay as it was otherwise.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>

#include "util/discovery/discovery_utility.h"

namespace tarvo {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 5570;

// Writes the high byte first: the shifts are 24, 16, 8 and 0, and the cast keeps the low byte of
// each, so 0x00800001 becomes 00 80 00 01.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A reply as a device builds it: header, address, port, kind, id, then the raw tail.
Bytes reply(std::uint32_t address, std::uint16_t port, std::uint8_t kind, const std::string& id,
            const std::string& tail = "", std::uint32_t first = 0x00800001,
            std::uint32_t second = 0) {
  // The fixed part takes 16 + 2 + 1 = 19 bytes, so with the zero after the id the shortest reply
  // has 20.
  Bytes out;
  put32(out, first);
  put32(out, second);
  // Replies that must parse as ok carry this value too, so the parser must not insist on a zero
  // third word.
  put32(out, 0xdeadbeef);
  put32(out, address);
  // High byte first, as in put32: port 1234 is sent as 04 d2.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.push_back(kind);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Works on its own copy. The input must not be empty, since pop_back on an empty vector is
// undefined.
Bytes withoutLast(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Builds one tail entry: pair(1, "4.3") is the five bytes 01 '4' '.' '3' 00. The zero is added as
// a counted string because appending the literal "\0" would add nothing.
std::string pair(std::uint8_t key, const std::string& value) {
  return std::string(1, static_cast<char>(key)) + value + std::string(1, '\0');
}

TEST(DiscoveryRequest, Bytes) {
  EXPECT_EQ(makeDiscoveryRequest("*"), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, '*', 0}));
  EXPECT_EQ(makeDiscoveryRequest(""), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A name longer than 255 bytes is cut, not refused, and the closing zero comes on top: 12 + 255
  // + 1 = 268 bytes for this one.
  const std::string longName(300, 'n');
  const Bytes request = makeDiscoveryRequest(longName);
  ASSERT_EQ(request.size(), 12u + 255u + 1u);
  EXPECT_EQ(std::string(request.begin() + 12, request.end() - 1), longName.substr(0, 255));
  EXPECT_EQ(request.back(), 0);
}

// Kinds without a name are shown in hex without padding, so 0 gives "0x0" and not "0x00".
TEST(DiscoveryReply, KindTexts) {
  EXPECT_EQ(discoveredPeerKindText(1), "MicroDevice");
  EXPECT_EQ(discoveredPeerKindText(2), "ServerPeer");
  EXPECT_EQ(discoveredPeerKindText(3), "GSP");
  EXPECT_EQ(discoveredPeerKindText(0xab), "0xab");
  EXPECT_EQ(discoveredPeerKindText(0), "0x0");
}

TEST(DiscoveryReply, AcceptedReplies) {
  // Not the discovery port: a device may answer from any port.
  const udp::endpoint sender(make_address_v4("127.0.0.1"), 40000);
  const std::uint32_t other = make_address_v4("10.9.8.7").to_uint();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string id;
    std::uint8_t kind;
    udp::endpoint endpoint;
    MicroInfo::Entries info;
  };
  // With address 0 the port in the reply is ignored as well: the first case sends 1234 but expects
  // the sender's 40000.
  const Case cases[] = {
      {"address 0 uses the sender",
       reply(0, 1234, 1, "dev1", pair(1, "4.3") + pair(6, "1")),
       "dev1",
       1,
       sender,
       {{1, "4.3"}, {6, "1"}}},
      {"explicit address and port",
       reply(other, 1234, 2, "dev2"),
       "dev2",
       2,
       udp::endpoint(make_address_v4("10.9.8.7"), 1234),
       {}},
      {"20 bytes, empty id", reply(0, 0, 3, ""), "", 3, sender, {}},
      {"unknown keys and kinds kept",
       reply(0, 0, 0x7f, "x", pair(9, "nine") + pair(0, "")),
       "x",
       0x7f,
       sender,
       {{0, ""}, {9, "nine"}}},
      {"empty values",
       reply(0, 0, 1, "y", pair(5, "") + pair(2, "")),
       "y",
       1,
       sender,
       {{2, ""}, {5, ""}}},
      {"repeated key: the later value replaces the earlier",
       reply(0, 0, 1, "r", pair(1, "4.3") + pair(2, "u") + pair(1, "4.4")),
       "r",
       1,
       sender,
       {{1, "4.4"}, {2, "u"}}},
      {"a final key without value ends the map, the pairs before it stay",
       reply(0, 0, 1, "k", pair(1, "4.3") + "\x06"),
       "k",
       1,
       sender,
       {{1, "4.3"}}},
      {"a final value without its zero byte ends the map, the pairs before it stay",
       reply(0, 0, 1, "v", pair(1, "4.3") + "\x02url"),
       "v",
       1,
       sender,
       {{1, "4.3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDiscoveredPeer peer;
    // Stops the test at the first refused reply, as the peer's fields would then say nothing.
    ASSERT_EQ(parseDiscoveryReply(c.bytes.data(), c.bytes.size(), sender, peer),
              DiscoveryReplyStatus::ok);
    EXPECT_EQ(peer.id, c.id);
    EXPECT_EQ(peer.kind, c.kind);
    EXPECT_EQ(peer.endpoint, c.endpoint);
    EXPECT_EQ(peer.info.entries(), c.info);
  }
  const Bytes twenty = reply(0, 0, 1, "");
  EXPECT_EQ(twenty.size(), 20u);
}

TEST(DiscoveryReply, DroppedReplies) {
  const udp::endpoint sender(make_address_v4("127.0.0.1"), kPort);
  // Grows from 23 bytes to 1501, one more than the longest accepted reply.
  Bytes oversized = reply(0, 0, 1, "big");
  while (oversized.size() <= 1500) oversized.push_back('p');
  oversized.back() = 0;  // a well-formed tail would still be too long
  Bytes exactMax = reply(0, 0, 1, "max");
  // Starts a single pair that fills the rest: key at byte 24, value up to 1499, closing zero as
  // byte 1500.
  exactMax.push_back(7);
  while (exactMax.size() < 1499) exactMax.push_back('v');
  exactMax.push_back(0);
  ASSERT_EQ(exactMax.size(), 1500u);

  struct Case {
    const char* name;
    Bytes bytes;
    udp::endpoint from;
    DiscoveryReplyStatus expected;
  };
  // The empty case may pass a null pointer with length 0, so the length has to be tested before
  // any byte is read. The unterminated id leaves 25 bytes, enough to get past the minimum length.
  const Case cases[] = {
      {"19 bytes", withoutLast(reply(0, 0, 1, "")), sender, DiscoveryReplyStatus::too_short},
      {"empty", Bytes(), sender, DiscoveryReplyStatus::too_short},
      {"request word", reply(0, 0, 1, "a", "", 0x00000001), sender,
       DiscoveryReplyStatus::bad_header},
      {"second word not 0", reply(0, 0, 1, "a", "", 0x00800001, 1), sender,
       DiscoveryReplyStatus::bad_header},
      {"id without zero", withoutLast(reply(0, 0, 1, "abcdef")), sender,
       DiscoveryReplyStatus::id_unterminated},
      {"over 1500 bytes", oversized, sender, DiscoveryReplyStatus::too_long},
      {"exactly 1500 bytes", exactMax, sender, DiscoveryReplyStatus::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDiscoveredPeer peer;
    peer.id = "untouched";
    const DiscoveryReplyStatus status =
        parseDiscoveryReply(c.bytes.data(), c.bytes.size(), c.from, peer);
    EXPECT_EQ(status, c.expected) << discoveryReplyStatusText(status);
    if (c.expected != DiscoveryReplyStatus::ok) {
      EXPECT_EQ(peer.id, "untouched");
    }
  }
}

TEST(DiscoveredPeers, OrderedAndUniqueById) {
  LocalDiscoveredPeers peers;
  LocalDiscoveredPeer a;
  a.id = "b";
  a.kind = 1;
  // Same id but another kind, so the second insert can be refused only because of the id.
  LocalDiscoveredPeer b = a;
  b.kind = 2;
  LocalDiscoveredPeer c;
  c.id = "a";
  EXPECT_TRUE(peers.insert(a).second);
  EXPECT_FALSE(peers.insert(b).second);  // the first per id stays
  EXPECT_TRUE(peers.insert(c).second);
  ASSERT_EQ(peers.size(), 2u);
  // Inserted last yet first in order, since "a" sorts before "b".
  EXPECT_EQ(peers.begin()->id, "a");
  EXPECT_EQ(std::next(peers.begin())->kind, 1);
}

}  // namespace
}  // namespace tarvo
