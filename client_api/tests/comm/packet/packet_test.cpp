/*
 * Drives whole packets through both directions: built, filled with payloads, encoded and signed on
 * the sending side, then decoded, checked and searched on the receiving side. The packet's length
 * grows with each payload accepted by addPayload(), and encoding succeeds only if the bytes
 * written agree with it. A received packet goes from its constructor, which checks the length
 * field, to readPayloads() and then isValid(). With a crypto context set before encoding, the last
 * bytes protect the rest, and checkIntegrity() tests them on arrival. The log and printed text are
 * compared too, so wording matters.
 */
#include "comm/packet/packet.h"

#include <optional>

#include <gtest/gtest.h>

#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadstats.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class PacketTest : public test::PacketLogTest {
 protected:
  // Copies size() bytes, not used(), so the reserved body of a VERIFY payload is included. An
  // empty result means that encoding failed.
  static Bytes bytesOf(Packet& packet) {
    std::shared_ptr<OBufferOwner> buffer = packet.encodedBuffer();
    if (!buffer) return {};
    return Bytes(buffer->begin(), buffer->begin() + buffer->size());
  }
  // The payload takes 4 header bytes plus n, so the default of 3 adds 7 to a packet's length. The
  // repeated value tells the payloads apart when they are searched for.
  static std::shared_ptr<Payload> nonce(std::uint8_t value, std::size_t n = 3) {
    const Bytes data(n, value);
    return std::make_shared<PayloadNonce>(data.size(), data.data());
  }
};

// ---- construction

TEST_F(PacketTest, ReceivedDatagramMustMatchItsLengthField) {
  const Bytes datagram = hex("00000001 00000002 16 02 00 00 0007 0010");
  Packet ok(datagram.data(), datagram.size(), Endpoint());
  EXPECT_EQ(ok.state(), Packet::DECODED);
  EXPECT_EQ(ok.nsi(), (Nsi{1, 2, 0}));
  EXPECT_EQ(ok.sequence(), 7);
  EXPECT_TRUE(ok.readPayloads(nullptr));
  EXPECT_TRUE(ok.isValid());

  // The length field still says 16 while 17 bytes arrive. The object is constructed all the same;
  // the mismatch shows in its state, and readPayloads() then refuses to go on.
  const Bytes longer = test::concat(datagram, {0x00});
  Packet bad(longer.data(), longer.size(), Endpoint());
  EXPECT_EQ(bad.state(), Packet::DECODE_ERROR);
  EXPECT_FALSE(bad.readPayloads(nullptr));
  EXPECT_FALSE(bad.isValid());
  EXPECT_TRUE(logged(LogLevel::log, "Packet state != DECODED"));

  // A null pointer is refused whatever size comes with it; here the size claims 5 bytes.
  Packet empty(nullptr, 5, Endpoint());
  EXPECT_EQ(empty.state(), Packet::DECODE_ERROR);
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(datagram);
  EXPECT_EQ(Packet(shared, Endpoint()).state(), Packet::DECODED);
  EXPECT_EQ(Packet::fromBuffer(datagram.data(), datagram.size())->state(), Packet::DECODED);
}

