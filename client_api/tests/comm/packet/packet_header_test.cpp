/*
 * Fixes how a packet header behaves on its own: the flags and length init() picks for a type, the
 * exact wire bytes in both directions, the printed line, the type names and the accepted versions.
 * A header is 16 bytes, plus 8 for the extension under flag 0x80 and 2 for the tag under flag
 * 0x40, and the size checks build on that sum. The version checks read the shared Configuration
 * instance, so each block there sets up its own.
 */
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "comm/packet/packet.h"
#include "packet_test_util.h"
#include "support/config_fixture.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

// The header a type gets from init().
TEST(PacketHeaderInit, FlagsAndLengthFollowTheType) {
  struct Case {
    std::uint8_t type;
    std::uint16_t tag;
    std::uint8_t flags;
    std::uint16_t length;
    std::uint16_t storedTag;
  };
  // In this table a tag survives only for type 22: tag 5 gives flag 0x40 and 16 + 2 = 18 bytes,
  // while type 11 drops the same tag and stays at 16 + 8 = 24. Type 31 drops its 7 as well.
  const Case cases[] = {
      {22, 0, 0x00, 16, 0},  {22, 5, 0x40, 18, 5},  {11, 0, 0x80, 24, 0},  {11, 5, 0x80, 24, 0},
      {1, 0, 0x80, 24, 0},   {4, 0, 0x80, 24, 0},   {12, 0, 0x80, 24, 0},  {13, 0, 0x80, 24, 0},
      {21, 0, 0x80, 24, 0},  {23, 0, 0x80, 24, 0},  {30, 0, 0x80, 24, 0},  {31, 7, 0x00, 16, 0},
      {128, 0, 0x00, 16, 0}, {131, 0, 0x00, 16, 0}, {134, 0, 0x00, 16, 0}, {5, 0, 0x00, 16, 0},
  };
  for (const Case& c : cases) {
    // The cast makes the trace show the type as a number; a std::uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(static_cast<int>(c.type));
    PacketHeader header;
    // Stale values that init() has to clear: the checks below expect an empty Nsi and zero rBits.
    header.nsi = Nsi{9, 9, 9};
    header.rBits = 3;
    header.init(c.type, 77, 2, c.tag);
    EXPECT_EQ(header.flags, c.flags);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.size(), c.length);
    EXPECT_EQ(header.tag, c.storedTag);
    EXPECT_EQ(header.sequence, 77);
    EXPECT_EQ(header.version, 2);
    EXPECT_EQ(header.nsi, Nsi{});
    EXPECT_EQ(header.rBits, 0);
  }
}

