/*
 * Checks the payload that encrypts either raw data or a list of embedded payloads, under the codes
 * for data and for the handshake. Most tests encode with one crypto context and decode with
 * another, then compare the recovered content, the state, the length and the log lines. Which
 * codes work depends on what the context was given first: certificates for the RSA codes, a data
 * mode or derived keys for the data codes. The rest covers bodies that fail to decrypt, payloads
 * kept encrypted until a context is at hand, the nesting limit, and what printing may reveal.
 */
#include "comm/packet/payloadcrypto.h"

#include <gtest/gtest.h>

#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

// Provides two contexts that play the opposite ends of a connection. Each has its own certificate
// with the key and the other's certificate without it, so what one end encrypts the other can
// open. Data keys are not set here; tests that need them derive them on both sides.
class CryptoPayloadTest : public test::PacketLogTest {
 protected:
  void SetUp() override {
    // The base class resets the log and reads the configuration, so it runs before the contexts
    // receive their certificates.
    PacketLogTest::SetUp();
    // The device side holds the key; the client knows only its certificate.
    device->setLocalCertificate(test::toCertificate(pki.user.get(), pki.userKey));
    client->setRemoteCertificate(test::toCertificate(pki.user.get()));
    // The client signs with its own key; the device knows its certificate.
    client->setLocalCertificate(
        test::toCertificate(pki.userOfIntermediate.get(), test::cachedRsaKey(4)));
    device->setRemoteCertificate(test::toCertificate(pki.userOfIntermediate.get()));
  }

  // Embedded, a nonce takes 4 header bytes more than its data; the expected lengths in the tests
  // below count on this.
  static std::shared_ptr<Payload> nonce(const Bytes& data) {
    return std::make_shared<PayloadNonce>(data.size(), data.data());
  }
  // Returns an empty result for a null payload or one that holds no nonce, so a failed lookup
  // shows up as a mismatch instead of a crash.
  static Bytes nonceData(const std::shared_ptr<Payload>& payload) {
    std::size_t size = 0;
    const std::uint8_t* bytes = nullptr;
    if (!payload || !payload->nonce(size, bytes)) return {};
    return Bytes(bytes, bytes + size);
  }

  test::TestPki pki;
  std::shared_ptr<CryptoContext> client = makeCryptoContext();
  std::shared_ptr<CryptoContext> device = makeCryptoContext();
};

// Code 10 pads to an even size with one or two bytes that each hold the padding count, then leaves
// two zero bytes for the sum. Five data bytes get 01, giving 4 + 2 + 5 + 1 + 2 = 14 (0x0E). Six
// are already even and get 0202, giving 16 (0x10). Empty data still gets 0202, giving 10 (0x0A).
TEST_F(CryptoPayloadTest, NullDataCodePadsAndLeavesRoomForTheSum) {
  auto context = makeCryptoContext();
  // A data payload becomes encodable when its code equals the context's data code, so the mode
  // must be set before the payloads are built.
  ASSERT_TRUE(context->setDataMode(10));
  struct Case {
    Bytes data;
    const char* wire;
  };
  const Case cases[] = {
      {hex("0102030405"), "36 00 000E 000A 0102030405 01 0000"},
      {hex("010203040506"), "36 00 0010 000A 010203040506 0202 0000"},
      {Bytes{}, "36 00 000A 000A 0202 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    PayloadCrypto payload(10, context, std::make_shared<const Bytes>(c.data));
    ASSERT_EQ(payload.state(), Payload::ENCODABLE);
    EXPECT_EQ(payload.length(), hex(c.wire).size());
    EXPECT_EQ(test::encoded(payload), hex(c.wire));

    std::shared_ptr<Payload> received = test::decodeOne(hex(c.wire), context).payload;
    ASSERT_TRUE(received && received->isValid());
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(received);
    ASSERT_TRUE(crypto->decryptedData());
    EXPECT_EQ(*crypto->decryptedData(), c.data);
    EXPECT_EQ(crypto->embeddedCount(), 0u);
  }
}

// The 70 bytes are 4 of header, 2 of code (8970 is 0x230A), 48 of cipher text for the 20 data
// bytes, and 16 integrity bytes. The encoder reserves those last 16 and leaves them zero.
TEST_F(CryptoPayloadTest, AesDataLeavesSixteenIntegrityBytes) {
  const Bytes key = test::counting(16);
  // Both sides derive from the same key bytes but pass opposite first arguments, so the key one
  // side encrypts with is the one the other decrypts with. With equal arguments the device could
  // not read the client's data.
  ASSERT_TRUE(client->deriveDataKeys(1, "d", key.data()));
  ASSERT_TRUE(device->deriveDataKeys(0, "d", key.data()));
  const Bytes data = test::counting(20, 0x90);
  PayloadCrypto payload(8970, client, std::make_shared<const Bytes>(data));
  ASSERT_EQ(payload.state(), Payload::ENCODABLE);
  EXPECT_EQ(payload.length(), 70u);
  const Bytes wire = test::encoded(payload);
  ASSERT_EQ(wire.size(), 70u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), hex("36 00 0046 230A"));
  EXPECT_EQ(Bytes(wire.end() - 16, wire.end()), Bytes(16, 0));

  std::shared_ptr<Payload> received = test::decodeOne(wire, device).payload;
  ASSERT_TRUE(received && received->isValid());
  EXPECT_EQ(*std::dynamic_pointer_cast<PayloadCrypto>(received)->decryptedData(), data);
  // The client cannot read what it sent: the directions' keys differ.
  std::shared_ptr<Payload> own = test::decodeOne(wire, client).payload;
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->isValid());
  EXPECT_TRUE(logged(LogLevel::error, "decryption using shared key failed"));
}

