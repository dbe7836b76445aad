/*
 * Checks the handling that payload types share: reading the four-byte header (type, flags and a
 * 16-bit length that counts the header itself), choosing a class by type, and writing the header
 * back. Tests feed raw bytes to test::decodeOne or Payload::create, then look at the state, the
 * bytes used up and the captured log. The result is null when the header is unusable, and
 * otherwise a payload that may still be invalid, so the pointer has to be tested before isValid().
 * Log lines and rate-limit budgets last beyond one decode, which is why loops clear them.
 */
#include "comm/packet/payload.h"

#include <gtest/gtest.h>

#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadstream.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class PayloadFrameworkTest : public test::PacketLogTest {};

// Type 0x63 has no class of its own, so flag bit 0x80 decides how it is treated: set, the state is
// DECODE_UNKNOWN_OPTIONAL and the payload counts as valid; clear, it is DECODE_UNKNOWN and
// invalid. Log lines give the type in decimal, 0x63 being 99.
TEST_F(PayloadFrameworkTest, UnknownPayloadsAreKeptAsBytes) {
  test::Decoded optional = test::decodeOne(hex("63 80 0006 AA BB"));
  ASSERT_TRUE(optional.payload);
  EXPECT_EQ(optional.consumed, 6u);
  auto unknown = std::dynamic_pointer_cast<PayloadUnknown>(optional.payload);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type(), 0x63);
  EXPECT_EQ(unknown->data(), hex("AABB"));
  EXPECT_EQ(unknown->state(), Payload::DECODE_UNKNOWN_OPTIONAL);
  EXPECT_TRUE(unknown->isValid());
  EXPECT_FALSE(unknown->isEncodable());
  EXPECT_TRUE(test::encoded(*unknown).empty());
  EXPECT_TRUE(logged(LogLevel::trace, "- payload (99) UNKNOWN OPTIONAL(99): "));
  EXPECT_EQ(printed(*unknown),
            "---- Payload : Unknown (0x63) l=6 f=O s=DECODE_UNKNOWN_OPTIONAL\n"
            "Size         : 2\n"
            "Data         : \n"
            "0000:  aa bb                                             ..\n");

  test::Decoded mandatory = test::decodeOne(hex("63 00 0006 AA BB"));
  ASSERT_TRUE(mandatory.payload);
  EXPECT_EQ(mandatory.payload->state(), Payload::DECODE_UNKNOWN);
  EXPECT_FALSE(mandatory.payload->isValid());
  EXPECT_TRUE(logged(LogLevel::trace, "Receive payload (99) UNKNOWN(99): "));
  EXPECT_TRUE(logged(LogLevel::trace, " size 2"));
}

TEST_F(PayloadFrameworkTest, BrokenHeadersYieldNoPayload) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t consumed;
  };
  // A length below 4 can't cover its own header. The consumed counts show how far reading got:
  // with three bytes, type and flags are read and the third byte is left, since it can't fill the
  // 16-bit length.
  const Case cases[] = {
      {"length 2", hex("39 00 0002 0102030405"), 4},
      {"length 0", hex("39 00 0000"), 4},
      {"three bytes", hex("39 00 00"), 2},
      {"one byte", hex("39"), 1},
      {"nothing", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    test::Decoded d = test::decodeOne(c.bytes);
    EXPECT_FALSE(d.payload);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_TRUE(logged(LogLevel::error, "pl == 0"));
  }
}

// Anyone can send malformed payloads: each kind of fault writes at most a few error lines a
// second, then reports how many it left out.
TEST_F(PayloadFrameworkTest, MalformedLengthLinesAreRateLimitedPerKindOfFault) {
  // In the last case the length 0x64 is 100, which leaves 96 body bytes after the header against
  // the 10 present.
  const struct {
    const char* name;
    Bytes bytes;
    const char* line;
  } cases[] = {
      {"header cut short", hex("39 00 00"), "pl == 0"},
      {"length below the header", hex("39 00 0002"), "pl == 0"},
      {"length beyond the packet", test::concat(hex("32 00 0064"), test::counting(10)),
       "size > buf.free(): 96 > 10"},
  };
  constexpr int kFloods = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, budget spent by an earlier case could keep this one from reaching the
    // lower bound.
    LogRateLimit::resetAll();
    capture->clear();
    for (int i = 0; i < kFloods; ++i) test::decodeOne(c.bytes);
    const int lines = capture->count(c.line);
    // The first lines always; a flood of a thousand never gives a thousand lines, even if the
    // loop crosses a few one-second windows on a slow machine.
    EXPECT_GE(lines, static_cast<int>(LogRateLimit::kDefaultLinesPerSecond));
    EXPECT_LT(lines, kFloods / 4);
  }
  // Each kind has its own budget: one flood does not silence another fault.
  LogRateLimit::resetAll();
  // This uses up the budget for cut-off headers. Clearing the capture removes those lines but
  // leaves the limiter as it is, so the single line counted below must come from the other fault's
  // budget, though both print the same text.
  for (int i = 0; i < kFloods; ++i) test::decodeOne(hex("39 00 00"));
  capture->clear();
  test::decodeOne(hex("39 00 0002"));
  EXPECT_EQ(capture->count("pl == 0"), 1);
}

