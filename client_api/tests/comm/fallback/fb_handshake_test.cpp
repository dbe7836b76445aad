// The gateway handshake: what the client builds, and which replies it accepts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/fallback/fb_connection_base.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "fallback_test_util.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using test::gatewayId;
using test::testNsi;
using Bytes = std::vector<std::uint8_t>;

// The defaults give role 0, which adds no role flag, and flags 3, which is RELIABLE and KEEPALIVE.
// Nothing here asks for encryption; the secured tests set encrypted and crypto on top of this
// context.
std::shared_ptr<FallbackConnectionContext> plainContext(std::int32_t role = 0,
                                                        std::uint8_t flags = 3) {
  auto context = std::make_shared<FallbackConnectionContext>();
  context->nsi = testNsi();
  context->gatewayConnectionId = gatewayId();
  context->role = role;
  context->localFlags = flags;
  context->localType = NP_GW_CONN_U_TYPE_TCP;
  return context;
}

// The received packet of these bytes, as the relay connection decodes it.
std::shared_ptr<Packet> decode(const Bytes& bytes) {
  return std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint());
}

// The verifier takes the raw bytes beside the packet decoded from them, so both must come from the
// same reply. It may also write what it learned into the context, which is why the tests look at
// the context afterwards.
bool verify(const Bytes& bytes, const std::shared_ptr<FallbackConnectionContext>& context) {
  auto packet = decode(bytes);
  IBuffer received(bytes);
  return verifyFallbackHandshake(received, *packet, "[test]", context);
}

// A packet that cannot be encoded gives an empty vector here and no null pointer. Callers that
// depend on the bytes have to check for that.
Bytes encode(Packet& packet) {
  auto out = packet.encodedBuffer();
  return out ? out->data() : Bytes();
}

// These are the bytes by which both sides recognise the connection: 4 for the client part, 4 for
// the server part, 8 for the extension, then the gateway id. With the 20-byte id of these tests
// that makes 36. The vector is sized exactly beforehand, because OBuffer writes into the memory it
// is given.
Bytes ids(const Nsi& nsi, const Bytes& id) {
  Bytes bytes(16 + id.size());
  OBuffer out(bytes.data(), bytes.size());
  out.writeU32(nsi.cp);
  out.writeU32(nsi.sp);
  out.writeU64(nsi.extension);
  out.writeVector(id);
  return bytes;
}

// The Nsi in the packet header and the Nsi inside the nonce are separate inputs, so a test can
// spoil the nonce while the header stays right. An empty nonce still adds a NONCE payload, one
// without content.
Bytes gwConnUReply(const Bytes& nonce, const Nsi& header = testNsi(),
                   std::uint8_t type = PacketType::GW_CONN_U) {
  Packet packet(2, type, 0, header, 0);
  packet.addPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
  return encode(packet);
}