TEST_F(PacketTest, SendConstructorsPlaceTheConnectionId) {
  // A DATA packet keeps the 7 in its Nsi but does not send it: the length is 16 plus 2 for the
  // tag, with no 8 bytes for the extension.
  Packet data(2, PacketType::DATA, 9, Nsi{5, 6, 7}, 3);
  EXPECT_EQ(data.nsi(), (Nsi{5, 6, 7}));
  EXPECT_EQ(data.tag(), 3);
  EXPECT_EQ(data.length(), 18);
  EXPECT_EQ(data.state(), Packet::ENCODABLE);

  // For U_INVITE the third Nsi part decides: 7 switches the extension on and gives 16 + 8 = 24
  // bytes, 0 leaves the plain 16.
  Packet invite(2, PacketType::U_INVITE, 0, Nsi{5, 6, 7}, 0);
  EXPECT_EQ(invite.header().flags, PacketHeader::kFlagExtension);
  EXPECT_EQ(invite.length(), 24);
  Packet inviteNoExtension(2, PacketType::U_INVITE, 0, Nsi{5, 6, 0}, 0);
  EXPECT_EQ(inviteNoExtension.length(), 16);

  // With a single id, the type decides where it goes: SP_ATTACH puts it in the second Nsi part,
  // CP_REQ_SP and PROBE in the first.
  Packet attach(2, PacketType::SP_ATTACH, 44u);
  EXPECT_EQ(attach.nsi(), (Nsi{0, 44, 0}));
  Packet request(2, PacketType::CP_REQ_SP, 45u);
  EXPECT_EQ(request.nsi(), (Nsi{45, 0, 0}));
  EXPECT_EQ(request.length(), 24);
  Packet probe(2, PacketType::PROBE, 46u);
  EXPECT_EQ(probe.nsiCP(), 46u);

  // The last two arguments are the low and high halves of the extension: 0x11 above 0x33445566
  // gives 0x1133445566. The value is kept here although STATS does not send it; GW_CONN below
  // does, as 8 bytes.
  Packet stats(PacketType::STATS, 1, 2, 0x33445566, 0x11);
  EXPECT_EQ(stats.version(), 2);
  EXPECT_EQ(stats.nsiExtension(), 0x1133445566ull);
  EXPECT_EQ(stats.length(), 16);  // STATS carries no extension
  Packet gateway(PacketType::GW_CONN, 1, 2, 0x33445566, 0x11);
  EXPECT_EQ(bytesOf(gateway), hex("00000001 00000002 15 02 00 80 0000 0018 0000001133445566"));
}

TEST_F(PacketTest, ZeroConnectIdRefusesToEncodeWithoutEndingTheProcess) {
  // The constructor only logs the zero id and still yields an object. The refusal comes later,
  // from all three ways to encode, and the caller's buffer stays unused.
  Packet request(2, PacketType::CP_REQ_SP, 0u);
  EXPECT_TRUE(loggedAnywhere("Illegal NSI part (zero) in Packet Constructor"));
  EXPECT_FALSE(request.encode());
  EXPECT_FALSE(request.encodedBuffer());
  Bytes room(64);
  OBuffer out(room.data(), room.size());
  EXPECT_FALSE(request.encode(out));
  EXPECT_EQ(out.used(), 0u);
}

TEST(PacketDeathTest, IllegalTypeOfTheSinglePartConstructorEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which is the sounder choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Packet(2, PacketType::DATA, 5u), ::testing::ExitedWithCode(1), "");
}

// ---- payloads and encoding

TEST_F(PacketTest, StatsPacketGoldenBytes) {
  Packet packet(PacketType::STATS, 1, 2, 0, 0);
  ASSERT_TRUE(packet.addPayload(std::make_shared<PayloadStats>(5)));
  // 16 header bytes, 4 for the payload header and 1 for the body make 21, which appears as 0015 in
  // the length field. The payload's own length, 0005, counts its header as well.
  EXPECT_EQ(packet.length(), 21);
  EXPECT_EQ(bytesOf(packet), hex("00000001 00000002 1F 02 00 00 0000 0015 42 00 0005 05"));
  EXPECT_EQ(packet.state(), Packet::ENCODED);
}

TEST_F(PacketTest, AddPayloadKeepsTheLengthAndStopsAfterVerify) {
  // The sums are header 24, nonce 4 + 10 and VERIFY 4 + 12, which make 54. A refused payload,
  // whether null or placed after VERIFY, changes neither the length nor the list.
  Packet packet(2, PacketType::CP_REQ_SP, 3u);
  EXPECT_FALSE(packet.addPayload(nullptr));
  ASSERT_TRUE(packet.addPayload(nonce(1, 10)));
  EXPECT_EQ(packet.length(), 24 + 14);
  ASSERT_TRUE(packet.addPayload(std::make_shared<PayloadVerify>(12)));
  EXPECT_EQ(packet.length(), 24 + 14 + 16);
  EXPECT_TRUE(packet.hasVerifyPayload());
  EXPECT_FALSE(packet.addPayload(nonce(2)));
  EXPECT_EQ(packet.length(), 24 + 14 + 16);
  EXPECT_EQ(packet.payloads().size(), 2u);
}

TEST_F(PacketTest, PacketsBeyondTheLengthFieldAreRefused) {
  Packet packet(2, PacketType::DATA, 0, Nsi{1, 1, 0}, 0);
  ASSERT_TRUE(packet.addPayload(nonce(1, 65000)));
  // The length field has 16 bits. The packet stands at 65020, and another 604 would make 65624,
  // above 65535, so the payload is turned away and the earlier one stays usable.
  EXPECT_FALSE(packet.addPayload(nonce(2, 600)));
  EXPECT_EQ(packet.length(), 16 + 65004);
  EXPECT_EQ(packet.payloads().size(), 1u);
}

TEST_F(PacketTest, VerifyBodyStaysForTheSignature) {
  Packet packet(2, PacketType::CP_REQ_SP, 3u);
  ASSERT_TRUE(packet.addPayload(nonce(0xAB, 2)));
  ASSERT_TRUE(packet.addPayload(std::make_shared<PayloadVerify>(8)));
  EXPECT_FALSE(packet.addSignature(test::counting(8).data(), 8));  // not encoded yet
  std::shared_ptr<OBufferOwner> buffer = packet.encodedBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 24u + 6 + 12);
  // The used count stops after the VERIFY header at 34, while the size of 42 already includes the
  // 8 zero bytes of its body. addSignature() fills that gap later, so it needs an encoded packet
  // and exactly 8 bytes.
  EXPECT_EQ(buffer->used(), 24u + 6 + 4);
  EXPECT_EQ(Bytes(buffer->begin() + 30, buffer->begin() + 42), hex("37 00 000C 00000000 00000000"));

  EXPECT_FALSE(packet.addSignature(test::counting(7).data(), 7));
  const Bytes signature = test::counting(8, 0x50);
  ASSERT_TRUE(packet.addSignature(signature.data(), signature.size()));
  EXPECT_EQ(Bytes(buffer->begin() + 34, buffer->begin() + 42), signature);
  const std::uint8_t* stored = nullptr;
  std::size_t size = 0;
  // The signature reaches the payload object as well as the encoded buffer; the two must agree.
  ASSERT_TRUE(packet.payloads().back()->verifyData(stored, size));
  EXPECT_EQ(Bytes(stored, stored + size), signature);

  // A second encode keeps the first bytes.
  EXPECT_TRUE(packet.encode());
  // The very same buffer comes back, so the signature written into it is not lost.
  EXPECT_EQ(packet.encodedBuffer(), buffer);
}

TEST_F(PacketTest, LengthThatDisagreesWithThePayloadsFailsToEncode) {
  Packet packet(PacketType::STATS, 1, 2, 0, 0);
  auto capability = std::make_shared<PayloadCapability>();
  ASSERT_TRUE(packet.addPayload(capability));
  // The packet shares the payload object with the caller and counted its size when it was added.
  // Growing it afterwards leaves the length at 16 + 13 = 29, while encoding writes 16 + 17 = 33.
  PeerCapability grown;
  grown.addEncryptionCode(10);
  capability->setCapability(grown);  // 17 bytes now, the packet still counts 13
  EXPECT_FALSE(packet.encodedBuffer());
  EXPECT_TRUE(logged(LogLevel::error, "used(33) != len(29)"));
  EXPECT_NE(printed(packet).find("  PL=33"), std::string::npos);

  // An output buffer too small for the header or a payload.
  Packet small(PacketType::STATS, 1, 2, 0, 0);
  // This packet needs 21 bytes. A room of 18 takes the header but not the 5-byte payload, and 10
  // is too little even for the header, so each buffer reaches a different error message.
  ASSERT_TRUE(small.addPayload(std::make_shared<PayloadStats>(4)));
  Bytes room(18);
  OBuffer out(room.data(), room.size());
  EXPECT_FALSE(small.encode(out));
  EXPECT_EQ(out.used(), 0u);
  EXPECT_TRUE(logged(LogLevel::error, "cannot encode paylaods"));
  OBuffer tiny(room.data(), 10);
  EXPECT_FALSE(small.encode(tiny));
  EXPECT_TRUE(logged(LogLevel::error, "cannot encode header"));
}

