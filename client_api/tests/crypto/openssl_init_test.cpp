/*
 * Checks two things about the process-wide OpenSSL set-up: it is ready before a test body runs,
 * and it bears use from several threads. Readiness is read from a flag and then confirmed by
 * asking for error texts, which come back null when they are not loaded. The thread test gives
 * four workers one shared RSA key, while each operation builds its own context and hash objects.
 * Workers report only through an atomic counter, which is compared with zero after they have
 * joined.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "crypto/openssl_ptr.h"
#include "support/test_pki.h"

namespace tarvo {
namespace {

TEST(OpenSslGlobalInitTest, ReadyBeforeAnyTestRuns) { EXPECT_TRUE(OpenSslGlobalInit::ready()); }

TEST(OpenSslGlobalInitTest, ErrorTextsOfTheUsedLibrariesAreLoaded) {
  struct Case {
    int library;
    int reason;
  };
  // ERR_R_PASSED_NULL_PARAMETER is a reason common to all OpenSSL libraries; the other four belong
  // to the library they are paired with.
  const Case cases[] = {
      {ERR_LIB_PEM, PEM_R_NO_START_LINE},
      {ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE},
      {ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER},
      {ERR_LIB_ASN1, ASN1_R_TOO_LONG},
      {ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const char* text = ERR_reason_error_string(ERR_PACK(c.library, 0, c.reason));
    // This must be an ASSERT: building a std::string from a null pointer on the next line would be
    // undefined behaviour.
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::string(text).size(), 3u);
    EXPECT_NE(ERR_lib_error_string(ERR_PACK(c.library, 0, c.reason)), nullptr);
  }
}

// Two connections doing their handshakes at once: signatures, decryptions and hashes on
// several threads with one shared key pair.
TEST(OpenSslGlobalInitTest, ThreadsSignVerifyAndHashAtOnce) {
  EVP_PKEY* key = test::cachedRsaKey(0);
  std::atomic<int> failures{0};
  auto work = [&] {
    // The ten bytes not listed are zero. No digest type is set on the contexts, so these 20 bytes
    // are padded as they are and must come back unchanged from verify-recover.
    const unsigned char digest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int i = 0; i < 20; ++i) {
      EvpPkeyCtxPtr sign(EVP_PKEY_CTX_new(key, nullptr));
      // Room for a modulus of up to 1024 bits.
      unsigned char signature[128];
      std::size_t signatureLength = sizeof signature;
      if (!sign || EVP_PKEY_sign_init(sign.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_sign(sign.get(), signature, &signatureLength, digest, sizeof digest) != 1) {
        ++failures;
        continue;
      }
      EvpPkeyCtxPtr verify(EVP_PKEY_CTX_new(key, nullptr));
      unsigned char recovered[128];
      std::size_t recoveredLength = sizeof recovered;
      if (!verify || EVP_PKEY_verify_recover_init(verify.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_verify_recover(verify.get(), recovered, &recoveredLength, signature,
                                  signatureLength) != 1 ||
          recoveredLength != sizeof digest || std::memcmp(recovered, digest, sizeof digest) != 0) {
        ++failures;
      }
      // The material changes with the round, so the two hashes must agree under twenty different
      // keys.
      const std::vector<std::uint8_t> material(96, static_cast<std::uint8_t>(i));
      KeyedHash hash("t", KeyedHash::kHmacSha256, material, 0, 0);
      hash->update(signature, signatureLength);
      hash->final();
      KeyedHash again("t", KeyedHash::kHmacSha256, material, 0, 0);
      again->update(signature, signatureLength);
      again->final();
      if (!hash->verify(again->digest(), again->size())) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  // The lambda holds references to locals of this test, so the threads have to end before the
  // scope does.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarvo
