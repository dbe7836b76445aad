/*
 * Holds a connection's own secret, collects the peer's bytes and expands both into key material.
 * generate() must come first, as append() and complete() fail without it; complete() then uses the
 * own secret as the HMAC key and the appended bytes as the seed. The destructors wipe the buffers
 * still held.
 */
#include "crypto/secretkey.h"

#include <openssl/crypto.h>

#include "base/log.h"
#include "crypto/random.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
// Wipes size() bytes, so it must run before clear(). Unlike a plain memset ahead of a free,
// OPENSSL_cleanse is not optimised away.
void cleanse(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}
}  // namespace

SecretKeyImpl::~SecretKeyImpl() {
  cleanse(secret_);
  cleanse(appended_);
}

void SecretKeyImpl::append(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return;
  // Growing may move the bytes; wipe the old block rather than leave it to the allocator.
  std::vector<std::uint8_t> grown;
  // Reserving the full size keeps the two inserts from reallocating and leaving a stray copy of
  // the bytes.
  grown.reserve(appended_.size() + length);
  grown.insert(grown.end(), appended_.begin(), appended_.end());
  grown.insert(grown.end(), bytes, bytes + length);
  cleanse(appended_);
  appended_.swap(grown);
}

SecretKey::~SecretKey() { cleanse(keyMaterial_); }

bool SecretKey::generate(std::size_t len1, const std::uint8_t* data1, std::size_t len2,
                         const std::uint8_t* data2) {
  // Drops the old secret together with its appended bytes, so a failed draw below leaves no secret
  // in place.
  impl_.reset();
  std::vector<std::uint8_t> secret;
  if (data1 != nullptr && len1 > 0) {
    secret.assign(data1, data1 + len1);
    if (data2 != nullptr && len2 > 0) secret.insert(secret.end(), data2, data2 + len2);
  } else {
    // With data1 null, len1 = 32 draws 32 bytes, while 0 or 100 draws 64; data2 is ignored on this
    // path.
    const std::size_t n =
        data1 != nullptr || len1 == 0 || len1 > kMaxRandomSecret ? kMaxRandomSecret : len1;
    secret.resize(n);
    if (Random(true).fillBytes(secret.data(), secret.size()) != 1) {
      TLOG(error) << "Can't draw random bytes for the secret key";
      return false;
    }
  }
  impl_ = std::make_shared<SecretKeyImpl>(std::move(secret), prfType_);
  return true;
}

const std::uint8_t* SecretKey::secret() const { return impl_ ? impl_->secret().data() : nullptr; }

std::size_t SecretKey::secretSize() const { return impl_ ? impl_->secret().size() : 0; }

bool SecretKey::append(std::size_t length, const std::uint8_t* bytes) {
  if (!impl_) {
    TLOG(error) << "append before generate";
    return false;
  }
  if (bytes == nullptr && length > 0) return false;
  impl_->append(bytes, length);
  return true;
}

bool SecretKey::complete(std::size_t length) {
  cleanse(keyMaterial_);
  keyMaterial_.clear();
  // Without an own secret the material would be predictable.
  if (!impl_) {
    TLOG(error) << "complete before generate";
    return false;
  }
  if (impl_->appended().empty()) TLOG(warn) << "no data appended before completing";
  keyMaterial_ = Prf(impl_->prfType()).expand(impl_->secret(), impl_->appended(), length);
  // expand() returns nothing on failure, so the size decides; a length of 0 counts as success.
  return keyMaterial_.size() == length;
}

}  // namespace tarvo
