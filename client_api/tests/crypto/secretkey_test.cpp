/*
 * Follows a SecretKey through its order of calls: generate() sets the own secret, append()
 * collects the peer's bytes, complete() turns both into key material. Results are compared with
 * published vectors or with a direct Prf call, so the class is tied to the derivation that both
 * ends must share. Other tests cover calls made out of order or repeated. The last two tests
 * concern the RSA key helpers, including a size that cannot be made.
 */
#include "crypto/secretkey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "crypto/rsakey.h"
#include "crypto_test_util.h"

namespace tarvo {
namespace {

using test::CryptoLogTest;
using test::fromHex;
using test::toHex;

class SecretKeyTest : public CryptoLogTest {
 protected:
  // Copies the secret out, so that it can be compared by value and does not depend on what the key
  // does with its buffer later.
  static std::vector<std::uint8_t> secretOf(const SecretKey& key) {
    return std::vector<std::uint8_t>(key.secret(), key.secret() + key.secretSize());
  }
};

TEST_F(SecretKeyTest, GenerateTakesGivenBytesOrDrawsRandomOnes) {
  const std::uint8_t data1[] = {1, 2, 3};
  const std::uint8_t data2[] = {4, 5};
  struct Case {
    const char* name;
    std::size_t len1;
    const std::uint8_t* d1;
    std::size_t len2;
    const std::uint8_t* d2;
    std::size_t size;
    bool random;
  };
  // The length and the pointer of the first block decide together. A null data1 asks for len1
  // random bytes, where 0 and the oversized 200 both become 64. A data1 of length 0 also falls
  // back to 64 random bytes, and data2 is then ignored. With real data1 bytes a null data2 adds
  // nothing, even when its length is 2.
  const Case cases[] = {
      {"no arguments", 0, nullptr, 0, nullptr, 64, true},
      {"16 random", 16, nullptr, 0, nullptr, 16, true},
      {"64 random", 64, nullptr, 0, nullptr, 64, true},
      {"too many random", 200, nullptr, 0, nullptr, 64, true},
      {"data1 of length 0", 0, data1, 2, data2, 64, true},
      {"data1 and data2", 3, data1, 2, data2, 5, false},
      {"data1 only", 3, data1, 0, data2, 3, false},
      {"data2 absent", 3, data1, 2, nullptr, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretKey key;
    EXPECT_EQ(key.secretSize(), 0u);
    ASSERT_TRUE(key.generate(c.len1, c.d1, c.len2, c.d2));
    ASSERT_EQ(key.secretSize(), c.size);
    if (c.random) {
      SecretKey other;
      // The same arguments must give another secret; this is what separates drawn bytes from
      // copied ones.
      ASSERT_TRUE(other.generate(c.len1, c.d1, c.len2, c.d2));
      EXPECT_NE(secretOf(key), secretOf(other));
    } else {
      const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5};
      // Given bytes are joined in order, so the expectation is a prefix of 1 to 5: all five for
      // data1 and data2, the first three for data1 alone.
      EXPECT_EQ(secretOf(key),
                std::vector<std::uint8_t>(expected.begin(), expected.begin() + c.size));
    }
  }
}

// The material is HKDF-Expand with the own secret as key and the appended bytes as info:
// RFC 5869 test case 4 (SHA-1, the default PRF type) split into secret and peer bytes.
TEST_F(SecretKeyTest, CompleteExpandsSecretWithAppendedBytes) {
  const std::vector<std::uint8_t> prk = fromHex("9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243");
  const std::vector<std::uint8_t> info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  SecretKey key;
  ASSERT_TRUE(key.generate(prk.size(), prk.data()));
  // The ten peer bytes arrive as 4 and 6, which shows that append() joins pieces without marking
  // where they met.
  ASSERT_TRUE(key.append(4, info.data()));
  ASSERT_TRUE(key.append(info.size() - 4, info.data() + 4));
  ASSERT_TRUE(key.complete(42));
  EXPECT_EQ(toHex(key.keyMaterial()),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
  EXPECT_FALSE(logged(LogLevel::warn, "no data appended before completing"));

  // Completing again recomputes from the current bytes.
  ASSERT_TRUE(key.complete(96));
  EXPECT_EQ(key.keyMaterial().size(), 96u);
  // 84 hex digits are the 42 bytes of the first run. A longer expansion starts with the shorter
  // one, so the old result must reappear as a prefix, with nothing carried over from the first
  // call.
  EXPECT_EQ(toHex(key.keyMaterial()).substr(0, 84),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST_F(SecretKeyTest, SecretWithSha256TypeUsesHmacSha256) {
  const std::vector<std::uint8_t> prk =
      fromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const std::vector<std::uint8_t> info = fromHex("f0f1f2f3f4f5f6f7f8f9");
  // The PRF type is fixed at construction; the default used in the other tests is HMAC-SHA1.
  SecretKey key(Prf::kHmacSha256);
  ASSERT_TRUE(key.generate(prk.size(), prk.data()));
  ASSERT_TRUE(key.append(info.size(), info.data()));
  ASSERT_TRUE(key.complete(42));
  EXPECT_EQ(toHex(key.keyMaterial()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST_F(SecretKeyTest, CompleteWithoutPeerBytesWarnsAndStillYieldsMaterial) {
  SecretKey key;
  ASSERT_TRUE(key.generate());
  ASSERT_TRUE(key.complete(72));
  EXPECT_TRUE(logged(LogLevel::warn, "no data appended before completing"));
  const std::vector<std::uint8_t> secret = secretOf(key);
  // Missing peer bytes act as an empty info input. The material then depends on the own secret
  // alone, which is why a warning is expected.
  EXPECT_EQ(key.keyMaterial(), Prf(Prf::kHmacSha1).expand(secret, {}, 72));
}

TEST_F(SecretKeyTest, GenerateStartsOverWithoutTheAppendedBytes) {
  const std::uint8_t own[] = {9, 8, 7};
  const std::uint8_t peer[] = {1, 1, 1};
  SecretKey key;
  ASSERT_TRUE(key.generate(3, own));
  ASSERT_TRUE(key.append(3, peer));
  // Generating again drops the peer's bytes along with the old secret, so append() has to be
  // repeated after it. The expected value below has an empty info.
  ASSERT_TRUE(key.generate(3, own));
  ASSERT_TRUE(key.complete(40));
  EXPECT_EQ(key.keyMaterial(), Prf(Prf::kHmacSha1).expand({9, 8, 7}, {}, 40));
}

// Without an own secret the material would be predictable.
TEST_F(SecretKeyTest, AppendAndCompleteRefuseAnEmptyKey) {
  SecretKey key;
  const std::uint8_t peer[] = {1, 2};
  EXPECT_FALSE(key.append(2, peer));
  EXPECT_FALSE(key.complete(72));
  EXPECT_TRUE(key.keyMaterial().empty());
  // A key that was never generated answers with a null pointer, so check secretSize() before
  // reading through secret().
  EXPECT_EQ(key.secret(), nullptr);
}

TEST_F(SecretKeyTest, RsaKeysAre1024BitWithExponent65537) {
  EvpPkeyPtr key = createRsaPkey(1024);
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  // Must start as null: OpenSSL then allocates the number itself, and the caller has to free it.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_TRUE(logged(LogLevel::debug, "Created new RSA key"));

  EvpPkeyPtr other = createRsaKey(1024);
  ASSERT_TRUE(other);
  // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative values all mean that no match was
  // found.
  EXPECT_NE(EVP_PKEY_eq(key.get(), other.get()), 1);
}

TEST_F(SecretKeyTest, RsaKeyOfImpossibleSizeFails) {
  // 64 bits is below the smallest RSA modulus that OpenSSL generates. The failure shows as an
  // empty pointer and an error line.
  EXPECT_FALSE(createRsaPkey(64));
  EXPECT_TRUE(logged(LogLevel::error, "Can't create RSA"));
  EXPECT_FALSE(logged(LogLevel::debug, "Created new RSA key"));
}

}  // namespace
}  // namespace tarvo
