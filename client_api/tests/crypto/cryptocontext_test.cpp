/*
 * Exercises the handshake and data-phase cryptography of CryptoContext against known sizes,
 * hand-built blocks and OpenSSL's own primitives. The fixture wires two contexts from one key
 * pair: self holds the certificate with its private key, peer holds the same certificate without
 * it, so what one produces the other must undo. The RSA tests pass buffers between the two and
 * look under the padding with raw RSA operations. The data-phase tests build their own pairs,
 * which must first agree on key material, then encrypt, add integrity bytes over the whole packet,
 * check them and decrypt. Refusals are checked by return value and, for many of them, by the
 * captured log text.
 */
#include "crypto/cryptocontext.h"

#include <cstring>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include "crypto/certificate.h"
#include "crypto_test_util.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

using test::CryptoLogTest;
using test::TestPki;
using CC = CryptoContext;

// Values wrap after 255, so long runs contain zero bytes: counting(300, 7) has 0x00 at index 249.
// That matters for the padding tests, where a zero byte also ends the padding.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// The RSA operation without padding: what the peer's library sees before it removes padding.
std::vector<std::uint8_t> rawRsa(EVP_PKEY* key, bool privateSide,
                                 const std::vector<std::uint8_t>& block) {
  // With RSA_NO_PADDING the result is the whole modulus-sized block, padding bytes included. The
  // private side undoes a public-key encryption; the other side undoes a signature using the
  // public half alone, for which OpenSSL offers verify-recover. The 128-byte buffer fits a
  // 1024-bit key and no larger one.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::vector<std::uint8_t> out(128);
  std::size_t written = out.size();
  const int init =
      privateSide ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_verify_recover_init(ctx.get());
  EXPECT_EQ(init, 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  const int status =
      privateSide
          ? EVP_PKEY_decrypt(ctx.get(), out.data(), &written, block.data(), block.size())
          : EVP_PKEY_verify_recover(ctx.get(), out.data(), &written, block.data(), block.size());
  EXPECT_EQ(status, 1);
  out.resize(written);
  return out;
}

// Standard OAEP (SHA-1, MGF1-SHA-1) decryption, as the peer's library does it.
std::vector<std::uint8_t> oaepDecrypt(EVP_PKEY* key, const std::uint8_t* block) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The plain text is shorter than the 128-byte block, at most 86 bytes with SHA-1 (128 - 2*20 -
  // 2), so the vector is cut to the length OpenSSL reports.
  std::vector<std::uint8_t> out(128);
  std::size_t written = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &written, block, 128), 1);
  out.resize(written);
  return out;
}

