/*
 * Passes packets between a client and a device end without any sockets: a packet is encoded to
 * bytes, parsed again as if it had come from a given endpoint, and handed to the other side's
 * helper. Encrypting gives out the sequence numbers; decrypting tells whether a packet is accepted
 * and sets an exception aside, which takeException then hands over once. The later tests build by
 * hand what a device might send and check which of it is accepted, collected or dropped.
 */
#include "comm/handshake/cryptohelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::udp;

const Nsi kNsi{1001, 7, 99};
// The source of received packets unless a case names another one.
const udp::endpoint kPeer(boost::asio::ip::make_address("127.0.0.1"), 5000);

// Both ends of one connection: the client (direction 1) and the device (direction 0).
struct Ends {
  // Each end has a context of its own, so a packet can be read only if both were set up to match.
  std::shared_ptr<CryptoContext> clientContext = makeCryptoContext();
  std::shared_ptr<CryptoContext> deviceContext = makeCryptoContext();
  std::unique_ptr<CryptoHelper> client;
  std::unique_ptr<CryptoHelper> device;

  explicit Ends(int code) {
    // Only the encrypting mode needs keys; the other one is simply switched on in both contexts.
    if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
      std::uint8_t block[128];
      // An arbitrary but fixed pattern, cut to a byte: index 0 gives 1, index 1 gives 8, and index
      // 37 gives 260 - 256 = 4.
      for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
      // Both ends derive from the same block but with opposite directions, 1 and 0, so that what
      // one seals the other can open.
      EXPECT_TRUE(clientContext->deriveDataKeys(1, block));
      EXPECT_TRUE(deviceContext->deriveDataKeys(0, block));
    } else {
      EXPECT_TRUE(clientContext->setDataMode(code));
      EXPECT_TRUE(deviceContext->setDataMode(code));
    }
    client = std::make_unique<CryptoHelper>(clientContext, kNsi, 2);
    device = std::make_unique<CryptoHelper>(deviceContext, kNsi, 2);
  }
};

Bytes wire(const std::shared_ptr<Packet>& packet) {
  std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
  // The packet's own length sets the end of the copy, not the size of the buffer.
  return Bytes(buffer->begin(), buffer->begin() + packet->length());
}

std::shared_ptr<Packet> received(const Bytes& bytes, const udp::endpoint& from = kPeer) {
  return std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint(from));
}

// Gives the plain text only after decryptAndVerify has run on the packet. An empty result can also
// mean that there is no CRYPTO payload or that it has not been decrypted.
Bytes body(const Packet& packet) {
  std::shared_ptr<Payload> enclosing;
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(
      packet.findPayload(PayloadType::CRYPTO, 0, enclosing));
  if (!crypto || !crypto->decryptedData()) return {};
  return *crypto->decryptedData();
}

TEST(CryptoHelper, DataTravelsBothWaysWithEachDataCode) {
  for (int code : {CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, CryptoContext::CRYPT_W_NULL_DATA}) {
    SCOPED_TRACE(code);
    Ends ends(code);
    EXPECT_EQ(ends.client->isNullCrypto(), code == CryptoContext::CRYPT_W_NULL_DATA);
    const Bytes request = {'p', 'i', 'n', 'g', 0, 1, 2};
    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // encrypt.
    std::uint16_t used = 77;
    // Without a given sequence the helper takes the next one from its counter.
    auto sent = ends.client->encrypt(request.data(), request.size(), 0, {}, std::nullopt, 0, used);
    ASSERT_TRUE(sent);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(sent->type(), 22);
    EXPECT_EQ(sent->nsi(), kNsi);
    auto in = received(wire(sent));
    ASSERT_TRUE(ends.device->decryptAndVerify(in));
    EXPECT_EQ(body(*in), request);

    const Bytes reply(1000, 0x5A);
    // The same variable gives the sequence to use and receives the one used, so the reply carries
    // the request's number 0.
    auto back = ends.device->encrypt(reply.data(), reply.size(), 0x1001, {}, used, 0, used);
    ASSERT_TRUE(back);
    auto answer = received(wire(back));
    ASSERT_TRUE(ends.client->decryptAndVerify(answer));
    EXPECT_EQ(answer->tag(), 0x1001);
    EXPECT_EQ(body(*answer), reply);
    if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
      // The plain text is not on the wire.
      const Bytes w = wire(back);
      // The reply is 1000 equal bytes, so finding 16 of them in a row would show that it went out
      // unencrypted.
      EXPECT_EQ(std::search(w.begin(), w.end(), reply.begin(), reply.begin() + 16), w.end());
    }
  }
}

