/*
 * Checks the payloads with which peers describe themselves: ids, certificates, descriptions and
 * fingerprints as a kind byte plus data, then versions and capability bits. Wire bytes are
 * compared in both directions, so field order and widths are fixed by the expected hex strings.
 * Decoded objects are read through getters that return false when the payload can't answer, with
 * the value in an out parameter. PeerCapability is also tested apart from the wire, because its
 * pairing of bits with a mask of known bits decides how merging and printing work.
 */
#include <gtest/gtest.h>

#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class IdentityPayloadTest : public test::PacketLogTest {};

// ---- kind byte and bytes

TEST_F(IdentityPayloadTest, TypedBuffersCarryAKindAndBytes) {
  // The length is 4 header bytes, 1 kind byte and 11 text bytes: 16, or 0x10 on the wire.
  PayloadSPId sp(2, "device-0042");
  EXPECT_EQ(sp.length(), 16u);
  EXPECT_EQ(test::encoded(sp),
            test::concat(hex("31 00 0010 02"), test::hex("6465766963652d30303432")));
  PayloadCPId cp(1, "user@example.com");
  EXPECT_EQ(test::encoded(cp)[0], PayloadType::CP_ID);

  std::shared_ptr<Payload> received = test::decodeOne(test::encoded(sp)).payload;
  ASSERT_TRUE(received && received->isValid());
  std::uint8_t kind = 0;
  std::string text;
  ASSERT_TRUE(received->spId(kind, text));
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(text, "device-0042");

  auto cpReceived =
      std::dynamic_pointer_cast<PayloadCPId>(test::decodeOne(test::encoded(cp)).payload);
  ASSERT_TRUE(cpReceived);
  ASSERT_TRUE(cpReceived->cpId(kind, text));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(text, "user@example.com");
  // The getters don't cross over: a CP id refuses spId() even though both have the same layout.
  EXPECT_FALSE(cpReceived->spId(kind, text));

  const Bytes descrData = hex("000102");
  PayloadDescr descr(1, descrData.data(), descrData.size());
  std::shared_ptr<Payload> descrReceived = test::decodeOne(test::encoded(descr)).payload;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(descrReceived->descr(kind, bytes));
  EXPECT_EQ(bytes, descrData);

  // A kind alone is a valid payload with no data; no body at all is not.
  std::shared_ptr<Payload> kindOnly = test::decodeBody(PayloadType::SP_ID, hex("01"));
  ASSERT_TRUE(kindOnly && kindOnly->isValid());
  std::shared_ptr<Payload> empty = test::decodeBody(PayloadType::SP_ID, {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->isValid());
}

TEST_F(IdentityPayloadTest, TypedBufferPrintedForms) {
  struct Case {
    std::uint8_t type;
    std::uint8_t kind;
    const char* head;
  };
  // The name of a kind depends on the payload type: 1 is X509 for CERT, MAIL for SP_ID and VERSION
  // for DESCR. A kind without a name prints as Unknown and doesn't spoil the decode. Each body is
  // the kind plus abc, so l is 4 + 1 + 3 = 8.
  const Case cases[] = {
      {PayloadType::CERT, 1, "---- Payload : CERT l=8 f=- s=DECODED\nData Type    : X509 (1)\n"},
      {PayloadType::CERT, 2, "---- Payload : CERT l=8 f=- s=DECODED\nData Type    : Unknown (2)\n"},
      {PayloadType::SP_ID, 1, "---- Payload : SP_ID l=8 f=- s=DECODED\nData Type    : MAIL (1)\n"},
      {PayloadType::SP_ID, 2, "---- Payload : SP_ID l=8 f=- s=DECODED\nData Type    : URL (2)\n"},
      {PayloadType::CP_ID, 3,
       "---- Payload : CP_ID l=8 f=- s=DECODED\nData Type    : Unknown (3)\n"},
      {PayloadType::DESCR, 1,
       "---- Payload : DESCR l=8 f=- s=DECODED\nData Type    : VERSION (1)\n"},
      {PayloadType::DESCR, 2, "---- Payload : DESCR l=8 f=- s=DECODED\nData Type    : URL (2)\n"},
      {PayloadType::FINGERPRINT, 1,
       "---- Payload : FINGERPRINT l=8 f=- s=DECODED\nData Type    : Truncated SHA256 (1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::shared_ptr<Payload> p = test::decodeBody(c.type, {c.kind, 'a', 'b', 'c'});
    ASSERT_TRUE(p);
    EXPECT_EQ(printed(*p), std::string(c.head) +
                               "Data (len=  3);\n"
                               "0000:  61 62 63                                          abc\n");
  }

  // Of 40 data bytes 32 are printed: full rows at 0000 and 0010, and no row at 0020. The len field
  // still gives 40.
  std::shared_ptr<Payload> long40 =
      test::decodeBody(PayloadType::CP_ID, test::concat({1}, test::counting(40, 0x41)));
  const std::string text = printed(*long40);
  EXPECT_NE(text.find("Data (len= 40, 32 bytes printed);\n0000:"), std::string::npos);
  EXPECT_NE(text.find("0010:"), std::string::npos);
  EXPECT_EQ(text.find("0020:"), std::string::npos);
}

TEST_F(IdentityPayloadTest, FingerprintKeepsSixteenDigestBytes) {
  std::array<std::uint8_t, 32> digest;
  // Runs from F0 to FF and wraps to 00 at index 16, so the kept and dropped halves differ and
  // taking the wrong one would show.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xF0 + i);
  PayloadFingerprint fingerprint(digest);
  // 4 header bytes, 1 kind byte and the first 16 digest bytes.
  EXPECT_EQ(fingerprint.length(), 21u);
  EXPECT_EQ(test::encoded(fingerprint),
            test::concat(hex("4B 00 0015 01"), Bytes(digest.begin(), digest.begin() + 16)));
  EXPECT_NE(printed(fingerprint).find("Data Type    : Truncated SHA256 (1)"), std::string::npos);
}

// ---- version

TEST_F(IdentityPayloadTest, VersionGoldenVectors) {
  // The length adds up as 4 header bytes, 2 for the kind, three numbers of 4 bytes and 6
  // characters of suffix: 24, or 0x18. Kind 1 prints as CP and, further down, kind 4 as GW.
  PayloadVersion sent(PeerVersion{1, Version(4, 3, 0, "+24671")});
  EXPECT_EQ(sent.length(), 24u);
  EXPECT_EQ(sent.flags(), 0x80);
  const Bytes wire = test::encoded(sent);
  EXPECT_EQ(wire, test::concat(hex("3A 80 0018 0001 00000004 00000003 00000000"),
                               Bytes{'+', '2', '4', '6', '7', '1'}));
  std::shared_ptr<Payload> received = test::decodeOne(wire).payload;
  PeerVersion version;
  ASSERT_TRUE(received && received->version(version));
  EXPECT_EQ(printed(version), "CP-4.3.0+24671");
  EXPECT_EQ(printed(*received),
            "---- Payload : VERSION l=24 f=O s=DECODED\nVersion      : CP-4.3.0+24671\n");
  EXPECT_EQ(test::encoded(*received), wire);

  // Ten bytes, the kind and two numbers, are enough; the absent third number reads as 0. One byte
  // less cuts the second number and makes the payload invalid.
  std::shared_ptr<Payload> ten =
      test::decodeBody(PayloadType::VERSION, hex("0004 00000001 00000002"));
  ASSERT_TRUE(ten && ten->isValid());
  ASSERT_TRUE(ten->version(version));
  EXPECT_EQ(printed(version), "GW-1.2.0");

  std::shared_ptr<Payload> nine =
      test::decodeBody(PayloadType::VERSION, hex("0004 00000001 000000"));
  ASSERT_TRUE(nine);
  EXPECT_FALSE(nine->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Can't read Version"));
}

// ---- capability

TEST(PeerCapabilityBits, SetGetTestAndMerge) {
  PeerCapability capability;
  bool value = true;
  EXPECT_FALSE(capability.get(3, value));
  EXPECT_FALSE(capability.test(3));
  // Setting a bit to false still marks it as known in the mask, so get() now succeeds, while
  // test() needs a bit that is set. Bit 3 gives mask 0x8.
  capability.set(3, false);
  ASSERT_TRUE(capability.get(3, value));
  EXPECT_FALSE(value);
  capability.set(3, true);
  EXPECT_TRUE(capability.test(3));
  EXPECT_EQ(capability.mask(), 0x8u);

  // The arguments are kind, bits and mask. Bit 1 is unknown to the other side, so ours survives;
  // bit 0 is taken over, giving 0x3. Codes are joined without duplicates, ours first, so 8970
  // appears once.
  PeerCapability mine(0, 0x2, 0x3);
  mine.addEncryptionCode(8970);
  PeerCapability theirs(0, 0x1, 0x1);
  theirs.addEncryptionCode(10);
  theirs.addEncryptionCode(8970);
  mine.merge(theirs);
  EXPECT_EQ(mine.bits(), 0x3u);
  EXPECT_EQ(mine.mask(), 0x3u);
  EXPECT_EQ(mine.encryptionCodes(), (std::vector<std::uint16_t>{8970, 10}));
  EXPECT_TRUE(mine.hasEncryptionCode(10));
  EXPECT_FALSE(mine.hasEncryptionCode(4618));

  // A known clear bit of the other side clears ours.
  PeerCapability clears(0, 0x0, 0x2);
  mine.merge(clears);
  EXPECT_EQ(mine.bits(), 0x1u);
}

TEST(PeerCapabilityPrint, NamesOfKnownSetBits) {
  // Names are printed for bits both set and known: 0x11 & 0x13 leaves bits 0 and 4, Dir and Udp.
  // Bits 12 and 13 have no name and print as ?, while a zero mask hides the names altogether.
  const std::pair<PeerCapability, const char*> cases[] = {
      {PeerCapability(0, 0x11, 0x13), "(0:0x11/0x13) Dir Udp"},
      {PeerCapability(0, 0xFFF, 0xFFF),
       "(0:0xfff/0xfff) Dir Fb -Cr UD Udp Tag FrC Prx Asy FbU ClU Fp"},
      {PeerCapability(0, 0x3000, 0xF000), "(0:0x3000/0xf000) ? ?"},
      {PeerCapability(0, 0xF, 0x0), "(0:0xf/0x0)"},
  };
  for (const auto& [capability, text] : cases) EXPECT_EQ(printed(capability), text);
}

TEST_F(IdentityPayloadTest, CapabilityGoldenVector) {
  // Kind, bits, mask, number of codes, then 2 bytes per code: 1 + 4 + 4 + 2 + 4 = 15, and 19 with
  // the header.
  const Bytes body = hex("00 00000011 00000013 0002 230A 000A");
  std::shared_ptr<Payload> received = test::decodeBody(PayloadType::CAPABILITY, body, 0x80);
  ASSERT_TRUE(received && received->isValid());
  PeerCapability capability;
  ASSERT_TRUE(received->capability(capability));
  EXPECT_EQ(capability.bits(), 0x11u);
  EXPECT_EQ(capability.mask(), 0x13u);
  EXPECT_TRUE(capability.test(0));
  EXPECT_TRUE(capability.test(4));
  bool value = true;
  // Bit 1 is known and clear, so get() succeeds with false; bit 2 is outside the mask 0x13, so
  // get() itself fails.
  ASSERT_TRUE(capability.get(1, value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(capability.get(2, value));
  EXPECT_EQ(capability.encryptionCodes(), (std::vector<std::uint16_t>{8970, 10}));
  EXPECT_EQ(printed(capability), "(0:0x11/0x13) Dir Udp Code: 0x230a 0xa");
  EXPECT_EQ(printed(*received),
            "---- Payload : CAPABILITY l=19 f=O s=DECODED\n"
            "Capabilities : (0:0x11/0x13) Dir Udp Code: 0x230a 0xa\n");

  // With no codes the count field is left out too: 4 + 9 = 13 bytes. Two codes bring in the 2-byte
  // count and 4 bytes of codes, hence 19.
  PayloadCapability sent;
  EXPECT_EQ(sent.length(), 13u);
  EXPECT_EQ(test::encoded(sent), hex("3B 80 000D 00 00000000 00000000"));
  sent.setCapability(capability);
  EXPECT_EQ(sent.length(), 19u);
  EXPECT_EQ(test::encoded(sent), test::payloadBytes(PayloadType::CAPABILITY, 0x80, body));
}

TEST_F(IdentityPayloadTest, CapabilityDecodingRules) {
  struct Case {
    const char* name;
    const char* body;
    bool valid;
    const char* message;
  };
  // The count must equal the number of whole codes that follow it. An odd last byte doesn't upset
  // that: 3 bytes hold one code, which matches the count of 1, and the spare byte is just logged.
  const Case cases[] = {
      {"nine bytes, no codes", "00 00000003 00000003", true, nullptr},
      {"count 0", "00 00000003 00000003 0000", true, nullptr},
      {"count says 3, two codes", "00 00000011 00000013 0003 230A 000A", false,
       "Illegal encryption capability encoding"},
      {"count says 1, two codes", "00 00000011 00000013 0001 230A 000A", false,
       "Illegal encryption capability encoding"},
      {"odd trailing byte", "00 00000011 00000013 0001 230A 77", true,
       "Unexpected bytes after encryption codes"},
      {"eight bytes", "00 00000011 000000", false, "Can't read capabilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    std::shared_ptr<Payload> p = test::decodeBody(PayloadType::CAPABILITY, hex(c.body));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->isValid(), c.valid);
    // A null message means the log isn't checked, not that it must be empty.
    if (c.message != nullptr) {
      EXPECT_TRUE(loggedAnywhere(c.message));
    }
  }

  // Kind 1 is not understood: no bit counts.
  std::shared_ptr<Payload> kindOne =
      test::decodeBody(PayloadType::CAPABILITY, hex("01 00000011 00000013"));
  ASSERT_TRUE(kindOne && kindOne->isValid());
  PeerCapability capability;
  ASSERT_TRUE(kindOne->capability(capability));
  bool value = false;
  // The received mask 0x13 is replaced by 0, as the log line below shows, so the caller gets a
  // valid payload whose bits are all unknown.
  for (int n = 0; n < 32; ++n) EXPECT_FALSE(capability.get(n, value)) << n;
  EXPECT_TRUE(logged(LogLevel::warn, "Unknown capability flags: 1:0x11/0x0"));
}

}  // namespace
}  // namespace tarvo