// Each row lacks one condition for encrypting data. The payload then stays in CREATED and reports
// 6 bytes, header and code, without counting the data.
TEST_F(CryptoPayloadTest, DataNeedsTheContextsDataCodeAndCipher) {
  const auto data = std::make_shared<const Bytes>(test::counting(4));
  struct Case {
    const char* name;
    int code;
    std::shared_ptr<CryptoContext> context;
  };
  // Setting the data mode without deriving keys makes the code match, so that the missing cipher
  // is the one thing that stops this payload.
  auto noCipher = makeCryptoContext();
  ASSERT_TRUE(noCipher->setDataMode(8970));
  const Case cases[] = {
      {"no context", 10, nullptr},
      {"code differs from the data code", 10, makeCryptoContext()},
      {"8970 without cipher", 8970, noCipher},
      {"unknown code", 99, makeCryptoContext()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadCrypto payload(c.code, c.context, data);
    EXPECT_EQ(payload.state(), Payload::CREATED);
    EXPECT_FALSE(payload.isEncodable());
    EXPECT_EQ(payload.length(), 6u);
  }
}

// The 96-byte nonce becomes 100 bytes with its header. Code 2 adds two bytes to that, giving 6 +
// 102, while the RSA codes fill whole blocks, giving 128 or 256 bytes after the 6 of header and
// code.
TEST_F(CryptoPayloadTest, EmbeddedPayloadsUnderEveryHandshakeCode) {
  const Bytes secret = test::counting(96, 0x20);
  struct Case {
    int code;
    std::size_t length;  // 100 bytes of embedded payloads
  };
  for (const Case& c : {Case{1, 6 + 128}, Case{2, 6 + 102}, Case{21, 6 + 128}, Case{22, 6 + 128},
                        Case{38, 6 + 256}}) {
    SCOPED_TRACE(c.code);
    PayloadCrypto payload(c.code, client);
    ASSERT_TRUE(payload.addEmbedded(nonce(secret)));
    // Adding the first embedded payload sets the flag, which is the second byte on the wire; a
    // decoder needs it to read the plaintext as payloads.
    EXPECT_EQ(payload.flags(), Payload::kFlagEmbedded);
    EXPECT_EQ(payload.length(), c.length);
    EXPECT_TRUE(payload.isEncodable());
    const Bytes wire = test::encoded(payload);
    ASSERT_EQ(wire.size(), c.length);
    EXPECT_EQ(wire[1], 0x01);

    std::shared_ptr<Payload> received = test::decodeOne(wire, device).payload;
    ASSERT_TRUE(received);
    ASSERT_TRUE(received->isValid());
    ASSERT_EQ(received->embeddedCount(), 1u);
    int count = 0;
    EXPECT_EQ(nonceData(received->findEmbedded(PayloadType::NONCE, 0, count)), secret);
    std::uint16_t code = 0;
    ASSERT_TRUE(received->cryptoCode(code));
    EXPECT_EQ(code, c.code);
  }
}

// The data codes carry raw bytes, but with the embedded flag (0x01) their plaintext is a list
// of payloads like any other code's; without it the bytes stay raw.
TEST_F(CryptoPayloadTest, DataCodesWithTheEmbeddedFlagDecodeTheirPayloads) {
  const Bytes key = test::counting(16);
  ASSERT_TRUE(client->deriveDataKeys(1, "d", key.data()));
  ASSERT_TRUE(device->deriveDataKeys(0, "d", key.data()));
  auto nullData = makeCryptoContext();
  ASSERT_TRUE(nullData->setDataMode(10));
  const Bytes secret = test::counting(24, 0x40);
  struct Case {
    int code;
    std::shared_ptr<CryptoContext> sender;
    std::shared_ptr<CryptoContext> receiver;
  };
  // The null code uses one context for both directions, whereas 8970 needs the client and device
  // pair because its keys differ by direction.
  for (const Case& c : {Case{10, nullData, nullData}, Case{8970, client, device}}) {
    SCOPED_TRACE(c.code);
    PayloadCrypto payload(c.code, c.sender);
    ASSERT_TRUE(payload.addEmbedded(nonce(secret)));
    Bytes wire = test::encoded(payload);
    ASSERT_FALSE(wire.empty());
    ASSERT_EQ(wire[1], Payload::kFlagEmbedded);

    std::shared_ptr<Payload> received = test::decodeOne(wire, c.receiver).payload;
    ASSERT_TRUE(received && received->isValid());
    ASSERT_EQ(received->embeddedCount(), 1u);
    int count = 0;
    EXPECT_EQ(nonceData(received->findEmbedded(PayloadType::NONCE, 0, count)), secret);

    // Clearing the flag byte leaves the body as it was, so decryption still succeeds. The
    // plaintext is then handed out raw: the encoded nonce with its 4-byte header, 28 bytes in all.
    wire[1] = 0;
    std::shared_ptr<Payload> raw = test::decodeOne(wire, c.receiver).payload;
    ASSERT_TRUE(raw && raw->isValid());
    EXPECT_EQ(raw->embeddedCount(), 0u);
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(raw);
    ASSERT_TRUE(crypto && crypto->decryptedData());
    EXPECT_EQ(*crypto->decryptedData(), test::encoded(*nonce(secret)));
  }
}

// A refused payload leaves length, flags and count untouched. An unknown code behaves differently:
// the embedded payload is accepted and an error is logged with its 10 bytes (4 + 6), but the
// result cannot be encoded.
TEST_F(CryptoPayloadTest, AddEmbeddedRefusesVerifyAndCountsUnknownCodes) {
  PayloadCrypto payload(22, client);
  EXPECT_FALSE(payload.addEmbedded(std::make_shared<PayloadVerify>(8)));
  EXPECT_FALSE(payload.addEmbedded(nullptr));
  EXPECT_EQ(payload.length(), 6u);
  EXPECT_EQ(payload.flags(), 0);
  EXPECT_EQ(payload.embeddedCount(), 0u);

  PayloadCrypto unknown(99, client);
  EXPECT_EQ(unknown.state(), Payload::CREATED);
  EXPECT_TRUE(unknown.addEmbedded(nonce(test::counting(6))));
  EXPECT_TRUE(logged(LogLevel::error, "Algorithm NOT IMPLEMENTED code: 99 len: 10"));
  EXPECT_FALSE(unknown.isEncodable());
  EXPECT_TRUE(test::encoded(unknown).empty());
}

// Missing keys show up at encoding and not when payloads are added. An absent context and a
// context without certificates both give no bytes, but log different lines.
TEST_F(CryptoPayloadTest, RsaEncodingFailsWithoutKeys) {
  PayloadCrypto payload(22, makeCryptoContext());
  ASSERT_TRUE(payload.addEmbedded(nonce(test::counting(6))));
  EXPECT_TRUE(test::encoded(payload).empty());
  EXPECT_TRUE(logged(LogLevel::trace, "Encryption failed"));
  PayloadCrypto noContext(22, nullptr);
  ASSERT_TRUE(noContext.addEmbedded(nonce(test::counting(6))));
  EXPECT_TRUE(test::encoded(noContext).empty());
  EXPECT_TRUE(logged(LogLevel::trace, "CryptoContext is missing"));
}

// Every body is decoded twice. Without a context nothing is decrypted, so even a malformed body is
// kept as DECODE_ENCRYPTED; with the device's context the same bytes end in DECODE_ERROR.
TEST_F(CryptoPayloadTest, ReceivedBodiesThatDoNotDecrypt) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The first two bytes are the code: 000A is 10, 0016 is 22, 230A is 8970 and 0063 is 99. In the
  // first row the padding count 07 exceeds the three bytes that stand before the two integrity
  // bytes.
  const Case cases[] = {
      {"padding count beyond the body", "000A 0102 07 0000"},
      {"no bytes before the integrity bytes", "000A 0000"},
      {"shorter than the integrity bytes", "000A 00"},
      {"null code, empty body", "0002"},
      {"RSA, partial block", "0016 0102030405"},
      {"RSA, garbage block", "0016"},
      {"AES without cipher",
       "230A 00112233445566778899AABBCCDDEEFF 00112233445566778899AABBCCDDEEFF"},
      {"unknown code", "0063 0102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows expect the same message, so a line left from an earlier row would hide a missing
    // one.
    capture->clear();
    Bytes body = hex(c.body);
    // The table holds just the code for this row; the 128-byte block is added here. The row is
    // found by its name, so renaming it in the table means renaming it here.
    if (std::string(c.name) == "RSA, garbage block") body = test::concat(body, Bytes(128, 0x11));
    std::shared_ptr<Payload> p = test::decodeBody(PayloadType::CRYPTO, body);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state(), Payload::DECODE_ENCRYPTED);  // no context: kept
    p = test::decodeOne(test::payloadBytes(PayloadType::CRYPTO, 0, body), device).payload;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state(), Payload::DECODE_ERROR);
    EXPECT_FALSE(p->isValid());
    EXPECT_TRUE(logged(LogLevel::trace, "Decryption failed"));
  }
  // A length of 5 leaves one byte of body, too little for the two-byte code. This is logged at
  // user1, not at trace like the failures above.
  std::shared_ptr<Payload> noCode = test::decodeOne(hex("36 00 0005 00"), device).payload;
  ASSERT_TRUE(noCode);
  EXPECT_FALSE(noCode->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "Decryption failed"));
}