// RFC 5869 HKDF-SHA256 from OpenSSL's own KDF, to check the data-key derivation against.
std::vector<std::uint8_t> opensslHkdf(const std::vector<std::uint8_t>& salt,
                                      const std::vector<std::uint8_t>& key,
                                      const std::vector<std::uint8_t>& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // OSSL_PARAM takes non-const pointers even for input, hence the casts. A length of 0 for the
  // digest name makes OpenSSL measure the string itself. The closing end entry is required, since
  // OpenSSL walks the array until it finds it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // 96 bytes is the key material length that data code 8970 asks for. HKDF-SHA256 yields 32 bytes
  // a round, so this takes three rounds and also checks how the rounds are chained.
  std::vector<std::uint8_t> out(96);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  // The context keeps its own reference to the KDF, so both objects need their own free.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

class CryptoContextTest : public CryptoLogTest {
 protected:
  // Base class first, then the certificates, then the contexts that use them. A certificate made
  // without a key argument stands for what the other side gets to see; the big pair has RSA_size
  // 256 and serves the tests that expect a refusal.
  void SetUp() override {
    CryptoLogTest::SetUp();
    own = test::toCertificate(pki.user.get(), pki.userKey);
    ownPublic = test::toCertificate(pki.user.get());
    big = test::toCertificate(pki.wrongKeySize.get(), pki.wrongKeySizeKey);
    bigPublic = test::toCertificate(pki.wrongKeySize.get());
    // This side signs and decrypts with its key; the peer knows only the certificate.
    self.setLocalCertificate(own);
    peer.setRemoteCertificate(ownPublic);
  }

  // Declared first and therefore destroyed last, after the certificates and contexts built from
  // it.
  TestPki pki;
  std::shared_ptr<Certificate> own, ownPublic, big, bigPublic;
  CryptoContext self;
  CryptoContext peer;
};

// ---- the code table

TEST(CryptoCodeTable, NamesSizesAndIntegrityLengths) {
  // Expected answers of the three static lookups for one code. Code 771 counts as unknown here
  // although KeyedHash::hashLength accepts it, so the two classes do not share one list of valid
  // codes.
  struct Row {
    int code;
    const char* name;
    bool known;
    std::size_t integrity;
  };
  const Row rows[] = {
      {1, "SIGN_W_NULL", true, 0},
      {2, "CRYPT_W_NULL", true, 0},
      {3, "HASH_SUM", true, 0},
      {10, "CRYPT_W_NULL_DATA", true, 2},
      {21, "SIGN_W_PRIVATE_PKCS1", true, 0},
      {22, "CRYPT_W_PUBLIC_PKCS1", true, 0},
      {38, "CRYPT_W_PUBLIC_OAEP", true, 0},
      {259, "HASH_SHA1", true, 0},
      {515, "HASH_HMAC_SHA1", true, 0},
      {771, "UNKNOWN", false, 0},
      {4618, "CRYPT_W_BF_HMAC_SHA1", true, 12},
      {8970, "CRYPT_W_AES_CBC_HMAC_SHA256", true, 16},
      {0, "UNKNOWN", false, 0},
      {23, "UNKNOWN", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(CC::codeName(r.code), r.name);
    EXPECT_EQ(CC::isKnownCode(r.code), r.known);
    EXPECT_EQ(CC::integrityLength(r.code), r.integrity);
  }

  struct Size {
    int code;
    std::size_t n;
    std::size_t size;
  };
  // Sizes sit on both sides of a block limit. Code 21 packs 116 bytes into 128, so 117 bytes need
  // 256, and empty input needs no block at all. Code 1 moves up at an exact multiple: 128 bytes
  // give 256. Code 8970 pads to the next 16-byte block, adding a full one when the input already
  // fits, plus 32 bytes: 16 becomes 32 + 32 = 64, and 1400 becomes 1408 + 32 = 1440. Hash codes
  // and unknown codes give 0.
  const Size sizes[] = {
      {1, 0, 128},   {1, 127, 128},  {1, 128, 256},  {2, 5, 6},      {2, 6, 8},
      {10, 5, 8},    {10, 6, 10},    {21, 0, 0},     {21, 116, 128}, {21, 117, 256},
      {22, 1, 128},  {22, 232, 256}, {38, 86, 128},  {38, 87, 256},  {4618, 0, 28},
      {4618, 9, 36}, {8970, 0, 48},  {8970, 16, 64}, {8970, 20, 64}, {8970, 1400, 1440},
      {3, 10, 0},    {771, 10, 0},   {515, 10, 0},   {999, 10, 0},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.code) + "/" + std::to_string(s.n));
    EXPECT_EQ(CC::encryptedSize(s.code, s.n), s.size);
  }
}

TEST_F(CryptoContextTest, FreshContextHoldsThePkcs1HandshakeCodes) {
  auto context = makeCryptoContext();
  EXPECT_TRUE(logged(LogLevel::trace, "CONSTRUCT CRYPTOCONTEXT["));
  // 0x120a is 4618, the data code a new context starts with. The text between the two logged
  // fragments is left unchecked.
  EXPECT_TRUE(logged(LogLevel::trace, "] code=0x120a"));
  EXPECT_EQ(context->signSPAttach(), 21);
  EXPECT_EQ(context->signSPConnect(), 21);
  EXPECT_EQ(context->cryptSPConnect(), 22);
  EXPECT_EQ(context->hashCode(), 515);
  EXPECT_EQ(context->dataCode(), 4618);
  EXPECT_EQ(context->keyMaterialLength(), 72u);
  EXPECT_FALSE(context->hasDataCipher());

  // True switches the handshake to the null codes and the plain sum, false brings the PKCS#1 codes
  // back. Both directions are tested on one context, so the call must overwrite the codes rather
  // than merely fill them in at construction.
  context->initCodes(true);
  EXPECT_EQ(context->signSPAttach(), 1);
  EXPECT_EQ(context->signSPConnect(), 1);
  EXPECT_EQ(context->cryptSPConnect(), 2);
  EXPECT_EQ(context->hashCode(), 3);
  context->initCodes(false);
  EXPECT_EQ(context->cryptSPConnect(), 22);
  EXPECT_EQ(context->hashCode(), 515);
}

// ---- RSA in the forms peers speak

