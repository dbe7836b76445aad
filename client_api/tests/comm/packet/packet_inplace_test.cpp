// The receive path that takes the datagram: a DATA body decrypted in place, its plain bytes
// handed out as a view into the datagram, nothing handed out when integrity or decryption fail.
#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "packet_test_util.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::printed;

class PacketInPlaceTest : public test::PacketLogTest {
 protected:
  void SetUp() override {
    PacketLogTest::SetUp();
    const Bytes key = test::counting(16, 0x30);
    ASSERT_TRUE(client->deriveDataKeys(1, "device-7", key.data()));
    ASSERT_TRUE(device->deriveDataKeys(0, "device-7", key.data()));
  }

  Bytes seal(const Bytes& data, std::uint16_t tag = 0) {
    Packet packet(2, PacketType::DATA, 3, Nsi{17, 18, 0}, tag);
    EXPECT_TRUE(packet.addPayload(std::make_shared<PayloadCrypto>(
        client->dataCode(), client, std::make_shared<const Bytes>(data))));
    packet.setCryptoContext(client);
    std::shared_ptr<OBufferOwner> buffer = packet.encodedBuffer();
    if (!buffer) return {};
    return Bytes(buffer->begin(), buffer->begin() + buffer->size());
  }

  static std::shared_ptr<PayloadCrypto> cryptoOf(const Packet& packet) {
    std::shared_ptr<Payload> enclosing;
    return std::dynamic_pointer_cast<PayloadCrypto>(
        packet.findPayload(PayloadType::CRYPTO, 0, enclosing));
  }

  static Bytes plainOf(const PayloadCrypto& crypto) {
    return Bytes(crypto.plainData(), crypto.plainData() + crypto.plainSize());
  }

  std::shared_ptr<CryptoContext> client = makeCryptoContext();
  std::shared_ptr<CryptoContext> device = makeCryptoContext();
};

TEST_F(PacketInPlaceTest, PlainTextIsDecryptedInsideTheDatagram) {
  for (std::size_t n : {0, 1, 15, 16, 20, 1000}) {
    SCOPED_TRACE(n);
    const Bytes data = test::counting(n, 5);
    Bytes datagram = seal(data, 0x0102);
    ASSERT_FALSE(datagram.empty());
    const std::uint8_t* storage = datagram.data();
    const std::size_t size = datagram.size();

    Packet packet(std::move(datagram), Endpoint());
    ASSERT_TRUE(packet.openData(device));
    EXPECT_EQ(packet.tag(), 0x0102);
    auto crypto = cryptoOf(packet);
    ASSERT_TRUE(crypto && crypto->hasPlain());
    EXPECT_TRUE(crypto->decryptedInPlace());
    EXPECT_EQ(plainOf(*crypto), data);
    // The plain bytes lie in the datagram that was moved in, after the headers and the IV.
    EXPECT_EQ(crypto->plainData(), storage + 16 + 2 + 6 + 16);
    EXPECT_LE(crypto->plainData() + crypto->plainSize(), storage + size);
    // The older accessor still answers, with a copy.
    ASSERT_TRUE(crypto->decryptedData());
    EXPECT_EQ(*crypto->decryptedData(), data);
  }
}

TEST_F(PacketInPlaceTest, PlainViewKeepsTheDatagramAlive) {
  const Bytes data = test::counting(300, 9);
  std::shared_ptr<const std::uint8_t> plain;
  std::size_t size = 0;
  {
    Packet packet(seal(data), Endpoint());
    ASSERT_TRUE(packet.openData(device));
    auto crypto = cryptoOf(packet);
    ASSERT_TRUE(crypto);
    plain = crypto->plain();
    size = crypto->plainSize();
  }
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(Bytes(plain.get(), plain.get() + size), data);
}

TEST_F(PacketInPlaceTest, TamperedOrForeignPacketsAreRefusedBeforeDecryption) {
  const Bytes bytes = seal(test::counting(40), 7);
  struct Case {
    const char* name;
    std::size_t index;  // byte flipped; past the end: none
    bool ownKeys;       // the receiver's keys, or the sender's own
  };
  const std::size_t last = bytes.size() - 1;
  for (const Case& c :
       {Case{"header tag", 16, true}, Case{"crypto code", 22, true}, Case{"IV", 26, true},
        Case{"cipher text", 50, true}, Case{"integrity bytes", last, true},
        Case{"own packet", bytes.size(), false}}) {
    SCOPED_TRACE(c.name);
    Bytes changed = bytes;
    if (c.index < changed.size()) changed[c.index] ^= 0x10;
    Packet packet(std::move(changed), Endpoint());
    EXPECT_FALSE(packet.openData(c.ownKeys ? device : client));
    // Nothing was read, so no payload (and no plain text) is handed out.
    EXPECT_TRUE(packet.payloads().empty());
    EXPECT_FALSE(cryptoOf(packet));
  }
}

