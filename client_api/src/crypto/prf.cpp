/*
 * Computes HMACs and stretches a key into longer output by chaining HMAC blocks. The type given at
 * construction selects both the digest name and the output length; the two switches must stay in
 * step, since the length sizes the buffers OpenSSL writes to. Both computations get a keyed
 * context from newHmacContext() and return an empty vector when OpenSSL fails.
 */
#include "crypto/prf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/internal_error.h"
#include "crypto/openssl_ptr.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

std::size_t Prf::length() const {
  switch (type_) {
    case kHmacSha1:
      return 20;
    case kHmacSha256:
      return 32;
    default:
      TARVO_INTERNAL_ERROR("prf length for prf type: " << type_ << " not implemented");
  }
}

const char* Prf::digestName() const {
  switch (type_) {
    case kHmacSha1:
      return "SHA1";
    case kHmacSha256:
      return "SHA256";
    default:
      TARVO_INTERNAL_ERROR("prf not implemented for prf_type " << type_);
  }
}

std::vector<std::uint8_t> Prf::hmac(const std::vector<std::uint8_t>& key,
                                    const std::vector<std::uint8_t>& data) const {
  const char* digest = digestName();
  std::vector<std::uint8_t> out(length());
  std::size_t written = 0;
  EvpMacCtxPtr ctx = newHmacContext(digest, key.data(), key.size());
  if (!ctx || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    TLOG(error) << "HMAC computation failed";
    return {};
  }
  return out;
}

std::vector<std::uint8_t> Prf::expand(const std::vector<std::uint8_t>& key,
                                      const std::vector<std::uint8_t>& seed,
                                      std::size_t length) const {
  // The parameter hides the method of the same name, hence this->.
  const std::size_t h = this->length();
  // The block counter is one byte; more blocks would repeat key stream.
  if (length > 255 * h) {
    // The limit is 5100 bytes with SHA-1 (255 * 20) and 8160 with SHA-256 (255 * 32).
    TARVO_INTERNAL_ERROR("prf expand length " << length << " exceeds " << 255 * h);
  }
  std::vector<std::uint8_t> out;
  if (length == 0) return out;
  EvpMacCtxPtr ctx = newHmacContext(digestName(), key.data(), key.size());
  if (!ctx) {
    TLOG(error) << "HMAC computation failed";
    return {};
  }
  // Rounds up: 50 bytes with h = 20 give (50 + 19) / 20 = 3 blocks, so 60 bytes are made and 10
  // are cut off below.
  const std::size_t blocks = (length + h - 1) / h;
  // Sized once before the loop, so block pointers stay valid and each round can read the previous
  // block straight from the output.
  out.resize(blocks * h);
  for (std::size_t i = 1; i <= blocks; ++i) {
    unsigned char* block = out.data() + (i - 1) * h;
    const unsigned char counter = static_cast<unsigned char>(i);
    std::size_t written = 0;
    // T(i) = HMAC(K, T(i-1) | S | i); the context is restarted with its key for every block.
    const bool ok = (i == 1 || EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1) &&
                    (i == 1 || EVP_MAC_update(ctx.get(), block - h, h) == 1) &&
                    EVP_MAC_update(ctx.get(), seed.data(), seed.size()) == 1 &&
                    EVP_MAC_update(ctx.get(), &counter, 1) == 1 &&
                    EVP_MAC_final(ctx.get(), block, &written, h) == 1 && written == h;
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      TLOG(error) << "HMAC computation failed";
      return {};
    }
  }
  // resize() does not clear what it drops, so surplus key bytes are wiped first.
  if (out.size() > length) OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

}  // namespace tarvo
