// Local connect packets: request payloads byte for byte, the reply checks, the readers and the
// device status mapping.
#include "comm/local_connection/lc_packet_util.h"

#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "support/log_capture.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The goldens are compared with the whole vector, so a byte too many fails a test just as a wrong
// one does.
Bytes encodePayload(const std::shared_ptr<Payload>& payload) {
  OBufferOwner out(1500);
  EXPECT_TRUE(payload->encode(out));
  return out.data();
}

// The encoded packet as a device would send it, received and decoded by the client.
std::shared_ptr<Packet> received(const std::shared_ptr<Packet>& packet, bool response,
                                 const std::shared_ptr<CryptoContext>& context = nullptr) {
  // Packets are built as requests, so the response bit is set by hand in header byte 11. That must
  // come before addIntegrity, which works over the whole datagram: a header byte changed
  // afterwards would no longer match, and the reply would be refused for its integrity. Without a
  // context the datagram goes out unprotected, which is enough for the connect and confirm
  // replies.
  auto encoded = packet->encodedBuffer();
  Bytes bytes(encoded->begin(), encoded->begin() + encoded->used());
  if (response) bytes[11] |= PacketHeader::kFlagResponse;
  if (context) context->addIntegrity(8970, bytes.data(), bytes.size());
  return Packet::fromBuffer(bytes.data(), bytes.size());
}

// The tests use direction 0 for the device and 1 for the client. Two contexts fit together when
// they have the same key byte and opposite directions; the peer string is the same for each
// context made here.
std::shared_ptr<CryptoContext> pskContext(int direction, std::uint8_t keyByte) {
  auto context = std::make_shared<CryptoContext>();
  std::array<std::uint8_t, 16> key;
  key.fill(keyByte);
  EXPECT_TRUE(context->deriveDataKeys(direction, std::string("dev"), key.data()));
  return context;
}

// 32 bytes is the length the nonce and random readers insist on, and the length of a client
// fingerprint.
std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> out;
  out.fill(value);
  return out;
}

TEST(LocalConnectBuilders, PayloadGoldens) {
  // IPX: zero private and global endpoints, flags no-rendezvous and client-async.
  Bytes ipx = {0x35, 0x00, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0};
  EXPECT_EQ(encodePayload(lc::makeIpxPayload()), ipx);

  // The two bytes after the type and flags are the length, high byte first, and they count the
  // four header bytes too: 4 + 1 kind byte + 3 characters = 8.
  Bytes cpId = {0x3F, 0x00, 0x00, 0x08, 0x01, 'a', '@', 'b'};
  EXPECT_EQ(encodePayload(lc::makeCpIdPayload(std::string("a@b"))), cpId);
  // Without an address there is no payload at all, so the caller gets null and not an empty CP_ID.
  EXPECT_EQ(lc::makeCpIdPayload(std::nullopt), nullptr);

  std::array<std::uint8_t, 16> id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  LocalConnectionPsk psk{id, {}};
  // Length 0x14 is 20: the header and the 16 bytes of the key's id. The key itself is not part of
  // the payload.
  Bytes keyId = {0x52, 0x00, 0x00, 0x14};
  keyId.insert(keyId.end(), id.begin(), id.end());
  EXPECT_EQ(encodePayload(lc::makeKeyIdPayload(psk)), keyId);
  EXPECT_EQ(lc::makeKeyIdPayload(std::nullopt), nullptr);

  // The code travels as four bytes with the high byte first, so kAbortCode is 0x800E, the value
  // the connection tests look for when a handle is dropped.
  Bytes notify = {0x34, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x0E};
  EXPECT_EQ(encodePayload(lc::makeNotifyPayload(lc::kAbortCode)), notify);
}