// Byte-exact headers, both directions.
TEST(PacketHeaderWire, GoldenHeaders) {
  struct Case {
    const char* name;
    PacketHeader header;
    const char* bytes;
  };
  auto make = [](Nsi nsi, std::uint8_t type, std::uint8_t version, std::uint8_t rBits,
                 std::uint8_t flags, std::uint16_t sequence, std::uint16_t length,
                 std::uint16_t tag) {
    PacketHeader h;
    h.nsi = nsi;
    h.type = type;
    h.version = version;
    h.rBits = rBits;
    h.flags = flags;
    h.sequence = sequence;
    h.length = length;
    h.tag = tag;
    return h;
  };
  const Case cases[] = {
      {"plain DATA", make({1, 2, 0}, 22, 2, 0, 0x00, 7, 16, 0),
       "00000001 00000002 16 02 00 00 0007 0010"},
      {"DATA with tag", make({0x01020304, 0x0A0B0C0D, 0}, 22, 2, 5, 0x40, 0xBEEF, 18, 0x1234),
       "01020304 0A0B0C0D 16 02 05 40 BEEF 0012 1234"},
      {"CP_REQ_SP with extension", make({1001, 0, 0x1122334455667788}, 11, 2, 0, 0x80, 1, 24, 0),
       "000003E9 00000000 0B 02 00 80 0001 0018 1122334455667788"},
      {"extension and tag", make({1, 2, 3}, 22, 2, 0, 0xC1, 2, 26, 9),
       "00000001 00000002 16 02 00 C1 0002 001A 0000000000000003 0009"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = hex(c.bytes);
    Bytes out(expected.size());
    OBuffer writer(out.data(), out.size());
    ASSERT_TRUE(c.header.encode(writer));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(c.header.size(), expected.size());

    IBuffer reader(expected);
    PacketHeader decoded;
    ASSERT_TRUE(decoded.decode(reader));
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(decoded.nsi, c.header.nsi);
    EXPECT_EQ(decoded.type, c.header.type);
    EXPECT_EQ(decoded.rBits, c.header.rBits);
    EXPECT_EQ(decoded.flags, c.header.flags);
    EXPECT_EQ(decoded.sequence, c.header.sequence);
    EXPECT_EQ(decoded.tag, c.header.tag);
  }
  // A buffer one byte short takes nothing.
  Bytes small(25);
  OBuffer writer(small.data(), small.size());
  // Row 3 carries both optional parts and needs 16 + 8 + 2 = 26 bytes, one more than the buffer
  // has.
  EXPECT_FALSE(cases[3].header.encode(writer));
  EXPECT_EQ(writer.used(), 0u);
}

TEST(PacketHeaderWire, DecodeRefusesWrongSizesAndRewinds) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // The last two bytes, 0010, are the length field: 16, the size of this datagram. Decoding needs
  // the two to be equal, so a spare byte fails just as a missing one does.
  const Bytes plain = hex("00000001 00000002 16 02 00 00 0007 0010");
  const Case cases[] = {
      {"length equals the datagram", plain, true},
      {"one trailing byte", test::concat(plain, {0x00}), false},
      {"one byte missing", Bytes(plain.begin(), plain.end() - 1), false},
      {"flag 0x80 without the extension", hex("00000001 00000002 0B 02 00 80 0007 0010"), false},
      {"flag 0x80, length 24 but 16 bytes", hex("00000001 00000002 0B 02 00 80 0007 0018"), false},
      {"flag 0x40 without the tag", hex("00000001 00000002 16 02 00 40 0007 0010"), false},
      {"flags 0xC0 with only the extension",
       hex("00000001 00000002 16 02 00 C0 0007 001A 0000000000000003"), false},
      {"length field smaller than the header", hex("00000001 00000002 16 02 00 00 0007 000A"),
       false},
      {"empty", Bytes{}, false},
      {"ten bytes", hex("00000001 00000002 16 02"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IBuffer reader(c.bytes);
    PacketHeader header;
    EXPECT_EQ(header.decode(reader), c.ok);
    if (!c.ok) {
      EXPECT_EQ(reader.used(), 0u);
    }
  }
}

TEST(PacketHeaderNames, TypeNames) {
  const std::pair<int, const char*> names[] = {
      {1, "SP_ATTACH"},  {2, "SP_AUTH"},     {3, "SP_ALIVE"},    {4, "SP_DETACH"},
      {11, "CP_REQ_SP"}, {12, "CP_CONN_SP"}, {13, "CP_DISC_SP"}, {21, "GW_CONN"},
      {22, "DATA"},      {23, "GW_CONN_U"},  {30, "PROBE"},      {31, "STATS"},
      {128, "U_INVITE"}, {129, "U_ATTACH"},  {130, "U_ALIVE"},   {131, "U_CONNECT"},
      {132, "U_DEBUG"},  {133, "U_PUSH"},    {0, "Unknown"},     {134, "Unknown"},
      {135, "Unknown"},  {255, "Unknown"},
  };
  // The table holds int so that a failure prints the number; typeName() takes the one-byte type,
  // hence the cast.
  for (const auto& [type, name] : names) {
    EXPECT_STREQ(PacketHeader::typeName(static_cast<std::uint8_t>(type)), name) << type;
  }
}

TEST(PacketHeaderPrint, PrintedForms) {
  PacketHeader header;
  header.init(11, 7, 2, 0);
  // Set after init(), which resets the Nsi. The line shows L=24 although the third part is 0,
  // since type 11 carries the extension regardless.
  header.nsi = Nsi{1, 2, 0};
  EXPECT_EQ(printed(header), "==== Packet  : CP_REQ_SP Request L=24 (1.2.0) l=24 v=2 s=7 f=N");

  header.init(22, 3, 2, 0x1F);
  header.flags |= PacketHeader::kFlagResponse | PacketHeader::kFlagE;
  // Only the low three bits are printed: 0xFD & 7 = 5. In f=RET the T comes from the tag flag that
  // init() set for tag 0x1F.
  header.rBits = 0xFD;
  EXPECT_EQ(printed(header),
            "==== Packet  : DATA Response L=18 (0.0.0) l=18 v=2 s=3 r=5 f=RET t=0x1f");

  header.init(22, 0, 2, 0);
  EXPECT_EQ(printed(header), "==== Packet  : DATA Request L=16 (0.0.0) l=16 v=2 s=0 f= t=0x0");

  header.init(31, 0, 2, 0);
  // Neither bit of 0x24 has a letter, so the value follows in hex.
  header.flags = 0x24;
  EXPECT_EQ(printed(header), "==== Packet  : STATS Request L=16 (0.0.0) l=16 v=2 s=0 f= 0x24");
}

TEST(PacketPeek, LengthOfARawDatagram) {
  EXPECT_EQ(Packet::peekLength(test::counting(15).data(), 15), 0);
  Bytes twenty = test::counting(20);
  // Bytes 14 and 15 hold the length, high byte first. 0x0030 is 48, more than the 20 bytes at
  // hand, so the answer is 0; 0x0014 is exactly 20. A shorter 0x0010 is accepted here too, unlike
  // in decode(), which wants equality.
  twenty[14] = 0x00;
  twenty[15] = 0x30;
  EXPECT_EQ(Packet::peekLength(twenty.data(), twenty.size()), 0);
  twenty[15] = 0x14;
  EXPECT_EQ(Packet::peekLength(twenty.data(), twenty.size()), 20);
  twenty[15] = 0x10;
  EXPECT_EQ(Packet::peekLength(twenty.data(), twenty.size()), 16);
  EXPECT_EQ(Packet::peekLength(nullptr, 20), 0);
}

TEST(PacketVersions, DefaultsToVersionTwoUnlessConfigured) {
  {
    test::TestConfiguration configuration;
    EXPECT_TRUE(PacketHeader::acceptInitiatorVersion(2));
    EXPECT_FALSE(PacketHeader::acceptInitiatorVersion(3));
    EXPECT_FALSE(PacketHeader::acceptInitiatorVersion(0));
    EXPECT_TRUE(PacketHeader::acceptResponderVersion(2));
    EXPECT_FALSE(PacketHeader::acceptResponderVersion(1));
  }
  {
    // The file reader puts other values back to 2; a value set at run time is honoured.
    test::TestConfiguration configuration{"protocolInitiatorVersion=3"};
    EXPECT_TRUE(PacketHeader::acceptInitiatorVersion(2));
    ConfigurationImpl& impl = Configuration::instance()->impl();
    ASSERT_TRUE(impl.item(ConfigKey::protocolInitiatorVersion).setFromString("3"));
    ASSERT_TRUE(impl.item(ConfigKey::protocolResponderVersion).setFromString("4"));
    EXPECT_TRUE(PacketHeader::acceptInitiatorVersion(3));
    // The configured value replaces 2 rather than adding to it, and the two settings are
    // independent: 3 for the initiator, 4 for the responder.
    EXPECT_FALSE(PacketHeader::acceptInitiatorVersion(2));
    EXPECT_TRUE(PacketHeader::acceptResponderVersion(4));
    EXPECT_FALSE(PacketHeader::acceptResponderVersion(3));
  }
  // Ends on a configuration without settings, like the first block, not on the one that held 3 and
  // 4.
  test::TestConfiguration reset;
}

}  // namespace
}  // namespace tarvo