TEST(CryptoHelper, SequenceRunsFromZeroWrapsToOneAndIsReusedOnRetransmission) {
  Ends ends(CryptoContext::CRYPT_W_NULL_DATA);
  const Bytes data = {1, 2, 3};
  std::uint16_t used = 0;
  std::vector<std::uint16_t> sequences;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ends.client->encrypt(data.data(), data.size(), 0, {}, std::nullopt, 0, used));
    sequences.push_back(used);
  }
  // Sets the number the next packet will take, which brings the wrap within three packets.
  ends.client->setSequence(65534);
  for (int i = 0; i < 3; ++i) {
    auto packet = ends.client->encrypt(data.data(), data.size(), 0, {}, std::nullopt, 0, used);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sequence(), used);
    sequences.push_back(used);
  }
  // After 65535 comes 1, not 0: zero is used only for the very first packet.
  EXPECT_EQ(sequences, (std::vector<std::uint16_t>{0, 1, 2, 65534, 65535, 1}));

  // A retransmission keeps its number, carries its count in the r-bits and leaves the counter.
  auto again = ends.client->encrypt(data.data(), data.size(), 0, {}, std::uint16_t{65535}, 3, used);
  ASSERT_TRUE(again);
  EXPECT_EQ(used, 65535);
  EXPECT_EQ(again->sequence(), 65535);
  EXPECT_EQ(again->header().rBits & 0x7, 3);
  // The wrap gave out 1, so 2 is next; the retransmission in between has not moved the counter.
  EXPECT_EQ(ends.client->sequence(), 2);
  // Control packets draw from the same counter as data, so this one takes the 2.
  auto control = ends.client->encryptControl(data.data(), data.size(), CryptoHelper::kControlTag);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->sequence(), 2);
  EXPECT_EQ(control->tag(), CryptoHelper::kControlTag);
}

TEST(CryptoHelper, FailedEncryptionGivesItsNumberBack) {
  auto context = makeCryptoContext();  // 4618 without a cipher: nothing can be sealed
  CryptoHelper helper(context, kNsi, 2);
  const Bytes data = {1};
  std::uint16_t used = 0;
  EXPECT_FALSE(helper.encrypt(data.data(), data.size(), 0, {}, std::nullopt, 0, used));
  // A number kept by the failed attempt would leave a gap in the sequence, as no packet ever
  // carried it.
  EXPECT_EQ(helper.sequence(), 0);
}

// Packets a device could send, built by hand where the helper never builds them.
std::shared_ptr<Packet> notifyOnly(const Nsi& nsi, std::uint32_t code, std::uint16_t tag,
                                   const Bytes& data = {}) {
  // Gets neither a CRYPTO payload nor a crypto context, so nothing protects the notification.
  auto packet = std::make_shared<Packet>(2, 22, 9, nsi, tag);
  packet->addPayload(std::make_shared<PayloadNotify>(code, data.size(), data.data()));
  return packet;
}

std::shared_ptr<Packet> exceptionPacket(const std::shared_ptr<CryptoContext>& context,
                                        const Bytes& data, std::uint16_t tag) {
  auto packet = std::make_shared<Packet>(2, 22, 4, kNsi, tag);
  // This flag sets the packet apart from ordinary data: the contents are sealed just the same, but
  // the client must collect them as an exception.
  packet->setFlagE();
  packet->addPayload(std::make_shared<PayloadCrypto>(context->dataCode(), context,
                                                     std::make_shared<const Bytes>(data)));
  // Has to be set before the packet is encoded, which wire does.
  packet->setCryptoContext(context);
  return packet;
}

// One received datagram and what the client should make of it. The last two fields are compared
// only when an exception is expected.
struct VariantCase {
  const char* name;
  int code;
  // Builds the received datagram from the device's end.
  std::function<Bytes(Ends&)> build;
  // May be null; otherwise it sets up the client's helper before the datagram arrives.
  std::function<void(CryptoHelper&)> prepare;
  udp::endpoint from;
  // The result of decryptAndVerify, separate from the next field: a notification gives true for
  // both, while a sealed exception is collected although the packet itself is refused.
  bool processed;
  bool exceptionTaken;
  std::uint32_t exceptionCode;
  std::uint16_t exceptionTag;
};

