/*
 * Exercises the packet protection from both ends of a connection. A client object (direction 1)
 * and a peer object (direction 0) are built from the same 96 bytes of material, and what one seals
 * the other must verify and open. A sealed packet is an 8-byte header, a 16-byte IV, AES-CBC
 * cipher text and a 16-byte MAC over everything before it. One test repeats the work with plain
 * OpenSSL and Prf calls to fix the layout; others change, cut or extend the bytes and expect a
 * refusal. The in-place forms are held to the same format as the allocating ones.
 */
#include "crypto/sharedkeycrypto.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/prf.h"
#include "crypto_test_util.h"

namespace tarvo {
namespace {

using test::CryptoLogTest;

// Fixed bytes make failures repeatable. The factor 7 is odd, so the first 256 values are all
// different and a key cut from the wrong offset would not match by accident.
std::vector<std::uint8_t> material(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

std::vector<std::uint8_t> plainText(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i ^ 0x5C);
  return out;
}

// A packet as the data phase sends it: a header, the encrypted payload, 16 integrity bytes.
std::vector<std::uint8_t> sealPacket(SharedKeyCrypto& crypto,
                                     const std::vector<std::uint8_t>& plain) {
  // Checked with EXPECT and an early return, because ASSERT works only in functions that return
  // void.
  SharedBytes payload = crypto.encrypt(plain.data(), plain.size());
  EXPECT_TRUE(payload);
  if (!payload) return {};
  std::vector<std::uint8_t> packet = {0x02, 0x16, 0x00, 0x00, 0xCA, 0xFE, 0xBA, 0xBE};
  packet.insert(packet.end(), payload->begin(), payload->end());
  // Makes room for the MAC first: addMac() takes the length of the whole packet and writes into
  // its last 16 bytes.
  packet.resize(packet.size() + crypto.macLength());
  EXPECT_TRUE(crypto.addMac(packet.data(), packet.size()));
  return packet;
}

class SharedKeyCryptoTest : public CryptoLogTest {
 protected:
  void SetUp() override {
    CryptoLogTest::SetUp();
    // The direction picks which part of the material is used for sending and which for receiving,
    // so the two ends need opposite values.
    client = makeSharedKeyCryptoAES(keys, 1);
    peer = makeSharedKeyCryptoAES(keys, 0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer);
  }

  // Initialised when the fixture is constructed, so the bytes are there before SetUp() builds both
  // objects from them.
  std::vector<std::uint8_t> keys = material(96);
  std::shared_ptr<SharedKeyCrypto> client;
  std::shared_ptr<SharedKeyCrypto> peer;
};

TEST_F(SharedKeyCryptoTest, MessageSizeIsIvPlusPaddedCipherText) {
  // Pairs of plain size and message size. Padding always adds 1 to 16 bytes: 15 becomes one block,
  // and with the IV 32 bytes; 16 gains a whole block of padding, giving 16 + 32 = 48.
  const std::size_t cases[][2] = {{0, 32},  {1, 32},  {15, 32},   {16, 48},
                                  {17, 48}, {64, 96}, {512, 544}, {1400, 1424}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const std::vector<std::uint8_t> plain = plainText(c[0]);
    SharedBytes message = client->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->size(), c[1]);
    // The same rule as a formula: round down to whole blocks, then add the padding block and the
    // IV. For 1400 this is 1392 + 32 = 1424.
    EXPECT_EQ(message->size(), (c[0] & ~std::size_t{15}) + 32);
  }
  EXPECT_EQ(client->macLength(), 16u);
}

TEST_F(SharedKeyCryptoTest, OppositeDirectionsTalkToEachOther) {
  for (std::size_t size : {0, 1, 15, 16, 64, 512, 1400}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> plain = plainText(size);
    for (auto [from, to] : {std::pair{client, peer}, std::pair{peer, client}}) {
      std::vector<std::uint8_t> packet = sealPacket(*from, plain);
      ASSERT_TRUE(to->verifyMac(packet.data(), packet.size()));
      // Skips the 8 header bytes and leaves out the 16 MAC bytes; decrypt() expects the IV first,
      // directly followed by the cipher text.
      SharedBytes opened = to->decrypt(packet.data() + 8, packet.size() - 8 - 16);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, plain);
    }
  }
}