TEST_F(PacketInPlaceTest, ShortOrUndecryptableBodiesHandNothingOut) {
  // Packets whose lengths agree but whose CRYPTO body (code 8970) cannot hold integrity bytes,
  // an IV and a whole cipher block, read without the integrity check.
  for (std::size_t body : {0, 5, 16, 16 + 15, 16 + 16, 16 + 16 + 7}) {
    SCOPED_TRACE(body);
    const std::size_t payload = 6 + body;
    const std::size_t total = 16 + payload;
    Bytes datagram = hex("00000011 00000012 16 02 00 00 0009");
    datagram.push_back(static_cast<std::uint8_t>(total >> 8));
    datagram.push_back(static_cast<std::uint8_t>(total & 0xFF));
    datagram.push_back(0x36);
    datagram.push_back(0x00);
    datagram.push_back(static_cast<std::uint8_t>(payload >> 8));
    datagram.push_back(static_cast<std::uint8_t>(payload & 0xFF));
    datagram.push_back(0x23);
    datagram.push_back(0x0A);
    datagram.resize(total, 0xA5);

    Packet packet(std::move(datagram), Endpoint());
    ASSERT_EQ(packet.state(), Packet::DECODED);
    ASSERT_TRUE(packet.readPayloads(device));
    EXPECT_FALSE(packet.isValid());
    auto crypto = cryptoOf(packet);
    ASSERT_TRUE(crypto);
    EXPECT_FALSE(crypto->hasPlain());
    EXPECT_FALSE(crypto->decryptedData());
  }
  for (const Bytes& tooShort :
       {Bytes{}, hex("00000011 00000012 16 02"), hex("00000011 00000012 16 02 00 00 0009 0020")}) {
    Packet packet{Bytes(tooShort), Endpoint()};
    EXPECT_EQ(packet.state(), Packet::DECODE_ERROR);
    EXPECT_FALSE(packet.openData(device));
    EXPECT_TRUE(packet.payloads().empty());
  }
}

TEST_F(PacketInPlaceTest, DecryptedPacketNeitherReencodesNorDumpsItsPlainText) {
  const Bytes data(64, 0x77);
  Packet packet(seal(data), Endpoint());
  ASSERT_TRUE(packet.openData(device));
  // The integrity bytes no longer match what the datagram holds now.
  EXPECT_FALSE(packet.checkIntegrity(device));
  auto crypto = cryptoOf(packet);
  ASSERT_TRUE(crypto);
  Bytes room(2048);
  OBuffer out(room.data(), room.size());
  EXPECT_FALSE(crypto->encode(out));
  EXPECT_EQ(out.used(), 0u);

  logEnable("PROTOCOL.verb1", __FILE__, __LINE__);
  logEnable("PROTOCOL.verb2", __FILE__, __LINE__);
  logEnable("CRYPTO.user4", __FILE__, __LINE__);
  const std::string text = printed(packet);
  EXPECT_NE(text.find("decrypted in place, not shown"), std::string::npos);
  EXPECT_EQ(text.find("7777"), std::string::npos) << text;
}

TEST_F(PacketInPlaceTest, WithoutAContextTheBodyStaysEncryptedAndReencodes) {
  const Bytes bytes = seal(test::counting(33));
  Packet packet{Bytes(bytes), Endpoint()};
  ASSERT_TRUE(packet.readPayloads(nullptr));
  auto crypto = cryptoOf(packet);
  ASSERT_TRUE(crypto);
  EXPECT_EQ(crypto->state(), Payload::DECODE_ENCRYPTED);
  EXPECT_FALSE(crypto->decryptedInPlace());
  EXPECT_EQ(test::encoded(*crypto), Bytes(bytes.begin() + 16, bytes.end()));
  // Decrypted later, from its own copy: the datagram is untouched.
  ASSERT_TRUE(crypto->decrypt(device));
  EXPECT_EQ(plainOf(*crypto), test::counting(33));
  EXPECT_TRUE(packet.checkIntegrity(device));
}

}  // namespace
}  // namespace tarvo
