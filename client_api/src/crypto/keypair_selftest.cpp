/*
 * Sends a fixed input through two RSA round trips and reports whether both return it unchanged.
 * One helper performs each operation on a fresh context and signals failure by an empty result, so
 * the caller judges a step by size or by comparison. Null and key-size checks come first, because
 * the helper's output buffer has a fixed size. The first failing step ends the test.
 */
#include "crypto/keypair_selftest.h"

#include <cstdint>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/openssl_ptr.h"

TARVO_LOG_MODULE(CRYPTO)

namespace tarvo {

namespace {

constexpr int kRsaBits = 1024;
constexpr std::size_t kRsaBytes = kRsaBits / 8;
// PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte block has room for up to 117; 116
// fits.
constexpr std::size_t kInputBytes = 116;  // the most one PKCS#1 block of the protocol carries

enum class Operation { sign, recover, encrypt, decrypt };

// One RSA operation with PKCS#1 v1.5 padding; empty on failure (logged).
std::vector<std::uint8_t> rsa(Operation operation, EVP_PKEY* key,
                              const std::vector<std::uint8_t>& in) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  int ok = ctx ? 1 : 0;
  if (ok == 1) {
    switch (operation) {
      case Operation::sign:
        ok = EVP_PKEY_sign_init(ctx.get());
        break;
      case Operation::recover:
        ok = EVP_PKEY_verify_recover_init(ctx.get());
        break;
      case Operation::encrypt:
        ok = EVP_PKEY_encrypt_init(ctx.get());
        break;
      case Operation::decrypt:
        ok = EVP_PKEY_decrypt_init(ctx.get());
        break;
    }
  }
  // Padding belongs to the initialised operation, so it can only be set after the init call above.
  if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  std::vector<std::uint8_t> out(kRsaBytes);
  // Holds the room going in and the bytes written coming out; recovery and decryption strip the
  // padding, so 128 becomes 116 there.
  std::size_t outLength = out.size();
  if (ok == 1) {
    switch (operation) {
      case Operation::sign:
        // No digest is set on the context, so the input is padded and signed as it is, and
        // recovery yields the raw bytes.
        ok = EVP_PKEY_sign(ctx.get(), out.data(), &outLength, in.data(), in.size());
        break;
      case Operation::recover:
        ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLength, in.data(), in.size());
        break;
      case Operation::encrypt:
        ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &outLength, in.data(), in.size());
        break;
      case Operation::decrypt:
        ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &outLength, in.data(), in.size());
        break;
    }
  }
  if (ok != 1) {
    TLOG(error) << opensslErrorText();
    // opensslErrorText() takes just one error off the queue; the rest would otherwise turn up in a
    // later, unrelated report.
    ERR_clear_error();
    return {};
  }
  out.resize(outLength);
  return out;
}

}  // namespace

bool keyPairSelfTest(const std::shared_ptr<Certificate>& certificate) {
  if (!certificate || certificate->x509() == nullptr) {
    TLOG(error) << "No local certificate";
    return false;
  }
  EVP_PKEY* privateKey = certificate->privateKey();
  if (privateKey == nullptr) {
    TLOG(error) << "Private key was not set in context";
    return false;
  }
  EvpPkeyPtr publicKey = certificate->publicKey();
  if (!publicKey) return false;
  if (EVP_PKEY_get_bits(privateKey) != kRsaBits || EVP_PKEY_get_bits(publicKey.get()) != kRsaBits) {
    TLOG(error) << "RSA_size(key) is " << EVP_PKEY_get_size(privateKey) << ", it must be "
                << kRsaBytes;
    return false;
  }

  std::vector<std::uint8_t> input(kInputBytes);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);

  TLOG(trace) << "Testing Certificate, SIGN_W_PRIVATE_PKCS1";
  const std::vector<std::uint8_t> signature = rsa(Operation::sign, privateKey, input);
  if (signature.size() != kRsaBytes) return false;
  TLOG(trace) << "Testing Certificate, decrypting";
  // A failed recovery returns an empty vector, which also differs from the input.
  if (rsa(Operation::recover, publicKey.get(), signature) != input) return false;

  TLOG(trace) << "Testing Certificate, CRYPT_W_PUBLIC_PKCS1";
  const std::vector<std::uint8_t> cipher = rsa(Operation::encrypt, publicKey.get(), input);
  if (cipher.size() != kRsaBytes) return false;
  TLOG(trace) << "Testing Certificate, decrypting";
  // The comparison matters even when decryption reports success: some OpenSSL releases answer bad
  // padding with random bytes instead of an error.
  return rsa(Operation::decrypt, privateKey, cipher) == input;
}

}  // namespace tarvo
