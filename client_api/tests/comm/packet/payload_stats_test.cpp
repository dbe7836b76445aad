/*
 * Checks the statistics payloads as wire bytes, as objects and as JSON. Bodies are written as hex
 * text and decoded by payload type; item lists are then compared as "name=json" strings and fixed
 * layouts by validity and log message, and both kinds are encoded again and compared with expected
 * bytes. The table tests that read log lines clear the shared capture before each row, so that no
 * row sees the lines of the one before it. Malformed items are left out of a list that stays
 * valid, while a malformed fixed layout makes its whole payload invalid.
 */
#include <gtest/gtest.h>

#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadstats.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

// The log capture comes from the base fixture; this class adds only the decoding of a body into
// strings that can be compared.
class StatsPayloadTest : public test::PacketLogTest {
 protected:
  // The items of an item-list payload decoded from a body: "id=json" each.
  static std::vector<std::string> items(std::uint8_t type, const Bytes& body) {
    std::shared_ptr<Payload> payload = test::decodeBody(type, body);
    auto list = std::dynamic_pointer_cast<PayloadStatsItemList>(payload);
    EXPECT_TRUE(list);
    // Each body handed to this helper must leave a valid payload, so the rows with broken items
    // also prove that such items do not spoil the list.
    EXPECT_TRUE(payload->isValid());
    std::vector<std::string> out;
    for (const auto& item : list->items()) {
      std::string text = item->name() + "=" + item->toJson().toStyledString();
      text.pop_back();  // the writer's line end
      out.push_back(text);
    }
    return out;
  }
  using Items = std::vector<std::string>;
};

TEST_F(StatsPayloadTest, ItemListGoldenBodies) {
  struct Case {
    const char* name;
    std::uint8_t type;
    const char* body;
    Items expected;
  };
  // Ids are numbered per payload type, so the type must go with the body: id 1 is stunDnsLatency
  // in the first, sentPackets in the second and the one-byte type in the third.
  const std::uint8_t SI = PayloadType::SYSTEM_INFO;
  const std::uint8_t SS = PayloadType::STREAM_STATS;
  const std::uint8_t CI = PayloadType::CONNECTION_INFO;
  // An item is an id byte, a length byte that counts the id and itself, then the value with its
  // high byte first: 01 06 0000002A is id 1 with 6 - 2 = 4 value bytes, 42. A value longer than
  // its item needs is read from the front, so 0A 06 0064 0000 gives 100. A value too short drops
  // the item and reading goes on behind it: 01 04 0064 is lost and 0A 04 0065 gives 101.
  const Case cases[] = {
      {"empty", SI, "", {}},
      {"one byte item", SI, "09 03 02", {"nat64=\"UNPREDICTABLE\""}},
      {"32-bit item in SYSTEM_INFO", SI, "01 06 0000002A", {"stunDnsLatency=42"}},
      {"32-bit item in STREAM_STATS", SS, "01 06 0000002A", {"sentPackets=42"}},
      {"id 1 is one byte in CONNECTION_INFO", CI, "01 06 0000002A", {"type=\"CONNECTING\""}},
      {"length 2 has no value", SI, "05 02 03 03 01", {"stunMapping=\"BLOCKED\""}},
      {"length past the body", SI, "01 09 00000007", {}},
      {"trailing single byte", SI, "03 03 04 07", {"stunMapping=\"INDEPENDENT\""}},
      {"same id twice", SI, "07 03 01 07 03 00", {"stunHairPinning=true", "stunHairPinning=false"}},
      {"value longer than its width", SS, "0A 06 0064 0000", {"rttMin=100"}},
      {"value shorter than its width", SS, "01 04 0064 0A 04 0065", {"rttMin=101"}},
      {"unknown id in the middle", SI, "0B 03 01 06 03 01", {"stunPortPreserving=true"}},
      {"lengths 0 and 1", SI, "06 00 06 01 06 03 00", {"stunPortPreserving=false"}},
      {"bool keeps its byte", SI, "05 03 02", {"stunMissingFirewall=true"}},
      {"mapping without a name", SI, "03 03 07", {"stunMapping=\"7\""}},
      {"filtering and NAT64 names",
       SI,
       "04 03 04 09 03 01 09 03 03",
       {"stunFiltering=\"PORT_DEPENDENT\"", "nat64=\"NOT_PRESENT\"", "nat64=\"PREDICTABLE\""}},
      {"status", SS, "17 03 03 17 03 04", {"status=\"CLOSED_ABORTED\"", "status=\"unknown(4)\""}},
      {"connection type unknown", CI, "01 03 09", {"type=\"unknown(9)\""}},
      {"device address", CI, "08 06 C0A80114", {"deviceIp=\"192.168.1.20\""}},
      {"client address", CI, "07 06 0A000001", {"clientIp=\"10.0.0.1\""}},
      {"counter beyond 2^31", CI, "03 06 FFFFFFFE", {"sentBytes=4294967294"}},
  };
  // A length below 2 cannot even cover its own header; the reader then moves on by just the two
  // header bytes. In 06 00 06 01 06 03 00 the first two pairs give nothing and the third item
  // gives false. A single byte left at the end is too short for a header and is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(items(c.type, hex(c.body)), c.expected);
  }
}