TEST_F(PacketTest, IntegrityBytesMustFitTheOutputBuffer) {
  auto context = makeCryptoContext();
  ASSERT_TRUE(context->setDataMode(CryptoContext::CRYPT_W_NULL_DATA));
  Packet packet(2, PacketType::CP_REQ_SP, 3u);
  ASSERT_TRUE(packet.addPayload(nonce(1, 4)));
  ASSERT_TRUE(packet.addPayload(std::make_shared<PayloadVerify>(8)));
  packet.setCryptoContext(context);
  // Room for everything written, but not for the reserved VERIFY body at the end.
  Bytes room(packet.length() - 8, 0xEE);
  // The packet is 24 + 8 + 12 = 44 bytes and the buffer offers 36, enough up to the VERIFY header.
  // The 16 bytes of 0xCC behind it are guards that show a write past the end.
  room.resize(packet.length() + 8, 0xCC);
  OBuffer out(room.data(), packet.length() - 8);
  EXPECT_FALSE(packet.encode(out));
  EXPECT_EQ(out.used(), 0u);
  EXPECT_EQ(Bytes(room.begin() + packet.length() - 8, room.end()), Bytes(16, 0xCC));

  OBuffer fits(room.data(), packet.length());
  ASSERT_TRUE(packet.encode(fits));
  // The byte sum of the packet sits in its last two bytes.
  std::uint32_t sum = 0;
  // The sum covers everything before the last two bytes, so the first six bytes of the VERIFY body
  // count too. It is stored high byte first and cut to 16 bits.
  for (std::size_t i = 0; i + 2 < packet.length(); ++i) sum += room[i];
  EXPECT_EQ(room[packet.length() - 2], (sum >> 8) & 0xFF);
  EXPECT_EQ(room[packet.length() - 1], sum & 0xFF);
}

TEST_F(PacketTest, ReadPayloadsDropsWhatFollowsVerify) {
  Packet sender(PacketType::STATS, 1, 2, 0, 0);
  ASSERT_TRUE(sender.addPayload(std::make_shared<PayloadStats>(4)));
  ASSERT_TRUE(sender.addPayload(std::make_shared<PayloadVerify>(4)));
  Bytes bytes = bytesOf(sender);
  // Two more payloads after the VERIFY payload, and the length field fixed up.
  bytes = test::concat(bytes, test::payloadBytes(PayloadType::NONCE, 0, {1, 2}));
  bytes = test::concat(bytes, test::payloadBytes(PayloadType::STATS, 0, {5}));
  // Without this the constructor would refuse the datagram for its size before a payload was read.
  // The total is 29 + 6 + 5 = 40, which fits the low byte.
  bytes[14] = 0;
  bytes[15] = static_cast<std::uint8_t>(bytes.size());

  Packet received(bytes.data(), bytes.size(), Endpoint());
  ASSERT_EQ(received.state(), Packet::DECODED);
  ASSERT_TRUE(received.readPayloads(nullptr));
  ASSERT_EQ(received.payloads().size(), 2u);
  EXPECT_EQ(received.payloads()[0]->type(), PayloadType::STATS);
  EXPECT_EQ(received.payloads()[1]->type(), PayloadType::VERIFY);
  EXPECT_TRUE(received.isValid());
}

TEST_F(PacketTest, InvalidPayloadMakesThePacketInvalid) {
  Bytes bytes = hex("00000001 00000002 1F 02 00 00 0000 0000");
  bytes = test::concat(bytes, test::payloadBytes(PayloadType::STATS, 0, {5}));
  // Type 0x63, printed as 99 in the log, is unknown. readPayloads() still returns true for it, so
  // a caller has to ask isValid() separately.
  bytes = test::concat(bytes, test::payloadBytes(0x63, 0x00, {1}));
  bytes[15] = static_cast<std::uint8_t>(bytes.size());
  Packet received(bytes.data(), bytes.size(), Endpoint());
  ASSERT_TRUE(received.readPayloads(nullptr));
  EXPECT_FALSE(received.isValid());
  EXPECT_TRUE(logged(LogLevel::warn, "Payload invalid, type: '99'"));

  // The last payload is 5 bytes long, which puts its flags byte 4 from the end. Bit 0x80 there
  // lets an unknown type pass without spoiling the packet.
  bytes[bytes.size() - 4] = 0x80;  // the unknown payload is optional now
  Packet optional(bytes.data(), bytes.size(), Endpoint());
  ASSERT_TRUE(optional.readPayloads(nullptr));
  EXPECT_TRUE(optional.isValid());
}