TEST_F(CryptoContextTest, SignatureIsRawPkcs1Type1PerChunk) {
  // 116 bytes is the most that goes into one block here, one less than PKCS#1 v1.5 would allow for
  // a 128-byte key. The data begins with 0x00, directly after the separator, so the recovery must
  // stop at the first zero and keep the second.
  const std::vector<std::uint8_t> input = counting(116);
  std::vector<std::uint8_t> signature(128);
  ASSERT_EQ(self.encryptWithPrivateKey(21, input.data(), input.size(), signature.data(), 128), 128);
  EXPECT_EQ(countAtOrAbove(LogLevel::warn), 0);

  // 00 01, FF padding, 00, the data: no digest info around it.
  std::vector<std::uint8_t> expected = {0x00, 0x01};
  // 128 - 3 - 116 leaves 9 padding bytes, the three being the 00 01 in front and the 00 behind.
  // Adding a digest info would break this comparison and peers that expect the bare data.
  expected.insert(expected.end(), 128 - 3 - 116, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), input.begin(), input.end());
  EXPECT_EQ(rawRsa(pki.userKey, false, signature), expected);

  std::vector<std::uint8_t> recovered(128);
  EXPECT_EQ(peer.decryptWithRemotePublicKey(21, signature.data(), 128, recovered.data(), 128), 116);
  recovered.resize(116);
  EXPECT_EQ(recovered, input);
}

// One byte over the chunk limit: 117 splits into 116 + 1, and the single leftover byte still costs
// a full 128-byte block. Recovery joins the chunks again and returns 117, not 256. The block
// number appears in the log at warn level, whereas the single-block test above expects no warning.
TEST_F(CryptoContextTest, LongInputsAreSignedInSeveralBlocks) {
  const std::vector<std::uint8_t> input = counting(117);
  std::vector<std::uint8_t> signature(256);
  ASSERT_EQ(self.encryptWithPrivateKey(21, input.data(), 117, signature.data(), 256), 256);
  EXPECT_TRUE(logged(LogLevel::warn, "Multibuffer encryptWithPrivateKey: 2"));
  EXPECT_FALSE(logged(LogLevel::warn, "Multibuffer encryptWithPrivateKey: 3"));

  std::vector<std::uint8_t> recovered(300);
  ASSERT_EQ(peer.decryptWithRemotePublicKey(21, signature.data(), 256, recovered.data(), 300), 117);
  EXPECT_TRUE(logged(LogLevel::warn, "Multibuffer decryptWithRemotePublicKey: 2"));
  recovered.resize(117);
  EXPECT_EQ(recovered, input);

  // The recovered bytes must fit the caller's buffer.
  EXPECT_EQ(peer.decryptWithRemotePublicKey(21, signature.data(), 256, recovered.data(), 116), -1);
  EXPECT_TRUE(
      logged(LogLevel::error, "Result buffer is too small in decryptWithRemotePublicKey: 117>116"));
}

TEST_F(CryptoContextTest, PublicKeyEncryptionReachesOnlyTheKeyHolder) {
  struct Case {
    int code;
    std::size_t n;
    std::size_t out;
  };
  // Two cases fill one block to the limit and two spill over. 300 bytes under code 22 become 116 +
  // 116 + 68, three blocks or 384 bytes. Under code 38 the limit is 86, so 87 bytes already need
  // two blocks. The decrypting side gets a buffer as large as the cipher text and reports the true
  // length.
  for (const Case& c :
       {Case{22, 116, 128}, Case{22, 300, 384}, Case{38, 86, 128}, Case{38, 87, 256}}) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.n));
    const std::vector<std::uint8_t> input = counting(c.n, 7);
    std::vector<std::uint8_t> sealed(c.out);
    ASSERT_EQ(peer.encryptWithPublicKey(c.code, input.data(), c.n, sealed.data(), c.out),
              static_cast<int>(c.out));
    std::vector<std::uint8_t> opened(c.out);
    ASSERT_EQ(self.decryptWithPrivateKey(c.code, sealed.data(), c.out, opened.data(), c.out),
              static_cast<int>(c.n));
    opened.resize(c.n);
    EXPECT_EQ(opened, input);
  }
}