TEST(CryptoHelper, ReceivedPacketVariants) {
  // Has the same port as the usual peer and differs only in the host, so the address alone
  // decides. Its case is the only one that sets a notify peer.
  const udp::endpoint stranger(boost::asio::ip::make_address("127.0.0.2"), 5000);
  const Bytes hello = {'h', 'i'};
  const VariantCase cases[] = {
      {"notification without protection is taken", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends&) { return wire(notifyOnly(kNsi, 0x8004, 0x1003)); }, nullptr, kPeer, true, true,
       0x8004, 0x1003},
      {"micro ack is taken too", CryptoContext::CRYPT_W_NULL_DATA,
       [](Ends&) {
         return wire(notifyOnly(kNsi, 3, 0, {9, 9}));
       },
       nullptr, kPeer, true, true, 3, 0},
      {"notification for another connection is dropped", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends&) {
         // Differs from the helper's own identifier only in the middle number, which is enough to
         // drop it.
         return wire(notifyOnly(Nsi{1001, 8, 99}, 0x8004, 0));
       },
       nullptr, kPeer, false, false, 0, 0},
      {"notification from another host is dropped", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends&) { return wire(notifyOnly(kNsi, 0x8004, 0)); },
       [](CryptoHelper& helper) { helper.setNotifyPeer(Endpoint(kPeer)); }, stranger, false, false,
       0, 0},
      {"bad integrity with CRYPTO is dropped even with a NOTIFY",
       CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [hello](Ends& ends) {
         std::uint16_t used = 0;
         std::vector<std::shared_ptr<Payload>> clear{
             std::make_shared<PayloadNotify>(0x8004, 0, nullptr)};
         Bytes bytes = wire(
             ends.device->encrypt(hello.data(), hello.size(), 0, clear, std::nullopt, 0, used));
         // Flips one bit after encoding, 20 bytes from the end. The NOTIFY beside the CRYPTO
         // payload must not save the packet: notifications without protection count only when no
         // CRYPTO is present.
         bytes[bytes.size() - 20] ^= 0x01;
         return bytes;
       },
       nullptr, kPeer, false, false, 0, 0},
      {"another crypto code is dropped silently", CryptoContext::CRYPT_W_NULL_DATA,
       [](Ends& ends) {
         auto packet = std::make_shared<Packet>(2, 22, 4, kNsi, 0);
         // Carries another crypto code than the one the connection uses for data, and that must
         // not be accepted.
         auto sealed =
             std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, ends.deviceContext);
         const Bytes nonce = {1, 2, 3, 4};
         sealed->addEmbedded(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
         packet->addPayload(sealed);
         // Room for the integrity sum at the end.
         const Bytes room = {0, 0};
         packet->addPayload(std::make_shared<PayloadNonce>(room.size(), room.data()));
         packet->setCryptoContext(ends.deviceContext);
         return wire(packet);
       },
       nullptr, kPeer, false, false, 0, 0},
      {"exception is collected, never delivered", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends& ends) {
         // The code is read from the first four bytes, high byte first, which gives 0x1234; the
         // fifth byte is not part of it.
         return wire(exceptionPacket(ends.deviceContext, {0, 0, 0x12, 0x34, 7}, 5));
       },
       nullptr, kPeer, false, true, 0x1234, 5},
      {"exception of exactly four bytes", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends& ends) {
         return wire(exceptionPacket(ends.deviceContext, {0, 0, 0x56, 0x78}, 6));
       },
       nullptr, kPeer, false, true, 0x5678, 6},
      // Three bytes are no code: they must not be read as one (with a fourth from beyond).
      {"exception of three bytes", CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
       [](Ends& ends) {
         return wire(exceptionPacket(ends.deviceContext, {0x12, 0x34, 0x56}, 5));
       },
       nullptr, kPeer, false, false, 0, 0},
      {"exception of three bytes without encryption", CryptoContext::CRYPT_W_NULL_DATA,
       [](Ends& ends) {
         return wire(exceptionPacket(ends.deviceContext, {0x12, 0x34, 0x56}, 5));
       },
       nullptr, kPeer, false, false, 0, 0},
      {"exception too short to read", CryptoContext::CRYPT_W_NULL_DATA,
       [](Ends& ends) {
         return wire(exceptionPacket(ends.deviceContext, {0, 1}, 5));
       },
       nullptr, kPeer, false, false, 0, 0},
      {"U_CONNECT in the data phase", CryptoContext::CRYPT_W_NULL_DATA,
       [](Ends&) {
         auto packet = std::make_shared<Packet>(131, 1001, 7, 99, 0);
         return wire(packet);
       },
       nullptr, kPeer, false, false, 0, 0},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New ends for each case, so an exception left uncollected by one cannot show up in the next.
    Ends ends(c.code);
    if (c.prepare) c.prepare(*ends.client);
    const Bytes bytes = c.build(ends);
    // Without this a builder that failed would produce an empty datagram, and the cases expecting
    // a drop would pass for the wrong reason.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(ends.client->decryptAndVerify(received(bytes, c.from)), c.processed);
    std::uint32_t code = 0;
    std::uint16_t tag = 0;
    EXPECT_EQ(ends.client->takeException(code, tag), c.exceptionTaken);
    if (c.exceptionTaken) {
      EXPECT_EQ(code, c.exceptionCode);
      EXPECT_EQ(tag, c.exceptionTag);
    }
    // Taken once only.
    EXPECT_FALSE(ends.client->takeException(code, tag));
  }
}

TEST(CryptoHelper, LaterNotificationReplacesAnUncollectedException) {
  Ends ends(CryptoContext::CRYPT_W_NULL_DATA);
  // Refused as data but kept as an exception with code 9 and tag 1, which nobody collects before
  // the next packet arrives.
  EXPECT_FALSE(ends.client->decryptAndVerify(
      received(wire(exceptionPacket(ends.deviceContext, {0, 0, 0, 9}, 1)))));
  EXPECT_TRUE(ends.client->decryptAndVerify(received(wire(notifyOnly(kNsi, 0x8009, 2)))));
  std::uint32_t code = 0;
  std::uint16_t tag = 0;
  // There is room for one exception and the later one wins, so code and tag both come from the
  // notification.
  ASSERT_TRUE(ends.client->takeException(code, tag));
  EXPECT_EQ(code, 0x8009u);
  EXPECT_EQ(tag, 2);
}

}  // namespace
}  // namespace tarvo