TEST(LocalConnectBuilders, FingerprintOnlyWhenDeviceAndClientHaveOne) {
  const auto fingerprint = filled(0x5A);
  struct Case {
    bool device;
    bool client;
    bool expected;
  } cases[] = {
      {true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  // The payload exists only in the first of the four combinations. When either side lacks a
  // fingerprint the builder returns null.
  for (const auto& c : cases) {
    auto payload =
        lc::makeFingerprintPayload(c.device, c.client ? std::optional(fingerprint) : std::nullopt);
    EXPECT_EQ(payload != nullptr, c.expected) << c.device << c.client;
    if (payload) {
      EXPECT_EQ(payload->type(), PayloadType::FINGERPRINT);
    }
  }
}

TEST(LocalConnectBuilders, ClientCapabilityAnnouncesPskBitsAndCode) {
  PeerCapability capability;
  ASSERT_TRUE(lc::makeCapabilityPayload()->capability(capability));
  EXPECT_EQ(capability.kind(), 0);
  // The sum is 1 + 32 + 64 + 256 + 2048 = 2401 = 0x961, which stands twice in the golden below, as
  // bits and as mask. The golden ends with the number of codes, 1, and the code 8970 = 0x230A. Its
  // length is 4 + 1 + 4 + 4 + 2 + 2 = 17 = 0x11.
  const std::uint32_t bits = (1u << 0) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 11);
  EXPECT_EQ(capability.bits(), bits);
  EXPECT_EQ(capability.mask(), bits);
  EXPECT_EQ(capability.encryptionCodes(), std::vector<std::uint16_t>{8970});
  Bytes golden = {0x3B, 0x80, 0x00, 0x11, 0x00, 0x00, 0x00, 0x09, 0x61,
                  0x00, 0x00, 0x09, 0x61, 0x00, 0x01, 0x23, 0x0A};
  EXPECT_EQ(encodePayload(lc::makeCapabilityPayload()), golden);
}

// Three outcomes are told apart: status 1 gives an error code of value 0, a known refusal gives
// its own error, and an unknown status gives no result, so the caller cannot mistake it for
// success. The client's own abort code 0x800E counts as unknown when it comes from a device.
TEST(LocalConnectReaders, DeviceStatusMapping) {
  struct Case {
    std::uint32_t code;
    int error;  // -1: no result
  } cases[] = {{1, 0},       {0x8004, 25}, {0x8008, 26}, {0x8009, 24}, {0x800F, 32}, {0x8010, 34},
               {0x8011, 33}, {0x800E, -1}, {0x8000, -1}, {0x8001, -1}, {2, -1}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the message of an earlier case from satisfying the check.
    // The code is logged in decimal, so 0x8000 is looked for as 32768.
    test::LogCapture log;
    auto packet = lc::makePacket(lc::kTypeConnect, Nsi{1, 0, 0});
    packet->addPayload(lc::makeNotifyPayload(c.code));
    auto reply = received(packet, true);
    ASSERT_TRUE(lc::acceptConnectReply(reply));
    auto error = lc::readNotifyError(reply);
    if (c.error < 0) {
      EXPECT_FALSE(error) << c.code;
      EXPECT_TRUE(
          log.contains("Unhandled Notification type in local connect " + std::to_string(c.code)));
    } else {
      ASSERT_TRUE(error) << c.code;
      EXPECT_EQ(error->value(), c.error);
      if (c.error != 0) {
        // The number alone does not identify an error, since 25 in the system category is
        // something else. The category is therefore compared too, except for success.
        EXPECT_EQ(&error->category(), &makeTarvoErrorCode(c.error).category());
      }
    }
  }
}

// The status and its data are judged apart: with status 1 and three bytes of data readNotifyError
// still reports success, while readNotifyValue gives nothing.
TEST(LocalConnectReaders, NotifyValueNeedsExactlyFourBytes) {
  struct Case {
    Bytes data;
    std::optional<std::uint32_t> value;
  } cases[] = {{{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
               {{0x12, 0x34, 0x56}, std::nullopt},
               {{0x12, 0x34, 0x56, 0x78, 0x9A}, std::nullopt},
               {{}, std::nullopt}};
  for (const auto& c : cases) {
    test::LogCapture log;
    auto packet = lc::makePacket(lc::kTypeConnect, Nsi{1, 0, 0});
    // The data is attached to status 1, so that a refusal below can come from its length and not
    // from the status.
    packet->addPayload(std::make_shared<PayloadNotify>(1, c.data.size(), c.data.data()));
    auto reply = received(packet, true);
    ASSERT_TRUE(lc::acceptConnectReply(reply));
    EXPECT_EQ(lc::readNotifyError(reply)->value(), 0);
    EXPECT_EQ(lc::readNotifyValue(reply), c.value);
    // The message must appear exactly when the value is refused; a good value that logged it would
    // fail here as well.
    EXPECT_EQ(log.contains("Bad response"), !c.value);
  }
  test::LogCapture log;
  // A reply without payloads passes the type and flag check. The content is left to the readers,
  // each of which returns nothing instead of a default value.
  auto empty = received(lc::makePacket(lc::kTypeConnect, Nsi{1, 0, 0}), true);
  ASSERT_TRUE(lc::acceptConnectReply(empty));
  EXPECT_FALSE(lc::readNotifyValue(empty));
  EXPECT_FALSE(lc::readNotifyError(empty));
  EXPECT_FALSE(lc::readPeerCapabilities(empty));
  EXPECT_TRUE(log.contains("Could not parse the response."));
  EXPECT_TRUE(log.contains("Failed to read peer capabilities from packet"));
}

// The CRYPTO payload stands before the clear nonce, and readNonce goes through the payloads in
// order and into the CRYPTO payload where it meets it. It therefore finds the 0xE1 bytes first and
// does not reach the 0x70 ones.
TEST(LocalConnectReaders, EmbeddedNonceBeforeLaterTopLevelNonce) {
  auto device = pskContext(0, 0x11);
  auto client = pskContext(1, 0x11);
  const auto embedded = filled(0xE1);
  const auto top = filled(0x70);
  const auto random = filled(0x3D);
  auto packet = lc::makePacket(lc::kTypePsk, Nsi{1, 2, 0});
  // The device context is used to encode the packet, to seal the CRYPTO payload and to protect the
  // datagram. The client's context is used once, in acceptPskReply.
  packet->setCryptoContext(device);
  auto crypto = std::make_shared<PayloadCrypto>(8970, device);
  crypto->addEmbedded(lc::makeRandomPayload(random.data()));
  crypto->addEmbedded(lc::makeNoncePayload(embedded.data()));
  packet->addPayload(crypto);
  packet->addPayload(lc::makeNoncePayload(top.data()));
  auto reply = received(packet, true, device);
  // The readers below take no context, so the CRYPTO payload must have been opened by this call
  // before they can see what is embedded in it.
  ASSERT_TRUE(lc::acceptPskReply(reply, client));
  EXPECT_EQ(lc::readNonce(reply), embedded);
  EXPECT_EQ(lc::readCryptoNonce(reply), embedded);
  EXPECT_EQ(lc::readCryptoRandom(reply), random);
}

TEST(LocalConnectReaders, NonceAndRandomMustBe32Bytes) {
  // 31 and 33 are the nearest lengths on both sides of 32, so a reader that pads a short value or
  // cuts a long one fails here. The reply is accepted in both cases; it is the readers that
  // refuse.
  for (std::size_t size : {31u, 33u}) {
    auto device = pskContext(0, 0x22);
    auto client = pskContext(1, 0x22);
    Bytes value(size, 0x44);
    auto packet = lc::makePacket(lc::kTypePsk, Nsi{1, 2, 0});
    packet->setCryptoContext(device);
    packet->addPayload(std::make_shared<PayloadNonce>(value.size(), value.data()));
    auto crypto = std::make_shared<PayloadCrypto>(8970, device);
    crypto->addEmbedded(std::make_shared<PayloadRandom>(value.size(), value.data()));
    crypto->addEmbedded(std::make_shared<PayloadNonce>(value.size(), value.data()));
    packet->addPayload(crypto);
    auto reply = received(packet, true, device);
    ASSERT_TRUE(lc::acceptPskReply(reply, client));
    EXPECT_FALSE(lc::readNonce(reply)) << size;
    EXPECT_FALSE(lc::readCryptoNonce(reply)) << size;
    EXPECT_FALSE(lc::readCryptoRandom(reply)) << size;
  }
}

TEST(LocalConnectReaders, ReplyChecksRefuseWrongTypeFlagOrIntegrity) {
  auto device = pskContext(0, 0x33);
  auto client = pskContext(1, 0x33);
  // The direction is that of the client and the key differs in its bytes only, so the refusal
  // below comes from the key.
  auto other = pskContext(1, 0x34);
  // Unprotected replies are enough for types 131 and 134, whose checks take no context. Each pair
  // below changes one thing: the response flag or the type.
  auto plain = [](std::uint8_t type) {
    auto packet = lc::makePacket(type, Nsi{1, 2, 0});
    packet->addPayload(lc::makeNotifyPayload(1));
    return packet;
  };
  EXPECT_TRUE(lc::acceptConnectReply(received(plain(131), true)));
  EXPECT_FALSE(lc::acceptConnectReply(received(plain(131), false)));
  EXPECT_FALSE(lc::acceptConnectReply(received(plain(134), true)));
  EXPECT_TRUE(lc::acceptPskConfirmReply(received(plain(134), true)));
  EXPECT_FALSE(lc::acceptPskConfirmReply(received(plain(134), false)));
  // A null packet is refused like any other unusable one, so a caller may pass on the result of a
  // failed parse unchecked.
  EXPECT_FALSE(lc::acceptConnectReply(nullptr));

  // Each call builds a new reply, so the second check does not get a packet that the first one has
  // already worked on.
  auto protectedReply = [&] {
    auto packet = lc::makePacket(lc::kTypePsk, Nsi{1, 2, 0});
    packet->setCryptoContext(device);
    packet->addPayload(lc::makeNotifyPayload(1));
    packet->addPayload(lc::makePskCryptoPayload(device));
    return received(packet, true, device);
  };
  test::LogCapture log;
  EXPECT_TRUE(lc::acceptPskReply(protectedReply(), client));
  EXPECT_FALSE(lc::acceptPskReply(protectedReply(), other));
  // A reply under another key is turned away by the integrity check without a message about
  // parsing.
  EXPECT_FALSE(log.contains("Could not parse"));
}

TEST(LocalConnectReaders, RequiredPskCapabilities) {
  auto make = [](std::uint32_t bits, std::uint32_t mask, std::vector<std::uint16_t> codes) {
    PeerCapability capability(0, bits, mask);
    for (auto code : codes) capability.addEncryptionCode(code);
    return capability;
  };
  // Bits 5, 6 and 8 give 32 + 64 + 256 = 0x160. The client also announces bits 0 and 11, but a
  // device may lack those, so they are not required.
  const std::uint32_t required = (1u << 5) | (1u << 6) | (1u << 8);
  struct Case {
    PeerCapability capability;
    bool expected;
  } cases[] = {
      {make(required, required, {8970}), true},
      {make(required | 1u | (1u << 11), required, {10, 8970}), true},
      {make(required, required & ~(1u << 8), {8970}), false},  // bit 8 not known
      {make(required & ~(1u << 6), required, {8970}), false},
      {make(required, required, {10}), false},
      {make(required, required, {}), false},
  };
  // A capability passes only if each required bit is set in both the bits and the mask, and 8970
  // is somewhere in the list of codes. The second case shows that further bits and codes do no
  // harm.
  for (const auto& c : cases) {
    EXPECT_EQ(lc::hasRequiredPskCapabilities(c.capability), c.expected) << c.capability;
  }
}

}  // namespace
}  // namespace tarvo
