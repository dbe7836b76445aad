#include "crypto/rsakey.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

EvpPkeyPtr createRsaKey(int bits) {
  // OpenSSL 3 seeds itself from the system; a generator that still reports no seed is unusable.
  if (RAND_status() != 1) {
    TLOG(error) << "Can't seed random";
    return nullptr;
  }
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    TLOG(error) << "Can't create RSA";
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

EvpPkeyPtr createRsaPkey(int bits) {
  EvpPkeyPtr key = createRsaKey(bits);
  if (key) TLOG(debug) << "Created new RSA key";
  return key;
}

}  // namespace tarvo