// The layout is what the peer computes independently: the client (direction 1) encrypts
// with bytes 0-15 and signs with bytes 32-63 of the material.
TEST_F(SharedKeyCryptoTest, ClientKeysComeFromTheDocumentedMaterialBytes) {
  const std::vector<std::uint8_t> plain = plainText(40);
  const std::vector<std::uint8_t> packet = sealPacket(*client, plain);
  const std::uint8_t* message = packet.data() + 8;
  const int messageLength = static_cast<int>(packet.size() - 8 - 16);

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The IV is read from the first 16 bytes of the message, and AES-128 takes the first 16 bytes of
  // the material as its key.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keys.data(), message), 1);
  // The message is 64 bytes: 16 of IV and 48 of cipher text. OpenSSL may write up to one block
  // more than its input, and 48 + 16 just fits.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(messageLength));
  int n = 0;
  int tail = 0;
  // The last block is held back until the final call, since it carries the padding. For 40 plain
  // bytes this step gives 32 and the final one 8.
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &n, message + 16, messageLength - 16), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<std::size_t>(n + tail));
  EXPECT_EQ(out, plain);

  const std::vector<std::uint8_t> macKey(keys.begin() + 32, keys.begin() + 64);
  // The header is signed too, although it is sent in the clear.
  const std::vector<std::uint8_t> signedPart(packet.begin(), packet.end() - 16);
  const std::vector<std::uint8_t> mac = Prf(Prf::kHmacSha256).hmac(macKey, signedPart);
  // Only the first 16 of the 32 HMAC-SHA256 bytes travel in the packet.
  EXPECT_TRUE(std::equal(packet.end() - 16, packet.end(), mac.begin()));
}

// Two objects with direction 1 send with the same keys but expect to receive with the other set,
// so neither can read the other.
TEST_F(SharedKeyCryptoTest, SameDirectionDoesNotInteroperate) {
  std::shared_ptr<SharedKeyCrypto> twin = makeSharedKeyCryptoAES(keys, 1);
  ASSERT_TRUE(twin);
  const std::vector<std::uint8_t> plain = plainText(100);
  std::vector<std::uint8_t> packet = sealPacket(*client, plain);
  EXPECT_FALSE(twin->verifyMac(packet.data(), packet.size()));
  SharedBytes opened = twin->decrypt(packet.data() + 8, packet.size() - 24);
  // Wrong keys usually give bad padding, but random bytes can end in valid padding by chance. The
  // test therefore accepts garbage and rules out only the original text.
  EXPECT_TRUE(!opened || *opened != plain);
}

TEST_F(SharedKeyCryptoTest, EveryEncryptionTakesAFreshIv) {
  const std::vector<std::uint8_t> plain = plainText(48);
  std::set<std::vector<std::uint8_t>> ivs;
  std::set<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < 200; ++i) {
    SharedBytes message = client->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(message);
    // The first 16 bytes of a message are its IV. One plain text is used throughout, so only the
    // IV can make the messages differ.
    ivs.emplace(message->begin(), message->begin() + 16);
    messages.insert(*message);
  }
  EXPECT_EQ(ivs.size(), 200u);
  EXPECT_EQ(messages.size(), 200u);
}

TEST_F(SharedKeyCryptoTest, EveryChangedByteFailsTheIntegrityCheck) {
  for (std::size_t size : {0, 64, 1400}) {
    SCOPED_TRACE(size);
    // Even the empty payload gives 56 bytes to try: 8 of header, 32 of message and 16 of MAC.
    const std::vector<std::uint8_t> packet = sealPacket(*client, plainText(size));
    ASSERT_TRUE(peer->verifyMac(packet.data(), packet.size()));
    for (std::size_t i = 0; i < packet.size(); ++i) {
      // The lowest and the highest bit, so a comparison that ignores either end of a byte would be
      // noticed.
      for (std::uint8_t flip : {0x01, 0x80}) {
        std::vector<std::uint8_t> changed = packet;
        changed[i] ^= flip;
        // ASSERT stops at the first accepted change instead of printing thousands of failures for
        // the long packet.
        ASSERT_FALSE(peer->verifyMac(changed.data(), changed.size())) << "byte " << i;
      }
    }
    // Cut short or grown by a byte.
    EXPECT_FALSE(peer->verifyMac(packet.data(), packet.size() - 1));
    std::vector<std::uint8_t> longer = packet;
    longer.push_back(0);
    EXPECT_FALSE(peer->verifyMac(longer.data(), longer.size()));
  }
}

TEST_F(SharedKeyCryptoTest, ShortMessagesAndPacketsAreRefused) {
  // An all-zero message of exactly IV size. Its first 15 bytes serve for the length check below,
  // the whole of it for the padding check.
  const std::vector<std::uint8_t> bytes(16, 0);
  std::vector<std::uint8_t> packet(15, 0);
  capture->clear();
  EXPECT_FALSE(peer->decrypt(bytes.data(), 15));
  EXPECT_FALSE(client->addMac(packet.data(), packet.size()));
  EXPECT_FALSE(peer->verifyMac(packet.data(), packet.size()));
  // Lengths below 16 are turned down before OpenSSL is called and without a log line, unlike the
  // padding failure below.
  EXPECT_TRUE(capture->messages().empty());

  // An IV without cipher text fails when the padding is checked.
  EXPECT_FALSE(peer->decrypt(bytes.data(), bytes.size()));
  EXPECT_TRUE(logged(LogLevel::error, "EVP_DecryptFinal_ex"));

  // A MAC over an empty packet body: exactly 16 bytes.
  std::vector<std::uint8_t> onlyMac(16, 0);
  // The smallest length that is accepted: the signed part is empty and the MAC fills the whole
  // buffer.
  ASSERT_TRUE(client->addMac(onlyMac.data(), onlyMac.size()));
  EXPECT_TRUE(peer->verifyMac(onlyMac.data(), onlyMac.size()));
}

TEST_F(SharedKeyCryptoTest, BrokenCipherTextIsRefused) {
  // 32 bytes are already whole blocks, so the last cipher block holds nothing but padding.
  const std::vector<std::uint8_t> plain = plainText(32);
  SharedBytes message = client->encrypt(plain.data(), plain.size());
  ASSERT_TRUE(message);
  // Not a whole number of blocks.
  EXPECT_FALSE(peer->decrypt(message->data(), message->size() - 1));
  // The padding block changed: almost always bad padding, never the original text.
  std::vector<std::uint8_t> changed = *message;
  changed.back() ^= 0xFF;
  SharedBytes opened = peer->decrypt(changed.data(), changed.size());
  EXPECT_TRUE(!opened || *opened != plain);
  // The object recovers after a failure.
  opened = peer->decrypt(message->data(), message->size());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST_F(SharedKeyCryptoTest, KeyMaterialAndDirectionAreChecked) {
  capture->clear();
  // One byte short of the required 96. The factory answers bad input with an empty pointer and
  // logs nothing.
  EXPECT_FALSE(makeSharedKeyCryptoAES(material(95), 1));
  EXPECT_FALSE(makeSharedKeyCryptoAES(material(0), 0));
  EXPECT_FALSE(makeSharedKeyCryptoAES(material(96), 2));
  EXPECT_FALSE(makeSharedKeyCryptoAES(material(96), -1));
  EXPECT_TRUE(capture->messages().empty());

  // Only the first 96 of 128 bytes count.
  std::vector<std::uint8_t> longer = keys;
  // Appends 32 bytes of 0xEE. If they took part in the keys, the peer built from the plain 96
  // bytes could not verify the packet.
  longer.resize(128, 0xEE);
  std::shared_ptr<SharedKeyCrypto> fromLonger = makeSharedKeyCryptoAES(longer, 1);
  ASSERT_TRUE(fromLonger);
  const std::vector<std::uint8_t> plain = plainText(70);
  std::vector<std::uint8_t> packet = sealPacket(*fromLonger, plain);
  EXPECT_TRUE(peer->verifyMac(packet.data(), packet.size()));
  SharedBytes opened = peer->decrypt(packet.data() + 8, packet.size() - 24);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

// Sealing into a caller's buffer and opening in place speak the same bytes as the allocating
// forms, refuse a buffer that is too small, and leave a refused message's room alone.
TEST_F(SharedKeyCryptoTest, InPlaceFormsInteroperateWithTheAllocatingOnes) {
  for (std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{1000}}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> plain = plainText(n);
    const std::size_t sealedSize = SharedKeyCryptoAES::sealedSize(n);
    ASSERT_EQ(sealedSize, (n & ~std::size_t{15}) + 32);

    // Three spare bytes with a known value show whether the call writes past the message.
    std::vector<std::uint8_t> room(sealedSize + 3, 0xEE);
    // One byte too little must be refused with 0 before the real call. A successful call returns
    // the number of bytes written, which is at least 32 and so cannot be confused with a refusal.
    EXPECT_EQ(client->encryptInto(plain.data(), n, room.data(), sealedSize - 1), 0u);
    ASSERT_EQ(client->encryptInto(plain.data(), n, room.data(), room.size()), sealedSize);
    EXPECT_EQ(room[sealedSize], 0xEE) << "nothing written past the message";

    // Sealed in place, opened by the allocating form.
    SharedBytes opened = peer->decrypt(room.data(), sealedSize);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    // Sealed by the allocating form, opened in place.
    SharedBytes message = client->encrypt(plain.data(), n);
    ASSERT_TRUE(message);
    // No tested size is 99, so the check below proves that the call has set the length.
    std::size_t plainLength = 99;
    ASSERT_TRUE(peer->decryptInPlace(message->data(), message->size(), plainLength));
    ASSERT_EQ(plainLength, n);
    // Opening in place does not move the text to the front: it stays behind the 16 IV bytes and
    // the buffer keeps its size. A caller has to add that offset and use plainLength.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), message->begin() + 16));
  }
  // Cipher text that is not whole blocks, or shorter than an IV, is refused in place too.
  const std::vector<std::uint8_t> plain = plainText(40);
  SharedBytes message = client->encrypt(plain.data(), plain.size());
  ASSERT_TRUE(message);
  std::size_t plainLength = 0;
  EXPECT_FALSE(peer->decryptInPlace(message->data(), message->size() - 1, plainLength));
  EXPECT_FALSE(peer->decryptInPlace(message->data(), 15, plainLength));
  // The room is 64 bytes and five plain bytes need 32, so it is the null source with a length
  // above 0 that is refused here.
  EXPECT_EQ(client->encryptInto(nullptr, 5, message->data(), message->size()), 0u);
}

}  // namespace
}  // namespace tarvo