TEST_F(CryptoContextTest, EncryptionPaddingIsWhatPeersExpect) {
  // PKCS#1 v1.5 type 2: 00 02, non-zero random, 00, the data.
  const std::vector<std::uint8_t> input = counting(116, 1);
  std::vector<std::uint8_t> sealed(128);
  ASSERT_EQ(peer.encryptWithPublicKey(22, input.data(), 116, sealed.data(), 128), 128);
  const std::vector<std::uint8_t> block = rawRsa(pki.userKey, true, sealed);
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  // With 116 data bytes the random part is exactly indexes 2 to 10, nine bytes. A zero among them
  // would be taken for the separator at index 11 and the peer would read the data from the wrong
  // place.
  for (std::size_t i = 2; i < 11; ++i) EXPECT_NE(block[i], 0x00) << i;
  EXPECT_EQ(block[11], 0x00);
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 12, block.end()), input);

  // OAEP with SHA-1 and MGF1-SHA-1, as the standard defines it.
  const std::vector<std::uint8_t> small = counting(86, 3);
  ASSERT_EQ(peer.encryptWithPublicKey(38, small.data(), 86, sealed.data(), 128), 128);
  // Decrypting with OpenSSL directly, not with self, shows that the padding follows the standard;
  // a round trip through CryptoContext would also pass if both of its halves shared the same
  // deviation.
  EXPECT_EQ(oaepDecrypt(pki.userKey, sealed.data()), small);
}

// For 87 bytes under OAEP the output size must be 256. A larger size is refused as well as a
// smaller one, with different messages, so callers have to pass the result of encryptedSize and
// not the capacity of their buffer.
TEST_F(CryptoContextTest, OutputMustMatchTheProducedSizeExactly) {
  const std::vector<std::uint8_t> input = counting(87);
  std::vector<std::uint8_t> out(384);
  EXPECT_EQ(peer.encryptWithPublicKey(38, input.data(), 87, out.data(), 256), 256);
  EXPECT_EQ(peer.encryptWithPublicKey(38, input.data(), 87, out.data(), 384), -1);
  EXPECT_TRUE(logged(LogLevel::error, "Bad sizes: 87 87 256 384"));
  EXPECT_EQ(peer.encryptWithPublicKey(38, input.data(), 87, out.data(), 200), -1);
  EXPECT_TRUE(logged(LogLevel::error, "Resultbuffer too small: 200, required: 256"));
}

// A key with a 256-byte modulus is turned down in all four RSA operations, because the chunk and
// block sizes are fixed for 128 bytes. The certificate can still be set; the refusal comes when
// the key is used.
TEST_F(CryptoContextTest, KeysOtherThanRsa1024AreRefused) {
  CryptoContext bigSelf;
  bigSelf.setLocalCertificate(big);
  CryptoContext bigPeer;
  bigPeer.setRemoteCertificate(bigPublic);
  const std::vector<std::uint8_t> input = counting(116);
  std::vector<std::uint8_t> out(256);

  EXPECT_EQ(bigSelf.encryptWithPrivateKey(21, input.data(), 116, out.data(), 128), -1);
  EXPECT_TRUE(logged(LogLevel::error, "RSA_size(key) is 256, it must be 128"));
  EXPECT_EQ(bigSelf.decryptWithPrivateKey(22, out.data(), 256, out.data(), 256), -1);

  // The next two calls are expected to log the same text, so the capture is emptied before each;
  // otherwise the first message would satisfy the second check.
  capture->clear();
  EXPECT_EQ(bigPeer.encryptWithPublicKey(22, input.data(), 116, out.data(), 128), -1);
  EXPECT_TRUE(logged(LogLevel::error, "RSA_size(publicKey) is 256, it must be 128"));
  capture->clear();
  EXPECT_EQ(bigPeer.decryptWithRemotePublicKey(21, out.data(), 256, out.data(), 256), -1);
  EXPECT_TRUE(logged(LogLevel::error, "RSA_size(publicKey) is 256, it must be 128"));
}