// Without a context the cipher text is kept as received, so encoding again gives the same bytes.
// Embedding is refused in this state, since the existing content is unknown.
TEST_F(CryptoPayloadTest, WithoutContextTheBodyStaysEncryptedAndReencodes) {
  PayloadCrypto payload(22, client);
  ASSERT_TRUE(payload.addEmbedded(nonce(test::counting(30))));
  const Bytes wire = test::encoded(payload);
  ASSERT_FALSE(wire.empty());
  std::shared_ptr<Payload> received = test::decodeOne(wire).payload;
  ASSERT_TRUE(received);
  EXPECT_EQ(received->state(), Payload::DECODE_ENCRYPTED);
  EXPECT_FALSE(received->isValid());
  EXPECT_TRUE(logged(LogLevel::log, "CryptoContext is not present"));
  EXPECT_TRUE(logged(LogLevel::trace, "PayloadCrypto bad state: DECODE_ENCRYPTED"));
  EXPECT_EQ(test::encoded(*received), wire);
  EXPECT_FALSE(received->addEmbedded(nonce({1})));

  // Decrypting later with the right context gives the data.
  ASSERT_TRUE(received->decrypt(device));
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(received);
  ASSERT_TRUE(crypto->decryptedData());
  // The plaintext is the embedded nonce with its header: 30 + 4 bytes.
  EXPECT_EQ(crypto->decryptedData()->size(), 34u);
}