TEST_F(PacketTest, FindPayloadLooksInsideCrypto) {
  auto context = makeCryptoContext();
  auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context);
  auto a = nonce(0xA);
  auto b = nonce(0xB);
  auto c = nonce(0xC);
  auto notify = std::make_shared<PayloadNotify>(NotifyCode::ATTACH_OK, 0, nullptr);
  // The index of findPayload() runs over both levels in packet order: a is 0, b inside the CRYPTO
  // payload is 1 and c is 2. Index 3 finds nothing.
  ASSERT_TRUE(crypto->addEmbedded(b));
  ASSERT_TRUE(crypto->addEmbedded(notify));
  Packet packet(2, PacketType::CP_REQ_SP, 3u);
  ASSERT_TRUE(packet.addPayload(a));
  ASSERT_TRUE(packet.addPayload(crypto));
  ASSERT_TRUE(packet.addPayload(c));

  auto data = [](const std::shared_ptr<Payload>& payload) {
    std::size_t size = 0;
    const std::uint8_t* bytes = nullptr;
    EXPECT_TRUE(payload->nonce(size, bytes));
    return Bytes(bytes, bytes + size);
  };
  auto check = [&](Packet& p, bool sameObjects) {
    std::shared_ptr<Payload> enclosing;
    std::shared_ptr<Payload> found = p.findPayload(PayloadType::NONCE, 0, enclosing);
    ASSERT_TRUE(found);
    EXPECT_FALSE(enclosing);
    EXPECT_EQ(data(found), data(a));
    found = p.findPayload(PayloadType::NONCE, 1, enclosing);
    ASSERT_TRUE(found);
    ASSERT_TRUE(enclosing);
    EXPECT_EQ(enclosing->type(), PayloadType::CRYPTO);
    EXPECT_EQ(data(found), data(b));
    // A received packet holds payloads decoded from bytes, so only the contents can match there;
    // the sender's packet must return the very object that was added.
    if (sameObjects) {
      EXPECT_EQ(found, b);
    }
    found = p.findPayload(PayloadType::NONCE, 2, enclosing);
    ASSERT_TRUE(found);
    // The same variable held the CRYPTO payload after the previous search, so a top-level hit has
    // to clear it.
    EXPECT_FALSE(enclosing);
    EXPECT_EQ(data(found), data(c));
    EXPECT_FALSE(p.findPayload(PayloadType::NONCE, 3, enclosing));
    found = p.findPayload(PayloadType::NOTIFY, 0, enclosing);
    ASSERT_TRUE(found);
    EXPECT_TRUE(enclosing);
    found = p.findPayload(PayloadType::CRYPTO, 0, enclosing);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type(), PayloadType::CRYPTO);
    EXPECT_FALSE(enclosing);
  };
  check(packet, true);

  const Bytes bytes = bytesOf(packet);
  ASSERT_FALSE(bytes.empty());
  Packet received(bytes.data(), bytes.size(), Endpoint());
  // A different context, with no keys derived, can read the packet because the CRYPTO payload uses
  // the null code.
  ASSERT_TRUE(received.readPayloads(makeCryptoContext()));
  ASSERT_TRUE(received.isValid());
  check(received, false);
}

// ---- integrity: a DATA packet from either side of a connection