// The plain form puts one byte for the kind and one for the flags before the ids, so a 20-byte id
// gives 2 + 36 = 38 bytes.
Bytes plainNonce(std::uint8_t kind, std::uint8_t flags, const Nsi& nsi, const Bytes& id) {
  Bytes bytes{kind, flags};
  const Bytes rest = ids(nsi, id);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// The flags are single bits: 1, 2, 4 and 8. Bits above them add no text, so 16 gives an empty
// string and 0x18, which is 16 + 8, gives "Server" alone. An unknown kind is printed with its
// number, so it can still be read in a log.
TEST(FallbackNames, FlagsAndKinds) {
  struct Case {
    std::uint8_t flags;
    const char* text;
  } cases[] = {{0, ""},
               {1, "RELIABLE"},
               {3, "RELIABLE,KEEPALIVE"},
               {6, "KEEPALIVE,Client"},
               {15, "RELIABLE,KEEPALIVE,Client,Server"},
               {16, ""},
               {0x18, "Server"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    EXPECT_EQ(fbFlagsToString(c.flags), c.text);
  }
  EXPECT_EQ(gwConnUTypeToString(0), "NP_GW_CONN_U_TYPE_TCP");
  EXPECT_EQ(gwConnUTypeToString(1), "NP_GW_CONN_U_TYPE_WEBSOCKET");
  EXPECT_EQ(gwConnUTypeToString(7), "Unknown NP_GW_CONN_U_TYPE (7)");
}

class HandshakeBuildTest : public test::ConfiguredTest {};

TEST_F(HandshakeBuildTest, PlainRequestCarriesTheHandWrittenNonce) {
  // Role 1 adds the client bit 4 to the flags 3, which gives the 0x07 in the expected nonce.
  auto context = plainContext(1, 3);
  const auto built = makeFallbackHandshake("[test]", context);
  ASSERT_TRUE(built);
  const Bytes expectedNonce = {
      0x00, 0x07,                                      // kind TCP, RELIABLE|KEEPALIVE|Client
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // Nsi client and server parts
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // Nsi extension
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
      0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};  // gateway connection id
  ASSERT_EQ(expectedNonce.size(), 38u);
  // Header: full Nsi (flag 0x80), type 23, version 2, sequence 0, then one NONCE payload.
  const Bytes expectedHeader = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                23,   2,    0,    0x80, 0,    0,    0,    66,
                                0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  // The packet is 24 bytes of header, 4 bytes of payload header and 38 bytes of nonce. The sum,
  // 66, is also the length in the last byte of the header's second row above.
  ASSERT_EQ(built->size(), 24u + 4u + 38u);
  EXPECT_EQ(Bytes(built->begin(), built->begin() + 24), expectedHeader);
  EXPECT_EQ((*built)[24], PayloadType::NONCE);
  EXPECT_EQ((*built)[27], 42);  // payload length: 4 + 38
  EXPECT_EQ(Bytes(built->begin() + 28, built->end()), expectedNonce);
  // The builder writes the role flag back into the context and not only into the packet. A second
  // build therefore starts from 7, and since 7 | 4 is still 7, it yields the same bytes.
  EXPECT_EQ(context->localFlags, 7);

  // The role flag is kept, never added twice.
  const auto again = makeFallbackHandshake("[test]", context);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
}

TEST_F(HandshakeBuildTest, RoleFlags) {
  struct Case {
    std::int32_t role;
    std::uint8_t flags;
    std::uint8_t sent;
  } cases[] = {{0, 3, 3}, {1, 1, 5}, {2, 3, 11}, {5, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto context = plainContext(c.role, c.flags);
    const auto built = makeGwConnU("[test]", context);
    ASSERT_TRUE(built);
    // Offset 29 is the flags byte: 24 bytes of header, 4 of payload header and 1 for the kind come
    // before it.
    EXPECT_EQ((*built)[29], c.sent);
  }
}

TEST_F(HandshakeBuildTest, SecuredRequestSignsAndSealsTheIds) {
  // One set of keys serves both ends: the request is built with the client's context and read back
  // with the gateway's, as the two real sides would do.
  test::RelayKeys keys;
  auto context = plainContext();
  context->encrypted = true;
  context->crypto = keys.clientContext();
  const auto built = makeFallbackHandshake("[test]", context);
  ASSERT_TRUE(built);

  // The gateway recovers the signed ids with the client's certificate and opens the sealed
  // ones with its own key.
  auto packet = decode(*built);
  ASSERT_EQ(packet->type(), PacketType::GW_CONN);
  ASSERT_TRUE(packet->readPayloads(keys.gatewayContext()));
  ASSERT_TRUE(packet->isValid());
  std::shared_ptr<Payload> outer;
  // The request brings the client's certificate along in a CERT payload, so the gateway can check
  // the signature.
  ASSERT_TRUE(packet->findPayload(PayloadType::CERT, 0, outer));
  const Bytes expectedIds = ids(testNsi(), gatewayId().bytes());
  Bytes signedIds;
  Bytes sealedIds;
  // The two CRYPTO payloads are told apart by their code and not by their position, so this loop
  // accepts the signed and the sealed one in either order.
  for (int n = 0; n < 2; ++n) {
    auto crypto = packet->findPayload(PayloadType::CRYPTO, n, outer);
    ASSERT_TRUE(crypto);
    std::uint16_t code = 0;
    ASSERT_TRUE(crypto->cryptoCode(code));
    int count = 0;
    auto nonce = crypto->findEmbedded(PayloadType::NONCE, 0, count);
    ASSERT_TRUE(nonce);
    std::size_t size = 0;
    const std::uint8_t* bytes = nullptr;
    ASSERT_TRUE(nonce->nonce(size, bytes));
    (code == CryptoContext::SIGN_W_PRIVATE_PKCS1 ? signedIds : sealedIds)
        .assign(bytes, bytes + size);
  }
  EXPECT_EQ(signedIds, expectedIds);
  // The sealed nonce is 36 bytes of ids followed by 32 challenge bytes, 68 in all. The signed
  // nonce has the ids alone and must match them in full.
  ASSERT_EQ(sealedIds.size(), 68u);
  EXPECT_EQ(Bytes(sealedIds.begin(), sealedIds.begin() + 36), expectedIds);

  // The 32 challenge bytes differ from one build to the next.
  const auto second = makeGwConn("[test]", context);
  ASSERT_TRUE(second);
  auto other = decode(*second);
  ASSERT_TRUE(other->readPayloads(keys.gatewayContext()));
  auto crypto = other->findPayload(PayloadType::CRYPTO, 1, outer);
  int count = 0;
  auto nonce = crypto->findEmbedded(PayloadType::NONCE, 0, count);
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  ASSERT_TRUE(nonce && nonce->nonce(size, bytes));
  // Only the part from offset 36 on is compared. The ids before it are the same in both builds,
  // and including them would hide nothing but also prove nothing.
  EXPECT_NE(Bytes(bytes + 36, bytes + size), Bytes(sealedIds.begin() + 36, sealedIds.end()));
}

TEST_F(HandshakeBuildTest, SecuredRequestNeedsKeys) {
  test::RelayKeys keys;
  auto context = plainContext();
  context->encrypted = true;
  // The steps of this test add one piece at a time to the same context, so each refusal is caused
  // by the next piece that is still absent. A secured request without keys yields no packet and
  // does not fall back to the plain form.
  EXPECT_FALSE(makeFallbackHandshake("[test]", context));  // no crypto context

  context->crypto = makeCryptoContext();  // no own certificate
  EXPECT_FALSE(makeFallbackHandshake("[test]", context));

  // Sealing for the gateway needs its certificate.
  context->crypto->setLocalCertificate(keys.clientCertificate);
  EXPECT_FALSE(makeFallbackHandshake("[test]", context));
}

// Builds secured replies as the gateway would and a matching client context to verify them with.
// Both come from the same keys_, so a refusal in these tests comes from the layout or content of a
// reply and not from keys that do not fit.
class HandshakeVerifyTest : public test::ConfiguredTest {
 protected:
  // A GW_CONN reply whose CRYPTO payloads (code, with a nonce or not) come in this order, and a
  // nonce at the top level when asked.
  Bytes securedReply(const std::vector<std::pair<int, bool>>& cryptos, const Bytes& nonce,
                     bool topLevelNonce = false) {
    Packet packet(2, PacketType::GW_CONN, 0, testNsi(), 0);
    // This nonce lies outside any CRYPTO payload and is therefore readable by everyone. It is
    // added first, ahead of the CRYPTO payloads.
    if (topLevelNonce) {
      packet.addPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
    }
    auto gateway = keys_.gatewayContext();
    for (const auto& [code, withNonce] : cryptos) {
      auto crypto = std::make_shared<PayloadCrypto>(code, gateway);
      const Bytes filler(8, 0x55);
      if (withNonce) {
        crypto->addEmbedded(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
      } else {
        // A CRYPTO payload without a nonce still gets some content, so what the verifier misses is
        // the nonce and not a filled payload.
        crypto->addEmbedded(std::make_shared<PayloadRandom>(filler.size(), filler.data()));
      }
      packet.addPayload(crypto);
    }
    return encode(packet);
  }
  // Uses the client's half of the keys, so it can open what securedReply seals with the gateway's
  // half.
  std::shared_ptr<FallbackConnectionContext> securedContext() {
    auto context = plainContext();
    context->encrypted = true;
    context->crypto = keys_.clientContext();
    return context;
  }

  test::RelayKeys keys_;
};

TEST_F(HandshakeVerifyTest, PlainReplies) {
  const Bytes id = gatewayId().bytes();
  // One byte is dropped from the 20-byte id. The remaining 19 all match, so accepting a mere
  // prefix would show up here.
  Bytes shortId(id.begin(), id.end() - 1);
  Bytes longer = plainNonce(0, 3, testNsi(), id);
  // Two more bytes make the nonce 40 bytes long. Bytes after the id are ignored, so a longer nonce
  // passes while a shorter one does not.
  longer.push_back(0xEE);
  longer.push_back(0xEF);
  Nsi otherExtension = testNsi();
  // Flipping the lowest bit gives the smallest possible difference, so a comparison that skips the
  // end of the extension would be noticed.
  otherExtension.extension ^= 1;
  Nsi otherServer = testNsi();
  otherServer.sp += 1;

  struct Case {
    const char* name;
    Bytes reply;
    bool encrypted;
    bool accepted;
  } cases[] = {
      {"matching", gwConnUReply(plainNonce(0, 3, testNsi(), id)), false, true},
      {"trailing bytes after the id", gwConnUReply(longer), false, true},
      {"server part differs", gwConnUReply(plainNonce(0, 3, otherServer, id)), false, false},
      {"extension differs", gwConnUReply(plainNonce(0, 3, otherExtension, id)), false, false},
      {"id differs", gwConnUReply(plainNonce(0, 3, testNsi(), gatewayId(0xA1).bytes())), false,
       false},
      {"19-byte id", gwConnUReply(plainNonce(0, 3, testNsi(), shortId)), false, false},
      {"no nonce", gwConnUReply({}), false, false},
      {"type 22", gwConnUReply(plainNonce(0, 3, testNsi(), id), testNsi(), PacketType::DATA), false,
       false},
      // The reply's form is the gateway's choice; it is verified in its own form.
      {"plain reply to a secured request", gwConnUReply(plainNonce(0, 3, testNsi(), id)), true,
       true},
      {"plain reply to a secured request, id differs",
       gwConnUReply(plainNonce(0, 3, testNsi(), gatewayId(0xA1).bytes())), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same plain replies are also checked against a context that asked for encryption. There
    // the accepted one sets unencryptedHandshake, which tells the caller that the reply came in
    // plain form.
    auto context = c.encrypted ? securedContext() : plainContext();
    EXPECT_EQ(verify(c.reply, context), c.accepted);
    // Only an accepted reply changes the context.
    EXPECT_EQ(context->unencryptedHandshake, c.accepted);
    // The 3 is the flags byte that the replies carry, and 0 is the value the context started with.
    // A refused reply must not leave half of its data behind.
    EXPECT_EQ(context->remoteFlags, c.accepted ? 3 : 0);
  }
}

TEST_F(HandshakeVerifyTest, PlainReplyStoresTheGatewayKindAndFlags) {
  auto context = plainContext();
  // Kind 7 is not a known kind and differs from the TCP kind in the context, yet the reply is
  // accepted: the kind is stored but not checked. The flags 0x0A are bits 8 and 2, Server and
  // KEEPALIVE, and replace nothing in localFlags.
  ASSERT_TRUE(verify(gwConnUReply(plainNonce(7, 0x0A, testNsi(), gatewayId().bytes())), context));
  EXPECT_EQ(context->remoteType, 7);
  EXPECT_EQ(context->remoteFlags, 0x0A);
  EXPECT_TRUE(context->unencryptedHandshake);
}

TEST_F(HandshakeVerifyTest, SecuredReplies) {
  const int sealed = CryptoContext::CRYPT_W_PUBLIC_OAEP;
  const int signedCode = CryptoContext::SIGN_W_PRIVATE_PKCS1;
  Bytes nonce = ids(testNsi(), gatewayId().bytes());
  Bytes challenge = nonce;
  // The client's own request has 32 challenge bytes after the ids, and a reply may have them too.
  // That gives 68 bytes, of which the first 36 decide.
  challenge.insert(challenge.end(), 32, 0x5A);
  Nsi otherClient = testNsi();
  otherClient.cp += 1;

  struct Case {
    const char* name;
    // Each pair is a crypto code and whether that payload holds the nonce, in the order in which
    // they are put into the packet. The cases show that only a sealed first CRYPTO with the nonce
    // inside counts; correct ids anywhere else are refused.
    std::vector<std::pair<int, bool>> cryptos;
    Bytes nonce;
    bool topLevel;
    bool accepted;
  } cases[] = {
      {"ids only", {{sealed, true}}, nonce, false, true},
      {"ids and challenge", {{sealed, true}}, challenge, false, true},
      {"nonce at the top level", {{sealed, false}}, nonce, true, false},
      {"nonce in the second CRYPTO", {{sealed, false}, {sealed, true}}, nonce, false, false},
      {"first CRYPTO is signed, not sealed", {{signedCode, true}}, nonce, false, false},
      {"no CRYPTO", {}, nonce, true, false},
      {"client part differs",
       {{sealed, true}},
       ids(otherClient, gatewayId().bytes()),
       false,
       false},
      {"id differs", {{sealed, true}}, ids(testNsi(), gatewayId(0xB0).bytes()), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = securedReply(c.cryptos, c.nonce, c.topLevel);
    // An encoding failure would give an empty reply, and the cases that expect a refusal would
    // then pass for the wrong reason.
    ASSERT_FALSE(reply.empty());
    auto context = securedContext();
    EXPECT_EQ(verify(reply, context), c.accepted);
    // This holds for accepted replies as well: the mark belongs to the plain form alone.
    EXPECT_FALSE(context->unencryptedHandshake);
  }
}

TEST_F(HandshakeVerifyTest, SecuredReplyForAnotherClientIsRefused) {
  // Sealed for a key the client does not hold: it does not decrypt.
  test::RelayKeys keys;
  auto stranger = makeCryptoContext();
  stranger->setLocalCertificate(keys.gatewayCertificate);
  // Sealing uses the remote certificate, and here that is the gateway's own in place of the
  // client's. The ids in the nonce are correct, so the refusal can only come from the client being
  // unable to open the payload.
  stranger->setRemoteCertificate(keys.gatewayPublic);
  Packet packet(2, PacketType::GW_CONN, 0, testNsi(), 0);
  const Bytes nonce = ids(testNsi(), gatewayId().bytes());
  auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, stranger);
  crypto->addEmbedded(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
  packet.addPayload(crypto);
  EXPECT_FALSE(verify(encode(packet), securedContext()));
}

}  // namespace
}  // namespace tarvo