TEST_F(CryptoContextTest, RefusalsNameTheirReason) {
  // Three kinds of incomplete context: no certificates at all, a local certificate without its
  // private key, and a remote Certificate object that wraps no X.509 certificate. The last one
  // gets past a plain pointer check, and decryptWithRemotePublicKey reports it with a different
  // text than an empty slot.
  CryptoContext empty;
  CryptoContext keyless;
  keyless.setLocalCertificate(ownPublic);
  CryptoContext nullRemote;
  nullRemote.setRemoteCertificate(std::make_shared<Certificate>(nullptr, nullptr, 1));
  std::vector<std::uint8_t> in = counting(128);
  std::vector<std::uint8_t> out(256);
  std::uint8_t* o = out.data();
  const std::uint8_t* i = in.data();

  struct Case {
    const char* text;
    std::function<int()> call;
  };
  // The lambdas capture by reference, so the contexts and buffers above must outlive this table.
  // Code 1 is valid for encryptWithPrivateKey but does not pad, which is why 10 bytes fail on the
  // n*128 rule there, while decryptWithPrivateKey refuses code 1 itself.
  const Case cases[] = {
      {"No local certificate", [&] { return empty.encryptWithPrivateKey(21, i, 10, o, 128); }},
      {"No local certificate", [&] { return empty.decryptWithPrivateKey(22, i, 128, o, 128); }},
      {"Private key was not set in context",
       [&] { return keyless.encryptWithPrivateKey(21, i, 10, o, 128); }},
      {"No remote certificate", [&] { return empty.encryptWithPublicKey(22, i, 10, o, 128); }},
      {"No remote certificate", [&] { return nullRemote.encryptWithPublicKey(22, i, 10, o, 128); }},
      {"No remote certificate",
       [&] { return empty.decryptWithRemotePublicKey(21, i, 128, o, 128); }},
      {"Remote certificate not set",
       [&] { return nullRemote.decryptWithRemotePublicKey(21, i, 128, o, 128); }},
      {"Buffers must be nonzero", [&] { return self.encryptWithPrivateKey(21, i, 0, o, 128); }},
      {"Buffers must be nonzero",
       [&] { return self.encryptWithPrivateKey(21, nullptr, 10, o, 128); }},
      {"Buffers must be nonzero", [&] { return self.decryptWithPrivateKey(22, i, 128, o, 0); }},
      {"code must be SIGN_W_PRIVATE_PKCS1, it is: 22",
       [&] { return self.encryptWithPrivateKey(22, i, 10, o, 128); }},
      {"code must be SIGN_W_PRIVATE_PKCS1, it is: 38",
       [&] { return peer.decryptWithRemotePublicKey(38, i, 128, o, 128); }},
      {"code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: 21",
       [&] { return peer.encryptWithPublicKey(21, i, 10, o, 128); }},
      {"code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: 1",
       [&] { return self.decryptWithPrivateKey(1, i, 128, o, 128); }},
      {"Algorithm not supported: 515",
       [&] { return peer.encryptWithPublicKey(515, i, 10, o, 128); }},
      {"Can only en/decrypt buffers of size n*128 bytes, this is 10",
       [&] { return self.encryptWithPrivateKey(1, i, 10, o, 128); }},
      {"Can only en/decrypt buffers of size n*128 bytes, this is 100",
       [&] { return self.decryptWithPrivateKey(22, i, 100, o, 128); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Several cases share a text, so a message left from the previous case could hide a missing
    // one.
    capture->clear();
    EXPECT_EQ(c.call(), -1);
    EXPECT_TRUE(logged(LogLevel::error, c.text));
  }
}

TEST_F(CryptoContextTest, ForeignCipherTextDoesNotDecrypt) {
  // A 1024-bit modulus has its top bit set, so a block of 0x5A bytes is smaller than the modulus.
  // It has a valid length and value for RSA, and what is left to give it away is the padding.
  std::vector<std::uint8_t> garbage(128, 0x5A);
  std::vector<std::uint8_t> out(128);
  EXPECT_EQ(self.decryptWithPrivateKey(22, garbage.data(), 128, out.data(), 128), -1);
  EXPECT_EQ(self.decryptWithPrivateKey(38, garbage.data(), 128, out.data(), 128), -1);
  EXPECT_EQ(peer.decryptWithRemotePublicKey(21, garbage.data(), 128, out.data(), 128), -1);
}

TEST_F(CryptoContextTest, SelfTestChecksTheKeyPair) {
  EXPECT_TRUE(CryptoContext::selfTest(own));
  EXPECT_TRUE(logged(LogLevel::trace, "Testing Certificate, SIGN_W_PRIVATE_PKCS1"));
  EXPECT_TRUE(logged(LogLevel::trace, "Testing Certificate, CRYPT_W_PUBLIC_PKCS1"));
  EXPECT_TRUE(logged(LogLevel::trace, "Testing Certificate, decrypting"));

  EXPECT_FALSE(CryptoContext::selfTest(ownPublic));
  EXPECT_FALSE(CryptoContext::selfTest(big));
  EXPECT_FALSE(CryptoContext::selfTest(nullptr));
  // A certificate with someone else's key.
  EXPECT_FALSE(CryptoContext::selfTest(test::toCertificate(pki.user.get(), pki.rootKey)));
}

TEST_F(CryptoContextTest, PrintShowsCodesAndSlots) {
  CryptoContext context;
  context.setLocalCertificate(own);
  context.setUnconfirmedCertificate(ownPublic);
  std::ostringstream text;
  text << context;
  // The whole text is compared, including order, alignment and the final line break. "+ key"
  // appears for the certificate that carries a private key, and an empty slot prints "none". The
  // hash and data codes are not part of the output.
  EXPECT_EQ(text.str(),
            "  signSPAttach  : SIGN_W_PRIVATE_PKCS1\n"
            "  signSPConnect : SIGN_W_PRIVATE_PKCS1\n"
            "  cryptSPConnect: CRYPT_W_PUBLIC_PKCS1\n"
            "  Certificate Local      : user@example.com + key + client\n"
            "  Certificate Remote     : none\n"
            "  Certificate Unconfirmed: user@example.com + client\n");
}

// ---- data phase

TEST_F(CryptoContextTest, DataModeAcceptsOnlyDataCodes) {
  CryptoContext context;
  for (int code : {10, 4618, 8970}) {
    EXPECT_TRUE(context.setDataMode(code));
    EXPECT_EQ(context.dataCode(), code);
  }
  EXPECT_EQ(context.keyMaterialLength(), 96u);
  // A refused code must leave the previous one in force, here 8970, the last of the loop. Although
  // the message is logged as fatal, the call is expected to return false and let the caller go on.
  EXPECT_FALSE(context.setDataMode(21));
  EXPECT_EQ(context.dataCode(), 8970);
  EXPECT_TRUE(logged(LogLevel::fatal, "Data crypto code '21(0x15) not supported"));
}

TEST_F(CryptoContextTest, InitDataCryptoDependsOnTheDataCode) {
  CryptoContext fresh;
  // A new context already has data code 4618 but no completed secret, so there is nothing to build
  // a cipher from.
  EXPECT_FALSE(fresh.initDataCrypto(1));

  CryptoContext plain;
  ASSERT_TRUE(plain.setDataMode(10));
  // Code 10 works without a cipher and so without a secret. The call still succeeds and records
  // the direction, which means hasDataCipher() cannot be used to tell whether it ran.
  EXPECT_TRUE(plain.initDataCrypto(1));
  EXPECT_FALSE(plain.hasDataCipher());
  EXPECT_EQ(plain.direction(), 1);

  CryptoContext shortKeys;
  ASSERT_TRUE(shortKeys.setDataMode(8970));
  ASSERT_TRUE(shortKeys.secret().generate());
  // 72 bytes satisfy code 4618, but 8970 needs 96. complete() accepts the shorter length, and the
  // shortage comes to light in initDataCrypto.
  ASSERT_TRUE(shortKeys.secret().complete(72));
  EXPECT_FALSE(shortKeys.initDataCrypto(1));
  EXPECT_TRUE(logged(LogLevel::error, "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme"));

  // Both sides complete the same secret: the handshake's way into the data phase.
  CryptoContext client;
  CryptoContext server;
  // Hides the fixture's certificate of the same name within this test.
  const std::vector<std::uint8_t> own = counting(64, 9);
  const std::vector<std::uint8_t> theirs = counting(64, 100);
  // The order matters: choose the code first, since keyMaterialLength() depends on it, then
  // generate, append and complete. Both sides feed the same two parts in the same order; they
  // differ just in the direction passed to initDataCrypto, 1 against 0.
  for (CryptoContext* side : {&client, &server}) {
    ASSERT_TRUE(side->setDataMode(8970));
    ASSERT_TRUE(side->secret().generate(own.size(), own.data()));
    ASSERT_TRUE(side->secret().append(theirs.size(), theirs.data()));
    ASSERT_TRUE(side->secret().complete(side->keyMaterialLength()));
  }
  ASSERT_TRUE(client.initDataCrypto(1));
  ASSERT_TRUE(server.initDataCrypto(0));
  const std::vector<std::uint8_t> plainData = counting(40);
  SharedBytes sealed = client.encryptData(8970, plainData.data(), plainData.size());
  ASSERT_TRUE(sealed);
  SharedBytes opened = server.decryptData(8970, sealed->data(), sealed->size());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plainData);
}

TEST_F(CryptoContextTest, DerivedKeyMaterialIsRfc5869Hkdf) {
  const std::vector<std::uint8_t> a = test::bytesOf("device-0042");
  const std::vector<std::uint8_t> b = counting(16, 0xA0);
  const std::vector<std::uint8_t> material =
      deriveDataKeyMaterial(a.data(), a.size(), b.data(), 16);
  ASSERT_EQ(material.size(), 96u);
  // The first input serves as both salt and info, the second as the input key. Swapping them would
  // still give two matching sides within this library, but not the material a peer derives.
  EXPECT_EQ(material, opensslHkdf(a, b, a));

  const std::vector<std::uint8_t> block = counting(128, 3);
  const std::vector<std::uint8_t> blockA(block.begin(), block.begin() + 64);
  const std::vector<std::uint8_t> blockB(block.begin() + 64, block.end());
  // A 128-byte exchange block is read as two halves of 64 bytes, which take the roles of a and b
  // above.
  EXPECT_EQ(deriveDataKeyMaterial(block.data(), 64, block.data() + 64, 64),
            opensslHkdf(blockA, blockB, blockA));
}

// A packet as the data phase sends it: a header, the encrypted data, the integrity bytes.
std::vector<std::uint8_t> seal(CryptoContext& from, const std::vector<std::uint8_t>& plain) {
  SharedBytes body = from.encryptData(8970, plain.data(), plain.size());
  EXPECT_TRUE(body);
  // EXPECT_TRUE records a failure without stopping, and ASSERT_TRUE cannot be used in a function
  // that returns a value, so this keeps the null result from being dereferenced.
  if (!body) return {};
  std::vector<std::uint8_t> packet = {0, 0, 0, 1, 0, 0, 0, 2, 22, 2, 0, 0, 0, 5, 0, 0};
  packet.insert(packet.end(), body->begin(), body->end());
  // encryptData returns no integrity bytes. Room for 16 is made at the end first, because
  // addIntegrity takes the complete packet and writes into its last bytes.
  packet.resize(packet.size() + 16);
  EXPECT_EQ(from.addIntegrity(8970, packet.data(), packet.size()), 16);
  return packet;
}

TEST_F(CryptoContextTest, DerivedDirectionsReadEachOthersPackets) {
  const std::string a = "host-name";
  const std::vector<std::uint8_t> key = counting(16, 0x40);
  CryptoContext client;
  CryptoContext device;
  // Deriving the keys also sets the data code to 8970, so setDataMode is not needed. Name and key
  // must be equal on both sides and the direction opposite.
  ASSERT_TRUE(client.deriveDataKeys(1, a, key.data()));
  ASSERT_TRUE(device.deriveDataKeys(0, a, key.data()));
  EXPECT_EQ(client.dataCode(), 8970);
  EXPECT_EQ(client.direction(), 1);

  const std::vector<std::uint8_t> plain = counting(33);
  for (auto [from, to] : {std::pair{&client, &device}, std::pair{&device, &client}}) {
    std::vector<std::uint8_t> packet = seal(*from, plain);
    ASSERT_EQ(to->checkIntegrity(8970, packet.data(), packet.size()), 16);
    // A side cannot accept its own packets: the keys of the two directions differ.
    EXPECT_EQ(from->checkIntegrity(8970, packet.data(), packet.size()), -1);
    // The encrypted part starts after the 16-byte header and ends before the 16 integrity bytes,
    // so 32 are taken off the length.
    SharedBytes opened = to->decryptData(8970, packet.data() + 16, packet.size() - 32);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }

  // The block form gives the same keys on both sides too.
  std::uint8_t block[128];
  ASSERT_TRUE(fillKeyExchangeBlock(block));
  CryptoContext blockClient;
  CryptoContext blockDevice;
  ASSERT_TRUE(blockClient.deriveDataKeys(1, block));
  ASSERT_TRUE(blockDevice.deriveDataKeys(0, block));
  std::vector<std::uint8_t> packet = seal(blockClient, plain);
  EXPECT_EQ(blockDevice.checkIntegrity(8970, packet.data(), packet.size()), 16);
  // Other keys do not.
  EXPECT_EQ(device.checkIntegrity(8970, packet.data(), packet.size()), -1);
}

TEST_F(CryptoContextTest, EverySingleByteFlipFailsTheIntegrityCheck) {
  CryptoContext client;
  CryptoContext device;
  const std::vector<std::uint8_t> key = counting(16);
  ASSERT_TRUE(client.deriveDataKeys(1, "k", key.data()));
  ASSERT_TRUE(device.deriveDataKeys(0, "k", key.data()));
  // The integrity bytes cover the header too, so the loop runs from index 0 through the integrity
  // bytes themselves. Flipping the lowest and the highest bit in turn catches a comparison that
  // masks or shortens a byte.
  const std::vector<std::uint8_t> packet = seal(client, counting(21));
  ASSERT_EQ(device.checkIntegrity(8970, packet.data(), packet.size()), 16);
  for (std::size_t i = 0; i < packet.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      std::vector<std::uint8_t> changed = packet;
      changed[i] ^= bit;
      EXPECT_EQ(device.checkIntegrity(8970, changed.data(), changed.size()), -1) << i;
    }
  }
  // 15 bytes cannot even hold the 16 integrity bytes, so the length must be tested before
  // subtracting. Dropping one byte moves the boundary between data and integrity bytes and must
  // fail as well.
  EXPECT_EQ(device.checkIntegrity(8970, packet.data(), 15), -1);
  EXPECT_EQ(device.checkIntegrity(8970, packet.data(), packet.size() - 1), -1);
  CryptoContext noCipher;
  // Choosing a data code creates no keys, so both integrity calls have to fail on a context that
  // knows its code but has no cipher.
  ASSERT_TRUE(noCipher.setDataMode(8970));
  EXPECT_EQ(noCipher.checkIntegrity(8970, packet.data(), packet.size()), -1);
  std::vector<std::uint8_t> copy = packet;
  EXPECT_EQ(noCipher.addIntegrity(8970, copy.data(), copy.size()), -1);
  EXPECT_EQ(device.checkIntegrity(4618, packet.data(), packet.size()), -1);
}