TEST_F(PayloadFrameworkTest, LengthBeyondThePacketTakesTheRestAndIsInvalid) {
  Bytes bytes = test::concat(hex("32 00 0064"), test::counting(10));
  test::Decoded d = test::decodeOne(bytes);
  ASSERT_TRUE(d.payload);
  EXPECT_EQ(d.payload->state(), Payload::DECODE_ERROR);
  EXPECT_FALSE(d.payload->isValid());
  // The length is corrected to what was there: 4 header bytes plus 10 body bytes, not the 100
  // claimed.
  EXPECT_EQ(d.payload->length(), 14u);
  EXPECT_EQ(d.payload->type(), PayloadType::NONCE);
  EXPECT_EQ(d.left, 0u);
  EXPECT_TRUE(logged(LogLevel::user1, "Size too large"));
  EXPECT_TRUE(logged(LogLevel::error, "size > buf.free(): 96 > 10"));
}

// One pair takes 8 of the 10 body bytes. The two left over must be skipped, or the second create
// on the same buffer would read AA AA as the start of a header.
TEST_F(PayloadFrameworkTest, ExcessBodyBytesAreSkippedWithAWarning) {
  Bytes bytes = test::concat(
      test::payloadBytes(PayloadType::SACK, 0, hex("00000001 00000002 AAAA")), hex("32 00 0004"));
  IBuffer in(bytes);
  std::shared_ptr<Payload> sack = Payload::create(in, nullptr);
  ASSERT_TRUE(sack);
  EXPECT_EQ(sack->state(), Payload::DECODED);
  EXPECT_EQ(std::dynamic_pointer_cast<PayloadSack>(sack)->pairs().size(), 1u);
  EXPECT_TRUE(logged(LogLevel::warn, "Excess bytes in payload type 'SACK', 2 bytes ignored"));
  // The next payload starts at the header's length.
  std::shared_ptr<Payload> next = Payload::create(in, nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type(), PayloadType::NONCE);
  EXPECT_EQ(in.remaining(), 0u);
}

// Bits 0 and 7 (mask 0x81) are the ones sent: 0x42 becomes 0x00 and 0xFF becomes 0x81. flags()
// still returns the byte as received.
TEST_F(PayloadFrameworkTest, HeaderEncodesOnlyTheSentFlags) {
  for (auto [flags, sent] : {std::pair<int, int>{0x81, 0x81}, {0x42, 0x00}, {0xFF, 0x81}}) {
    // A decoded payload re-encodes its received flags masked.
    const Bytes bytes =
        test::payloadBytes(PayloadType::NONCE, static_cast<std::uint8_t>(flags), {});
    std::shared_ptr<Payload> payload = test::decodeOne(bytes).payload;
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->flags(), flags);
    EXPECT_EQ(test::encoded(*payload),
              (Bytes{PayloadType::NONCE, static_cast<std::uint8_t>(sent), 0x00, 0x04}));
  }
  PayloadNonce nonce(0, nullptr);
  // The header needs four bytes; with room for three it must fail whole, leaving nothing half
  // written in the buffer.
  Bytes room(3);
  OBuffer small(room.data(), room.size());
  EXPECT_FALSE(nonce.encodeHeader(small));
  EXPECT_EQ(small.used(), 0u);
}

TEST_F(PayloadFrameworkTest, HeaderLinePrintsFlagsAndState) {
  std::shared_ptr<Payload> payload = test::decodeOne(hex("32 C1 0004")).payload;
  ASSERT_TRUE(payload);
  std::ostringstream out;
  payload->printHeader(out, "X");
  EXPECT_EQ(out.str(), "---- Payload : X l=4 f=O (c1) s=DECODED\n");
}