class PacketIntegrityTest : public PacketTest {
 protected:
  // Both sides derive from the same name and key but with opposite first arguments, 1 and 0, which
  // makes each able to open the other's packets and not its own. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    PacketTest::SetUp();
    const Bytes key = test::counting(16, 0x30);
    ASSERT_TRUE(client->deriveDataKeys(1, "device-7", key.data()));
    ASSERT_TRUE(device->deriveDataKeys(0, "device-7", key.data()));
  }

  Bytes seal(const std::shared_ptr<CryptoContext>& from, const Bytes& data, std::uint16_t seq) {
    Packet packet(2, PacketType::DATA, seq, Nsi{17, 18, 0}, 0);
    auto payload = std::make_shared<PayloadCrypto>(from->dataCode(), from,
                                                   std::make_shared<const Bytes>(data));
    EXPECT_EQ(payload->state(), Payload::ENCODABLE);
    EXPECT_TRUE(packet.addPayload(payload));
    // The context must be in place before bytesOf() encodes, since the integrity bytes are made
    // during encoding. The checks above use EXPECT because ASSERT needs a function returning void.
    packet.setCryptoContext(from);
    return bytesOf(packet);
  }

  // Integrity, payloads, validity and the data, as the data-phase receiver checks them.
  std::optional<Bytes> open(const std::shared_ptr<CryptoContext>& to, const Bytes& bytes) {
    Packet packet(bytes.data(), bytes.size(), Endpoint());
    // Integrity comes first, so that payloads of an altered packet are never parsed or decrypted.
    // Each failure gives nullopt, which stays distinct from an empty but valid body, as sent for n
    // = 0.
    if (packet.state() != Packet::DECODED || !packet.checkIntegrity(to)) return std::nullopt;
    if (!packet.readPayloads(to) || !packet.isValid()) return std::nullopt;
    std::shared_ptr<Payload> enclosing;
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(
        packet.findPayload(PayloadType::CRYPTO, 0, enclosing));
    if (!crypto || !crypto->decryptedData()) return std::nullopt;
    return *crypto->decryptedData();
  }

  std::shared_ptr<CryptoContext> client = makeCryptoContext();
  std::shared_ptr<CryptoContext> device = makeCryptoContext();
};

TEST_F(PacketIntegrityTest, BothDirectionsReadEachOthersPackets) {
  // The sizes sit around the 16-byte cipher block: empty, one short of a block, exactly one and
  // just above.
  for (std::size_t n : {0, 1, 15, 16, 20, 1000}) {
    SCOPED_TRACE(n);
    const Bytes data = test::counting(n, 3);
    const Bytes up = seal(client, data, 1);
    ASSERT_EQ(up.size(), 16 + 6 + CryptoContext::encryptedSize(8970, n));
    EXPECT_EQ(open(device, up), data);
    EXPECT_FALSE(open(client, up));  // not its own packets
    const Bytes down = seal(device, data, 2);
    EXPECT_EQ(open(client, down), data);
    EXPECT_FALSE(open(device, down));
  }
}

TEST_F(PacketIntegrityTest, EverySingleByteFlipIsRefused) {
  const Bytes bytes = seal(client, test::counting(20), 5);
  // The payload's 70 bytes are 4 for its header, 2 for the code, 16 for the IV, 32 for 20 data
  // bytes padded to two blocks, and 16 for integrity.
  ASSERT_EQ(bytes.size(), 16u + 70);
  ASSERT_TRUE(open(device, bytes));
  Packet intact(bytes.data(), bytes.size(), Endpoint());
  ASSERT_TRUE(intact.checkIntegrity(device));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes changed = bytes;
    // One bit changes per round, in the header, the body and the integrity bytes alike. A flip in
    // the length field already spoils decoding, and checkIntegrity() must answer false for that
    // state too.
    changed[i] ^= 0x04;
    Packet packet(changed.data(), changed.size(), Endpoint());
    EXPECT_FALSE(packet.checkIntegrity(device)) << i;
  }
  EXPECT_FALSE(intact.checkIntegrity(nullptr));
}