TEST_F(CryptoContextTest, NullDataIntegrityIsAByteSum) {
  CryptoContext context;
  // The sum of all bytes but the last two, modulo 65536 (300 x 0xFF = 0x12AD4).
  const std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> golden[] = {
      {{0x01, 0x02, 0x03}, {0x00, 0x06}},
      {{}, {0x00, 0x00}},
      {std::vector<std::uint8_t>(300, 0xFF), {0x2A, 0xD4}},
  };
  for (const auto& [body, sum] : golden) {
    std::vector<std::uint8_t> packet = body;
    // The two places for the sum hold 0xEE beforehand, so counting them by mistake would show: 1 +
    // 2 + 3 would give 0x01E2 instead of 0x0006. The context is new and set to another data code,
    // so code 10 needs neither keys nor setDataMode.
    packet.push_back(0xEE);
    packet.push_back(0xEE);
    ASSERT_EQ(context.addIntegrity(10, packet.data(), packet.size()), 2);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.end() - 2, packet.end()), sum);
    EXPECT_EQ(context.checkIntegrity(10, packet.data(), packet.size()), 2);
    packet[packet.size() - 1] ^= 1;
    EXPECT_EQ(context.checkIntegrity(10, packet.data(), packet.size()), -1);
  }
  std::uint8_t one = 0;
  // A packet of one byte has no room for the two-byte sum.
  EXPECT_EQ(context.addIntegrity(10, &one, 1), -1);
  EXPECT_EQ(context.checkIntegrity(10, &one, 1), -1);
  EXPECT_EQ(context.addIntegrity(22, &one, 1), -1);
}