TEST(PayloadNames, TypeAndStateNames) {
  // 0x48 and 0x4B answer UNKNOWN here although SYSLOG_CONFIG and FINGERPRINT payloads use those
  // values on the wire; their printed headers still show their own names.
  const std::pair<int, const char*> types[] = {
      {0x30, "CERT"},
      {0x31, "SP_ID"},
      {0x36, "CRYPTO"},
      {0x37, "VERIFY"},
      {0x3F, "CP_ID"},
      {0x42, "STATS"},
      {0x46, "ATTACH_STATS"},
      {0x47, "UNKNOWN"},
      {0x48, "UNKNOWN"},
      {0x49, "UNKNOWN"},
      {0x4A, "SYSTEM_INFO"},
      {0x4B, "UNKNOWN"},
      {0x4C, "PUSH"},
      {0x4F, "BASESTATION_AUTH"},
      {0x50, "CONNECTION_INFO"},
      {0x52, "KEY_ID"},
      {0x53, "UNKNOWN"},
      {0x2F, "UNKNOWN"},
      {0x00, "UNKNOWN"},
      {0xFF, "UNKNOWN"},
  };
  for (const auto& [type, name] : types) {
    EXPECT_STREQ(Payload::typeName(static_cast<std::uint8_t>(type)), name) << type;
  }
  // Array positions are the numeric state values, so reordering the states breaks this test. Index
  // 7 lies past the last state.
  const char* const states[] = {"CREATED",
                                "ENCODABLE",
                                "DECODED",
                                "DECODE_ENCRYPTED",
                                "DECODE_ERROR",
                                "DECODE_UNKNOWN",
                                "DECODE_UNKNOWN_OPTIONAL",
                                "UNKNOWN"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(Payload::stateName(i), states[i]);
}

TEST_F(PayloadFrameworkTest, CertPayloadFillsTheContextsUnconfirmedSlot) {
  test::TestPki pki;
  std::shared_ptr<Certificate> certificate = test::toCertificate(pki.user.get());
  PayloadCert sent(certificate);
  const Bytes bytes = test::encoded(sent);
  ASSERT_FALSE(bytes.empty());
  // Four header bytes and one kind byte come before the DER data.
  EXPECT_EQ(bytes.size(), 5 + certificate->der().size());

  // Decoding with a context puts the certificate in the unconfirmed slot. remoteCertificate()
  // stays empty, so something other than decoding has to fill it.
  auto context = makeCryptoContext();
  test::Decoded with = test::decodeOne(bytes, context);
  ASSERT_TRUE(with.payload);
  ASSERT_TRUE(context->unconfirmedCertificate());
  EXPECT_EQ(context->unconfirmedCertificate()->der(), certificate->der());
  EXPECT_FALSE(context->remoteCertificate());

  auto untouched = makeCryptoContext();
  test::Decoded without = test::decodeOne(bytes);
  ASSERT_TRUE(without.payload);
  EXPECT_FALSE(untouched->unconfirmedCertificate());
  ASSERT_TRUE(without.payload->certificate());
  EXPECT_EQ(without.payload->certificate()->id(), "user@example.com");

  // Bytes that are no certificate decode, but yield none.
  auto other = makeCryptoContext();
  test::Decoded junk =
      test::decodeOne(test::payloadBytes(PayloadType::CERT, 0, hex("01 3082")), other);
  ASSERT_TRUE(junk.payload);
  // isValid() speaks for the framing, not the content, so code that needs a certificate must check
  // that pointer as well.
  EXPECT_TRUE(junk.payload->isValid());
  EXPECT_FALSE(junk.payload->certificate());
  EXPECT_FALSE(other->unconfirmedCertificate());
}

TEST_F(PayloadFrameworkTest, BaseGettersAnswerNothing) {
  // A SACK payload has no nonce, code, certificate or embedded payloads, so these calls show the
  // refusals a caller gets when it asks the wrong type.
  PayloadSack sack({{1, 2}});
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t id = 0;
  std::uint16_t code = 0;
  // Starts non-zero to show that findEmbedded writes 0 even when it finds nothing.
  int count = 7;
  EXPECT_FALSE(sack.nonce(size, bytes));
  EXPECT_FALSE(sack.nonceId(id, size, bytes));
  EXPECT_FALSE(sack.cryptoCode(code));
  EXPECT_FALSE(sack.certificate());
  EXPECT_FALSE(sack.findEmbedded(PayloadType::NONCE, 0, count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sack.embeddedCount(), 0u);
  EXPECT_FALSE(sack.addEmbedded(std::make_shared<PayloadNonce>(0, nullptr)));
  EXPECT_FALSE(sack.setVerifyData(bytes, 0));
  EXPECT_FALSE(sack.decrypt(nullptr));
}

}  // namespace
}  // namespace tarvo