TEST_F(StatsPayloadTest, UnknownIdsAreLoggedAndSkipped) {
  struct Case {
    std::uint8_t type;
    const char* body;
    const char* message;
    // Exact number of log lines holding the message, so a repeated line fails the row as well as a
    // missing one.
    int lines;
  };
  // In the second row, length 9 runs past the body, so item 1 is given up after its two header
  // bytes. The four bytes behind it are then read as the headers 00 00 and 00 07, both with id 0,
  // hence two lines.
  const Case cases[] = {
      {PayloadType::SYSTEM_INFO, "0B 03 01", "Unknown system info type 11", 1},
      {PayloadType::SYSTEM_INFO, "01 09 00000007", "Unknown system info type 0", 2},
      {PayloadType::CONNECTION_INFO, "09 06 00000001", "Unknown connection info type 9", 1},
      {PayloadType::STREAM_STATS, "1F 03 01", "Unknown stream stats type 31", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    capture->clear();
    // The helper also requires a valid payload: an unknown id costs a log line at error level, not
    // the payload.
    EXPECT_TRUE(items(c.type, hex(c.body)).empty());
    EXPECT_EQ(count(LogLevel::error, c.message), c.lines);
  }
}

TEST_F(StatsPayloadTest, ItemListsEncodeTheirItems) {
  PayloadConnectionInfo info;
  // The last two header bytes are the total length, header included, so an empty list has length
  // 4.
  EXPECT_EQ(test::encoded(info), hex("50 00 0004"));
  info.add(std::make_shared<connection_info_items::Duration>(1500));
  info.add(std::make_shared<connection_info_items::Type>(0));
  // 4 for the header, 6 for the 32-bit duration and 3 for the one-byte type make 13, which is 0x0D
  // on the wire; 1500 is 0x05DC.
  EXPECT_EQ(info.length(), 13u);
  EXPECT_EQ(test::encoded(info), hex("50 00 000D 02 06 000005DC 01 03 00"));
  // Adding after an encode is allowed: the length is then 13 + 6 = 19, or 0x13, and the new item
  // goes behind the others.
  info.add(std::make_shared<connection_info_items::DeviceIp>(0xC0A80114));
  EXPECT_EQ(test::encoded(info), hex("50 00 0013 02 06 000005DC 01 03 00 08 06 C0A80114"));
  EXPECT_EQ(printed(info), "");

  // Room for the header and part of the items: nothing written.
  Bytes room(10);
  OBuffer out(room.data(), room.size());
  // The header and the first item would fill these 10 bytes exactly, but the payload needs 19. The
  // encode must fail as a whole, and used() at 0 shows that no partial payload is left counted in
  // the buffer.
  EXPECT_FALSE(info.encode(out));
  EXPECT_EQ(out.used(), 0u);
  EXPECT_TRUE(logged(LogLevel::user1, "Could not encode payload"));

  // A decoded payload re-encodes the items it kept.
  std::shared_ptr<Payload> shorter =
      test::decodeBody(PayloadType::STREAM_STATS, hex("0A 06 0064 0000"));
  // The item goes back with its own width: the two excess bytes are gone and the item length 6
  // becomes 4, so the payload has 4 + 4 = 8 bytes. Re-encoding an item list is therefore not
  // always byte for byte.
  EXPECT_EQ(test::encoded(*shorter), hex("4E 00 0008 0A 04 0064"));
  EXPECT_EQ(test::encoded(*test::decodeBody(PayloadType::STREAM_STATS, hex("0A 04 0064"))),
            hex("4E 00 0008 0A 04 0064"));
}

TEST_F(StatsPayloadTest, FullSystemInfoAndStreamStatsLengths) {
  namespace si = system_info_items;
  PayloadSystemInfo system;
  system.add(std::make_shared<si::StunMapping>(4));
  system.add(std::make_shared<si::StunFiltering>(2));
  system.add(std::make_shared<si::StunMissingFirewall>(0));
  system.add(std::make_shared<si::StunPortPreserving>(1));
  system.add(std::make_shared<si::StunHairPinning>(0));
  system.add(std::make_shared<si::StunGenericNatAlg>(0));
  system.add(std::make_shared<si::GlobalIpChanges>(1));
  system.add(std::make_shared<si::Nat64>(2));
  system.add(std::make_shared<si::StunDnsLatency>(12));
  system.add(std::make_shared<si::StunUdpLatency>(34));
  // Eight one-byte items of 3 bytes and two 32-bit items of 6 make 24 + 12, and the header brings
  // it to 40, or 0x28. The ids go out as added, 3 to 8, 10, 9, 1, 2; encoding does not sort them.
  EXPECT_EQ(system.length(), 40u);
  const Bytes wire = test::encoded(system);
  EXPECT_EQ(wire, hex("4A 00 0028 03 03 04 04 03 02 05 03 00 06 03 01 07 03 00 08 03 00 0A 03 01 "
                      "09 03 02 01 06 0000000C 02 06 00000022"));
  // The helper takes a body only, so the 4 header bytes are cut off before decoding.
  EXPECT_EQ(items(PayloadType::SYSTEM_INFO, Bytes(wire.begin() + 4, wire.end())),
            (Items{"stunMapping=\"INDEPENDENT\"", "stunFiltering=\"INDEPENDENT\"",
                   "stunMissingFirewall=false", "stunPortPreserving=true", "stunHairPinning=false",
                   "stunGenericNatAlg=false", "globalIpChanges=true", "nat64=\"UNPREDICTABLE\"",
                   "stunDnsLatency=12", "stunUdpLatency=34"}));

  // Every stream item once: 14 of 4 bytes, 15 of 2, the status of 1.
  Bytes body;
  for (unsigned id = 1; id <= 30; ++id) {
    // The width depends on the id alone: 23 has one byte, 10 to 21 and 24 to 26 have two, the rest
    // four.
    const std::size_t width = id == 23                                             ? 1
                              : ((id >= 10 && id <= 21) || (id >= 24 && id <= 26)) ? 2
                                                                                   : 4;
    body.push_back(static_cast<std::uint8_t>(id));
    body.push_back(static_cast<std::uint8_t>(width + 2));
    // Writes the value 1 with its high byte first: zeros, then 01 in the last place.
    for (std::size_t i = 0; i < width; ++i)
      body.push_back(static_cast<std::uint8_t>(i + 1 == width ? 1 : 0));
  }
  std::shared_ptr<Payload> stream = test::decodeBody(PayloadType::STREAM_STATS, body);
  ASSERT_TRUE(stream);
  // 4 for the header, 30 * 2 for the item headers, then 14 * 4 + 15 * 2 + 1 = 87 value bytes: 151
  // in all.
  EXPECT_EQ(stream->length(), 151u);
  EXPECT_EQ(test::encoded(*stream), test::payloadBytes(PayloadType::STREAM_STATS, 0, body));
  const Items names = items(PayloadType::STREAM_STATS, body);
  ASSERT_EQ(names.size(), 30u);
  // The items come in id order starting at 1, so index 21 holds id 22.
  EXPECT_EQ(names[21], "duration=1");
  EXPECT_EQ(names[22], "status=\"OPEN\"");
  EXPECT_EQ(names[29], "sendSegmentAllocFailures=1");
}

TEST(StatsItems, NamesJsonAndWidths) {
  EXPECT_EQ(systemInfoItemName(5), "stunMissingFirewall");
  EXPECT_EQ(systemInfoItemName(11), "unknown(11)");
  EXPECT_EQ(connectionInfoItemName(8), "deviceIp");
  EXPECT_EQ(connectionInfoItemName(0), "unknown(0)");
  EXPECT_EQ(streamStatsItemName(30), "sendSegmentAllocFailures");
  EXPECT_EQ(streamStatsItemName(31), "unknown(31)");
  const char* const types[] = {"CONNECTING", "LOCAL",      "P2P",          "UDP_RELAY",
                               "TCP_RELAY",  "HTTP_RELAY", "LOCAL_LEGACY", "unknown(7)"};
  // Values 0 to 6 have names; 7 is the first without one.
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(connectionTypeName(i), types[i]);
  EXPECT_EQ(streamStatusName(0), "unknown(0)");
  EXPECT_EQ(stunMappingName(6), "PORT_DEPENDENT");
  // A mapping without a name falls back to the bare number, where the other name functions tested
  // here give unknown(n).
  EXPECT_EQ(stunMappingName(0), "0");

  // The byte is kept as given and only the JSON turns it into a bool, so 2 shows as true while
  // value() stays 2.
  system_info_items::StunMissingFirewall flag(2);
  EXPECT_TRUE(flag.toJson().isBool());
  EXPECT_TRUE(flag.toJson().asBool());
  EXPECT_EQ(flag.value(), 2);
  connection_info_items::ClientIp ip(0x0A000001);
  EXPECT_EQ(ip.toJson().asString(), "10.0.0.1");
  // The template argument is the item id, written as the first byte; 2 header bytes and a 16-bit
  // value make length 4.
  stream_stats_items::Short<10> rtt(100);
  EXPECT_EQ(rtt.toJson().asInt(), 100);
  EXPECT_EQ(rtt.length(), 4u);
  EXPECT_EQ(test::encoded(PayloadSystemInfo()), hex("4A 00 0004"));
  // Room for exactly this item, so encode must not ask for spare bytes.
  Bytes room(4);
  OBuffer out(room.data(), room.size());
  ASSERT_TRUE(rtt.encode(out));
  EXPECT_EQ(room, hex("0A 04 0064"));
  // The template type alone sets the width of the result.
  EXPECT_EQ(encodeStatsValue<std::uint32_t>(0x01020304), hex("01020304"));
  EXPECT_EQ(encodeStatsValue<std::uint8_t>(7), hex("07"));
}

// ---- fixed layouts

TEST_F(StatsPayloadTest, FixedLayoutGoldenVectors) {
  EXPECT_EQ(test::encoded(PayloadStats(5)), hex("42 00 0005 05"));
  // The encoder puts the version byte 01 in front. The port count 0x10003 does not fit its two
  // bytes and keeps only the low 16 bits, 0003.
  EXPECT_EQ(test::encoded(PayloadRendezvousStats(0x24, 0x07, 0x10003, 2)),
            hex("44 00 000B 01 24 07 0003 0002"));

  struct Case {
    const char* name;
    std::uint8_t type;
    const char* body;
    bool valid;
    const char* message;  // at user1, or null for none
  };
  // A short body logs which part could not be read, while a wrong version byte in a body of full
  // length makes the payload invalid without such a line; hence the null messages in some invalid
  // rows.
  const Case cases[] = {
      {"stats", PayloadType::STATS, "04", true, nullptr},
      {"stats empty", PayloadType::STATS, "", false, "Can't read stats type"},
      {"connect stats", PayloadType::CONNECT_STATS, "02 04", true, nullptr},
      {"connect stats without type", PayloadType::CONNECT_STATS, "01", false,
       "Can't read connection type"},
      {"connect stats empty", PayloadType::CONNECT_STATS, "", false, "Can't read version"},
      {"rendezvous", PayloadType::RENDEZVOUS_STATS, "01 24 07 0003 0002", true, nullptr},
      {"rendezvous version 2", PayloadType::RENDEZVOUS_STATS, "02 24 07 0003 0002", false, nullptr},
      {"rendezvous short", PayloadType::RENDEZVOUS_STATS, "01 24 07 0003 00", false,
       "Can't read rendezvous stats packet"},
      {"connection stats", PayloadType::CONNECTION_STATS,
       "01 00000001 00000002 00000003 00000004 00000005", true, nullptr},
      {"connection stats short", PayloadType::CONNECTION_STATS,
       "01 00000001 00000002 00000003 00000004 000000", false,
       "Can't read connection stats packet"},
      {"connection stats version 0", PayloadType::CONNECTION_STATS,
       "00 00000001 00000002 00000003 00000004 00000005", false, nullptr},
      {"attach stats", PayloadType::ATTACH_STATS, "01 0A 0B", true, nullptr},
      {"attach stats short", PayloadType::ATTACH_STATS, "01 0A", false,
       "Can't read attach stats packet"},
      {"attach stats empty", PayloadType::ATTACH_STATS, "", false, "Can't read version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    std::shared_ptr<Payload> p = test::decodeBody(c.type, hex(c.body));
    // An object comes back even for a bad body; isValid() is what tells the two cases apart.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->isValid(), c.valid);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(LogLevel::user1, c.message));
    } else {
      EXPECT_EQ(count(LogLevel::user1, "Can't read"), 0);
    }
    if (c.valid) {
      // Decoded payloads re-encode byte for byte (the version byte of 0x44-0x46 is 1).
      EXPECT_EQ(test::encoded(*p), test::payloadBytes(c.type, 0, hex(c.body)));
    }
  }

  // A received length is kept, with its excess bytes.
  std::shared_ptr<Payload> longer = test::decodeBody(PayloadType::STATS, hex("04 99"));
  ASSERT_TRUE(longer && longer->isValid());
  // 4 for the header and 2 for the body, of which one byte is the STATS value.
  EXPECT_EQ(longer->length(), 6u);
  EXPECT_EQ(printed(*longer), "---- Payload : STATS l=6 f=- s=DECODED\n");
  auto rendezvous = std::dynamic_pointer_cast<PayloadRendezvousStats>(
      test::decodeBody(PayloadType::RENDEZVOUS_STATS, hex("01 24 07 0003 0002")));
  EXPECT_EQ(rendezvous->portsOpened(), 3);
  EXPECT_EQ(rendezvous->socketsOpened(), 2);
  EXPECT_EQ(printed(*rendezvous), "---- Payload : RENDEZVOUS_STATS l=11 f=- s=DECODED\n");
}

}  // namespace
}  // namespace tarvo