// Once keys are derived for 8970, the cipher refuses other codes instead of using its keys for
// them. Code 10 is refused too, though it is a valid data mode: its data does not go through
// encryptData. Failure is an empty pointer, which callers must test before use.
TEST_F(CryptoContextTest, DataCipherServesOnlyItsCode) {
  CryptoContext context;
  const std::vector<std::uint8_t> key = counting(16);
  ASSERT_TRUE(context.deriveDataKeys(1, "x", key.data()));
  const std::vector<std::uint8_t> data = counting(5);
  EXPECT_FALSE(context.encryptData(10, data.data(), data.size()));
  EXPECT_TRUE(logged(LogLevel::error, "Algorithm not implemented: 10"));
  EXPECT_FALSE(context.decryptData(22, data.data(), data.size()));
  EXPECT_TRUE(logged(LogLevel::error, "code: 22 not supported"));
  CryptoContext none;
  EXPECT_FALSE(none.encryptData(8970, data.data(), data.size()));
  EXPECT_FALSE(none.decryptData(8970, data.data(), data.size()));
}

TEST(CryptoKeyExchange, BlockIsRandomAndKeysCompareExactly) {
  std::uint8_t a[128];
  std::uint8_t b[128];
  ASSERT_TRUE(fillKeyExchangeBlock(a));
  ASSERT_TRUE(fillKeyExchangeBlock(b));
  EXPECT_FALSE(keysEqual32(a, b));
  // Shows that the result depends on content and that comparing a range with itself works; the
  // copy in c below shows that equal bytes at different addresses match.
  EXPECT_TRUE(keysEqual32(a + 32, a + 32));
  std::uint8_t c[32];
  std::memcpy(c, a, 32);
  EXPECT_TRUE(keysEqual32(a, c));
  // Index 31 is the last of the 32 bytes, so a comparison that stops one short would fail here.
  c[31] ^= 1;
  EXPECT_FALSE(keysEqual32(a, c));
  EXPECT_FALSE(keysEqual32(a, nullptr));
}

}  // namespace
}  // namespace tarvo
