/*
 * Computes a short check value over a message with one of four algorithms, chosen by a numeric
 * code when a KeyedHash is built, and compares it with received bytes. The KeyedHash constructor
 * cuts the key out of a larger block of key material and creates one implementation object, which
 * takes in the key at once. Data then goes through update, final writes the result into the base
 * class's output buffer, and verify compares against that buffer, so final has to run before
 * verify. The plain sum and SHA-1 variants feed the key in as the first data bytes, while the HMAC
 * variants key their OpenSSL context instead.
 */
#include "crypto/keyedhash.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/internal_error.h"
#include "crypto/openssl_ptr.h"
#include "crypto/secretkey.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {

// The name is the hash's own prefix ("CPcp: "), so fatal lines name the hash that failed.
#define TARVO_HASH_FATAL(text) TARVO_INTERNAL_ERROR(this->name() << text)

class KeyedHashImplSum : public KeyedHashImplA {
 public:
  KeyedHashImplSum(const std::string& name, const std::uint8_t* key, std::size_t keyLength)
      : KeyedHashImplA(name, 4, 4) {
    // During construction this virtual call resolves to this class's own update, and sum_ is
    // already zero because member initialisers run before the body.
    update(key, keyLength);
  }
  void update(const std::uint8_t* bytes, std::size_t length) override {
    // Unsigned arithmetic wraps modulo 2^32, so long input is well defined. Byte order in the
    // message does not affect the sum.
    for (std::size_t i = 0; i < length; ++i) sum_ += bytes[i];
  }
  void final(const char* text) override {
    if (text != nullptr) update(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    std::uint8_t* out = output();
    // Most significant byte first, whatever the host's byte order: bytes FF and 02 sum to 257 and
    // give 00 00 01 01.
    out[0] = static_cast<std::uint8_t>(sum_ >> 24);
    out[1] = static_cast<std::uint8_t>(sum_ >> 16);
    out[2] = static_cast<std::uint8_t>(sum_ >> 8);
    out[3] = static_cast<std::uint8_t>(sum_);
  }

 private:
  std::uint32_t sum_ = 0;
};

class KeyedHashImplSHA1 : public KeyedHashImplA {
 public:
  KeyedHashImplSHA1(const std::string& name, const std::uint8_t* key, std::size_t keyLength)
      : KeyedHashImplA(name, 12, 64), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
      TARVO_HASH_FATAL("EVP_DigestInit_ex");
    }
    update(key, keyLength);
  }
  void update(const std::uint8_t* bytes, std::size_t length) override {
    if (EVP_DigestUpdate(ctx_.get(), bytes, length) != 1) TARVO_HASH_FATAL("EVP_DigestUpdate");
  }
  void final(const char* text) override {
    if (text != nullptr) update(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    unsigned int length = 0;
    // OpenSSL writes the full 20-byte digest, so the output buffer must hold more than the 12
    // bytes that verify compares.
    if (EVP_DigestFinal_ex(ctx_.get(), output(), &length) != 1 || length != 20) {
      TARVO_HASH_FATAL("EVP_DigestFinal_ex");
    }
  }

 private:
  EvpMdCtxPtr ctx_;
};

class KeyedHashImplHMAC : public KeyedHashImplA {
 public:
  KeyedHashImplHMAC(const std::string& name, const char* digest, std::size_t size,
                    std::size_t macLength, std::size_t outputSize, const std::uint8_t* key,
                    std::size_t keyLength)
      : KeyedHashImplA(name, size, outputSize),
        macLength_(macLength),
        ctx_(newHmacContext(digest, key, keyLength)) {
    if (!ctx_) TARVO_HASH_FATAL("EVP_MAC_init");
  }
  void update(const std::uint8_t* bytes, std::size_t length) override {
    if (EVP_MAC_update(ctx_.get(), bytes, length) != 1) TARVO_HASH_FATAL("EVP_MAC_update");
  }
  void final(const char* text) override {
    if (text != nullptr) update(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    std::size_t tmp = 0;
    // macLength_ is the full MAC length, not the truncated size: for SHA1, 20 bytes are written
    // and 12 compared.
    if (EVP_MAC_final(ctx_.get(), output(), &tmp, macLength_) != 1 || tmp != macLength_) {
      TARVO_HASH_FATAL("tmp != SIZEKEY " << tmp);
    }
  }

 private:
  std::size_t macLength_;
  EvpMacCtxPtr ctx_;
};

class KeyedHashImplHMAC_SHA1 : public KeyedHashImplHMAC {
 public:
  KeyedHashImplHMAC_SHA1(const std::string& name, const std::uint8_t* key, std::size_t keyLength)
      : KeyedHashImplHMAC(name, "SHA1", 12, 20, 64, key, keyLength) {}
};

class KeyedHashImplHMAC_SHA256 : public KeyedHashImplHMAC {
 public:
  KeyedHashImplHMAC_SHA256(const std::string& name, const std::uint8_t* key, std::size_t keyLength)
      : KeyedHashImplHMAC(name, "SHA256", 16, 32, 32, key, keyLength) {}
};

#undef TARVO_HASH_FATAL

}  // namespace

bool KeyedHashImplA::verify(const std::uint8_t* bytes, std::size_t length) const {
  if (length != size_) {
    TLOG(trace) << name_ << "len != size()";
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how many leading bytes matched.
  return bytes != nullptr && CRYPTO_memcmp(bytes, out_.data(), size_) == 0;
}

KeyedHash::KeyedHash(const std::string& name, int code, const SecretKey& key, std::size_t offset,
                     std::size_t len)
    : KeyedHash(name, code, key.keyMaterial(), offset, len) {}

KeyedHash::KeyedHash(const std::string& name, int code,
                     const std::vector<std::uint8_t>& keyMaterial, std::size_t offset,
                     std::size_t len)
    : name_(name + ": ") {
  const std::size_t size = keyMaterial.size();
  // Testing offset first keeps size - offset from wrapping, and offset + len is never formed. With
  // 72 bytes and offset 60, len 12 passes and 13 fails.
  if (offset > size || len > size - offset) {
    TARVO_INTERNAL_ERROR(name_ << "Not Enough key material: " << offset << '+' << len << '>'
                               << size);
  }
  // Zero means the rest of the material: 96 bytes with offset 64 give a 32-byte key.
  if (len == 0) len = size - offset;
  const std::uint8_t* key = keyMaterial.data() + offset;
  switch (code) {
    case kSum:
      impl_ = std::make_unique<KeyedHashImplSum>(name_, key, len);
      break;
    case kSha1:
      impl_ = std::make_unique<KeyedHashImplSHA1>(name_, key, len);
      break;
    case kHmacSha1:
      impl_ = std::make_unique<KeyedHashImplHMAC_SHA1>(name_, key, len);
      break;
    case kHmacSha256:
      impl_ = std::make_unique<KeyedHashImplHMAC_SHA256>(name_, key, len);
      break;
    default:
      TARVO_INTERNAL_ERROR(name_ << "Illegal hashing algorithm");
  }
}

KeyedHash::~KeyedHash() = default;

// These lengths must stay equal to the sizes the implementation constructors pass to the base
// class, since verify rejects any other length.
std::size_t KeyedHash::hashLength(int code) {
  switch (code) {
    case kSum:
      return 4;
    case kSha1:
    case kHmacSha1:
      return 12;
    case kHmacSha256:
      return 16;
    default:
      TARVO_INTERNAL_ERROR("Illegal hashing algorithm");
  }
}

}  // namespace tarvo
