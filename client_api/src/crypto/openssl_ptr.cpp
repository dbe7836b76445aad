#include "crypto/openssl_ptr.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

namespace tarvo {

std::string opensslErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

EvpMacCtxPtr newHmacContext(const char* digest, const unsigned char* key, std::size_t keyLength) {
  // Fetching is costly; the fetched algorithm is immutable and may be shared between threads.
  static const EvpMacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!hmac) return nullptr;
  EvpMacCtxPtr ctx(EVP_MAC_CTX_new(hmac.get()));
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // A key of length 0 still needs a non-null pointer, or OpenSSL reports "no key set".
  static const unsigned char kNoKey = 0;
  if (EVP_MAC_init(ctx.get(), keyLength > 0 ? key : &kNoKey, keyLength, params) != 1)
    return nullptr;
  return ctx;
}

}  // namespace tarvo