TEST_F(PacketIntegrityTest, NullDataCodeCarriesAByteSum) {
  auto plain = makeCryptoContext();
  ASSERT_TRUE(plain->setDataMode(CryptoContext::CRYPT_W_NULL_DATA));
  const Bytes data = hex("0102030405");
  const Bytes bytes = seal(plain, data, 9);
  // Header, CRYPTO header, code 000A, the data, one padding byte, the 16-bit sum.
  Bytes expected = hex("00000011 00000012 16 02 00 00 0009 001E 36 00 000E 000A 0102030405 01");
  std::uint32_t sum = 0;
  // The sum runs over the header as well as the payload. Here it comes to 192, so the packet ends
  // in 00 C0.
  for (std::uint8_t b : expected) sum += b;
  expected.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
  expected.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  EXPECT_EQ(bytes, expected);
  // With the null data code the same context opens its own packet, unlike the keyed contexts
  // above, as no direction enters the sum.
  EXPECT_EQ(open(plain, bytes), data);
  Bytes changed = bytes;
  // Offset 20 is the high byte of the code; raising it from 0 to 1 makes the sum 193 and no longer
  // 192.
  changed[20] ^= 1;
  EXPECT_FALSE(open(plain, changed));
}

// ---- printing

TEST_F(PacketTest, SummaryLine) {
  Packet packet(2, PacketType::CP_REQ_SP, 7, Nsi{1, 2, 0}, 0);
  ASSERT_TRUE(packet.addPayload(nonce(1, 152)));
  EXPECT_EQ(printed(PacketSummary{packet, false}), "(1.2.0) CP_REQ_SP Request[v2,#7], 180 bytes");
  EXPECT_EQ(printed(PacketSummary{packet, true}), "CP_REQ_SP Request, 180 bytes");
  // Only the low three bits are taken, 0xFD & 7 = 5, and they appear in the summary only when they
  // are not zero.
  packet.setRBits(0xFD);
  EXPECT_EQ(packet.header().rBits, 5);
  EXPECT_EQ(printed(PacketSummary{packet, false}), "(1.2.0) CP_REQ_SP Request[v2,#7,5], 180 bytes");

  const Bytes bytes = hex("00000001 00000002 16 02 F0 01 0007 0010");
  Packet response(bytes.data(), bytes.size(), Endpoint());
  // The upper bits that arrived are kept: 0xF0 with a new 3 becomes 0xF3.
  response.setRBits(3);
  EXPECT_EQ(response.header().rBits, 0xF3);
  EXPECT_TRUE(response.isResponse());
  EXPECT_FALSE(response.isFlagE());
  response.setFlagE();
  EXPECT_TRUE(response.isFlagE());
}

TEST_F(PacketTest, PrintDetailFollowsTheProtocolLevels) {
  Packet packet(PacketType::STATS, 1, 2, 0, 0);
  ASSERT_TRUE(packet.addPayload(std::make_shared<PayloadStats>(5)));
  // L is the whole packet, 16 + 5 = 21, and l the header alone.
  EXPECT_EQ(printed(packet),
            "==== Packet  : STATS Request L=21 (1.2.0) l=16 v=2 s=0 f= S=ENCODABLE");

  logEnable("PROTOCOL.verb1", __FILE__, __LINE__);
  EXPECT_EQ(printed(packet),
            "==== Packet  : STATS Request L=21 (1.2.0) l=16 v=2 s=0 f= S=ENCODABLE\n"
            "---- Payload : STATS l=5 f=- s=ENCODABLE\n");

  logEnable("PROTOCOL.verb2", __FILE__, __LINE__);
  // The hex dump needs encoded bytes, so the packet is encoded before it is printed at this level.
  ASSERT_TRUE(packet.encode());
  const std::string text = printed(packet);
  EXPECT_NE(text.find("S=ENCODED\n"), std::string::npos);
  EXPECT_NE(text.find("-------- Encoded: --------\n0000"), std::string::npos);
  EXPECT_EQ(printed(std::shared_ptr<Packet>()), "(null packet)");

  // A received packet whose payloads are not read yet shows no payload length.
  std::shared_ptr<OBufferOwner> buffer = packet.encodedBuffer();
  Packet received(buffer->begin(), buffer->size(), Endpoint());
  // A minus sign switches a level off again, which brings back the one-line form.
  logEnable("PROTOCOL.-verb2", __FILE__, __LINE__);
  logEnable("PROTOCOL.-verb1", __FILE__, __LINE__);
  EXPECT_EQ(printed(received),
            "==== Packet  : STATS Request L=21 (1.2.0) l=16 v=2 s=0 f= S=DECODED");
}

}  // namespace
}  // namespace tarvo