// The outermost payload does not count as nested. With the limit of 4 named in the log line, five
// CRYPTO layers decode and six do not, and the refusal deep inside makes the outermost payload
// invalid too.
TEST_F(CryptoPayloadTest, NestingDeeperThanTheLimitIsRefused) {
  auto context = makeCryptoContext();
  // Wraps a small nonce from the inside out, so `levels` is the number of CRYPTO layers. The null
  // code lets this work with a context that has no keys.
  auto build = [&](int levels) {
    std::shared_ptr<Payload> inner = nonce(test::counting(4));
    for (int i = 0; i < levels; ++i) {
      auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context);
      EXPECT_TRUE(crypto->addEmbedded(inner));
      inner = crypto;
    }
    return test::encoded(*inner);
  };
  std::shared_ptr<Payload> allowed =
      test::decodeOne(build(Payload::kMaxNesting + 1), context).payload;
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->isValid());
  std::shared_ptr<Payload> deep = test::decodeOne(build(Payload::kMaxNesting + 2), context).payload;
  ASSERT_TRUE(deep);
  EXPECT_FALSE(deep->isValid());
  EXPECT_TRUE(logged(LogLevel::user1, "CRYPTO payload nested deeper than 4"));
}

TEST_F(CryptoPayloadTest, PrintingNeverShowsWhatTravelledEncrypted) {
  // The detailed levels are switched on first, so that a missing secret is due to the printing
  // rule and not to a dump that was disabled or cut short.
  logEnable("CRYPTO.user4", __FILE__, __LINE__);
  logEnable("PROTOCOL.verb2", __FILE__, __LINE__);
  const Bytes secret = hex("5EC2E75EC2E75EC2E75EC2E7");
  // The start of the secret as a hex dump would show it, with a space between bytes.
  const std::string secretDump = "5e c2 e7 5e";

  PayloadCrypto sealed(22, client);
  ASSERT_TRUE(sealed.addEmbedded(nonce(secret)));
  const Bytes wire = test::encoded(sealed);
  std::shared_ptr<Payload> opened = test::decodeOne(wire, device).payload;
  ASSERT_TRUE(opened && opened->isValid());
  const std::string text = printed(*opened);
  EXPECT_NE(text.find("Method       : CRYPT_W_PUBLIC_PKCS1 (context:"), std::string::npos);
  // The embedded nonce is listed with its length, 4 + 12 = 16, but without its content.
  EXPECT_NE(text.find("Payloads(emb): -->\n---- Payload : NONCE l=16 f=- s=DECODED\n"
                      "Payloads(emb): <--\n"),
            std::string::npos);
  EXPECT_EQ(text.find(secretDump), std::string::npos);
  EXPECT_EQ(printed(sealed).find(secretDump), std::string::npos);

  // Null crypto travels in clear, and prints in full.
  PayloadCrypto clear(2, client);
  // Doubles as a control: it shows that the searched text does match the dump's format, so the
  // checks for its absence mean something.
  ASSERT_TRUE(clear.addEmbedded(nonce(secret)));
  EXPECT_NE(printed(clear).find(secretDump), std::string::npos);

  // Data: the size only; the cipher text of a payload kept encrypted is dumped.
  const Bytes key = test::counting(16);
  ASSERT_TRUE(client->deriveDataKeys(1, "d", key.data()));
  ASSERT_TRUE(device->deriveDataKeys(0, "d", key.data()));
  PayloadCrypto data(8970, client, std::make_shared<const Bytes>(secret));
  EXPECT_NE(printed(data).find("Data(emb): --> (12 bytes) <--\n"), std::string::npos);
  EXPECT_EQ(printed(data).find(secretDump), std::string::npos);
  const Bytes dataWire = test::encoded(data);
  std::shared_ptr<Payload> decrypted = test::decodeOne(dataWire, device).payload;
  ASSERT_TRUE(decrypted && decrypted->isValid());
  EXPECT_NE(printed(*decrypted).find("Data(emb): --> (12 bytes) <--\n"), std::string::npos);
  EXPECT_EQ(printed(*decrypted).find(secretDump), std::string::npos);
  std::shared_ptr<Payload> kept = test::decodeOne(dataWire).payload;
  const std::string keptText = printed(*kept);
  // Of the 48 bytes after the code, the last 16 are integrity bytes, which leaves the 32 that are
  // dumped.
  EXPECT_NE(keptText.find(" [tmp:48/48] Data(emb): --> (32 bytes)\n0000:"), std::string::npos);

  EXPECT_EQ(
      printed(PayloadCrypto(22, client)),
      "---- Payload : CRYPTO l=6 f=- s=ENCODABLE\nMethod       : CRYPT_W_PUBLIC_PKCS1 (context:" +
          printed(static_cast<const void*>(client.get())) + ")\n none <--\n");
}

// 65530 data bytes plus 6 of header and code make 65536, beyond the 16-bit length even before
// padding. The constructor ends the process with exit code 1, so the check has to run in a child
// process.
TEST(CryptoPayloadDeathTest, DataBeyondTheProtocolLimitEndsTheProcess) {
  // This style runs the test binary again for the child instead of continuing from a plain fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto context = makeCryptoContext();
  ASSERT_TRUE(context->setDataMode(10));
  auto data = std::make_shared<const Bytes>(65530);
  EXPECT_EXIT(PayloadCrypto(10, context, data), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarvo
