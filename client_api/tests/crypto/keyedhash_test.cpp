/*
 * Checks the keyed digests that protect packets: a 32-bit sum, SHA-1 over key and input, and two
 * HMACs, the last three cut to their first 12 or 16 bytes. A KeyedHash is built from a name for
 * the log, a code and a run of key material, then takes input through update, is closed by final,
 * and after that gives its digest or verifies a received one. Expected values come from published
 * vectors or are worked out by hand, and misuse is expected to end the process.
 */
#include "crypto/keyedhash.h"

#include <gtest/gtest.h>

#include "crypto/secretkey.h"
#include "crypto_test_util.h"

namespace tarvo {
namespace {

using test::bytesOf;
using test::CryptoLogTest;
using test::fromHex;
using test::repeated;
using test::toHex;

class KeyedHashTest : public CryptoLogTest {
 protected:
  // size() is the shortened length, so the hex text holds the kept bytes and not the full hash.
  // Call it after final().
  static std::string digestHex(KeyedHash& hash) { return toHex(hash->digest(), hash->size()); }
  static void feed(KeyedHash& hash, const std::vector<std::uint8_t>& bytes) {
    hash->update(bytes.data(), bytes.size());
  }
};

TEST_F(KeyedHashTest, SumIsKeyedWithTheKeyBytesAndWrittenBigEndian) {
  const std::vector<std::uint8_t> key = {0x01, 0x02};
  KeyedHash hash("CPcp", KeyedHash::kSum, key, 0, 0);
  // The key bytes start the sum: 1 + 2 + 255 = 258, or 0x00000102, stored with the highest byte
  // first.
  feed(hash, {0xFF});
  hash->final();
  EXPECT_EQ(digestHex(hash), "00000102");

  // The sum wraps at 32 bits: 0xFF * 16843009 is 2^32 - 1.
  KeyedHash wrap("w", KeyedHash::kSum, key, 0, 0);
  // One byte more than reaches 2^32 - 1: adding that byte's 255 and the key's 3 gives 2^32 + 257,
  // which wraps to 0x00000101. The expected value is computed in 64 bits so that the wrap is
  // applied by the mask alone.
  const std::vector<std::uint8_t> many = repeated(0xFF, 16843010);
  feed(wrap, many);
  wrap->final();
  const std::uint64_t expected = (0xFFull * many.size() + 3) & 0xFFFFFFFFull;
  char text[9];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(expected));
  EXPECT_EQ(digestHex(wrap), text);
  EXPECT_EQ(digestHex(wrap), "00000101");
}

// Each code keeps the first bytes of its digest: RFC 4231 / RFC 2202 vectors, and SHA-1 of
// key followed by input ("a" + "bc" hashes as "abc").
TEST_F(KeyedHashTest, DigestsAreTheTruncatedStandardHashes) {
  struct Case {
    int code;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string digest;
  };
  const Case cases[] = {
      {KeyedHash::kHmacSha256, repeated(0x0b, 20), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b"},
      {KeyedHash::kHmacSha256, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c7"},
      {KeyedHash::kHmacSha256, repeated(0x0c, 20), bytesOf("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {KeyedHash::kHmacSha1, repeated(0x0b, 20), bytesOf("Hi There"), "b617318655057264e28bc0b6"},
      {KeyedHash::kHmacSha1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5"},
      {KeyedHash::kSha1, bytesOf("a"), bytesOf("bc"), "a9993e364706816aba3e2571"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    KeyedHash hash("CPsp", c.code, c.key, 0, 0);
    ASSERT_EQ(hash->size(), KeyedHash::hashLength(c.code));
    // Fed in two parts: the digest covers all updates.
    const std::size_t half = c.data.size() / 2;
    hash->update(c.data.data(), half);
    hash->update(c.data.data() + half, c.data.size() - half);
    hash->final();
    EXPECT_EQ(digestHex(hash), c.digest);
    // A digest must pass its own verification, and verify must leave final's result usable.
    EXPECT_TRUE(hash->verify(hash->digest(), hash->size()));
  }
}

TEST_F(KeyedHashTest, FinalAddsTheTextWithoutItsTerminator) {
  for (int code :
       {KeyedHash::kSum, KeyedHash::kSha1, KeyedHash::kHmacSha1, KeyedHash::kHmacSha256}) {
    SCOPED_TRACE(code);
    const std::vector<std::uint8_t> key = repeated(0x0b, 20);
    KeyedHash withText("a", code, key, 0, 0);
    feed(withText, bytesOf("Hi "));
    // If the closing zero were hashed, the three real hashes would differ. The sum could not show
    // it, since adding zero changes nothing.
    withText->final("There");
    KeyedHash plain("b", code, key, 0, 0);
    feed(plain, bytesOf("Hi There"));
    plain->final();
    EXPECT_EQ(digestHex(withText), digestHex(plain));
  }
}

TEST_F(KeyedHashTest, KeyIsTheRequestedRunOfKeyMaterial) {
  const std::vector<std::uint8_t> rfcKey = repeated(0x0b, 20);
  // Foreign bytes surround the 20 key bytes, so an offset or length that is wrong by one changes
  // the digest. The copy without the trailing 0x55 is taken first, because length 0 runs to the
  // end: 23 - 3 = 20.
  std::vector<std::uint8_t> material = {0x99, 0x98, 0x97};
  material.insert(material.end(), rfcKey.begin(), rfcKey.end());
  const std::vector<std::uint8_t> tailOnly = material;
  material.push_back(0x55);

  struct Case {
    std::vector<std::uint8_t> material;
    std::size_t offset;
    std::size_t len;
  };
  const Case cases[] = {
      {material, 3, 20},  // a run in the middle
      {tailOnly, 3, 0},   // len 0: from the offset to the end
      {rfcKey, 0, 0},     // offset 0, len 0: everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    KeyedHash hash("k", KeyedHash::kHmacSha256, c.material, c.offset, c.len);
    feed(hash, bytesOf("Hi There"));
    hash->final();
    EXPECT_EQ(digestHex(hash), "b0344c61d8db38535ca8afceaf0bf12b");
  }
}

TEST_F(KeyedHashTest, KeyComesFromTheCompletedSecret) {
  SecretKey secret;
  ASSERT_TRUE(secret.generate(16));
  ASSERT_TRUE(secret.complete(72));
  // Bytes 40 to 59 of the 72 completed ones. A secret must be completed before a hash can draw its
  // key from it.
  KeyedHash fromSecret("s", KeyedHash::kHmacSha1, secret, 40, 20);
  KeyedHash fromBytes("b", KeyedHash::kHmacSha1, secret.keyMaterial(), 40, 20);
  feed(fromSecret, bytesOf("packet"));
  feed(fromBytes, bytesOf("packet"));
  fromSecret->final();
  fromBytes->final();
  EXPECT_EQ(digestHex(fromSecret), digestHex(fromBytes));
}

TEST_F(KeyedHashTest, VerifyWantsExactlyTheKeptBytes) {
  KeyedHash hash("CPcp", KeyedHash::kHmacSha1, repeated(0x0b, 20), 0, 0);
  feed(hash, bytesOf("Hi There"));
  hash->final();
  const std::vector<std::uint8_t> full = fromHex("b617318655057264e28bc0b6fb378c8ef146be00");

  // The full HMAC vector is 20 bytes long, of which the peer sends 12. Both a shorter and a longer
  // length must be refused before comparing, even where the leading bytes agree.
  EXPECT_TRUE(hash->verify(full.data(), 12));
  capture->clear();
  EXPECT_FALSE(hash->verify(full.data(), 11));
  EXPECT_TRUE(logged(LogLevel::trace, "CPcp: len != size()"));
  // The full 20-byte HMAC starts with the right 12 bytes, yet is not what the peer sends.
  EXPECT_FALSE(hash->verify(full.data(), 20));
  for (std::size_t i = 0; i < 12; ++i) {
    std::vector<std::uint8_t> changed(full.begin(), full.begin() + 12);
    changed[i] ^= 0x80;
    EXPECT_FALSE(hash->verify(changed.data(), changed.size())) << i;
  }
}

// Uses the bare numbers where other tests use the named constants, so a renumbered code is
// noticed.
TEST_F(KeyedHashTest, HashLengths) {
  EXPECT_EQ(KeyedHash::hashLength(3), 4u);
  EXPECT_EQ(KeyedHash::hashLength(259), 12u);
  EXPECT_EQ(KeyedHash::hashLength(515), 12u);
  EXPECT_EQ(KeyedHash::hashLength(771), 16u);
}

TEST_F(KeyedHashTest, ProgrammingErrorsEndTheProcess) {
  const std::vector<std::uint8_t> material(96, 1);
  // The statement runs in a child process whose stderr is matched against the pattern, so logging
  // is sent there first, inside the same expression. The pluses in the later patterns are escaped
  // because the text is a regular expression.
  EXPECT_EXIT((test::logToStderr(), KeyedHash::hashLength(4)), ::testing::ExitedWithCode(1),
              "Illegal hashing algorithm");
  EXPECT_EXIT((test::logToStderr(), KeyedHash("CPcp", 772, material, 0, 0)),
              ::testing::ExitedWithCode(1), "CPcp: Illegal hashing algorithm");
  EXPECT_EXIT((test::logToStderr(), KeyedHash("CPsp", 515, material, 90, 10)),
              ::testing::ExitedWithCode(1), "CPsp: Not Enough key material: 90\\+10>96");
  // Length 0 means "to the end", but the offset must still lie within the material: 97 is past the
  // 96 bytes, and without this check the remaining length would underflow.
  EXPECT_EXIT((test::logToStderr(), KeyedHash("CPsp", 515, material, 97, 0)),
              ::testing::ExitedWithCode(1), "CPsp: Not Enough key material: 97\\+0>96");
}

}  // namespace
}  // namespace tarvo
