// The shared secret of a connection: an own random secret, the peer's bytes appended to it, and
// the key material expanded from both.
//
// Not thread-safe: one handshake uses it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/prf.h"

namespace tarvo {

class SecretKeyImpl {
 public:
  SecretKeyImpl(std::vector<std::uint8_t> secret, int prfType)
      : secret_(std::move(secret)), prfType_(prfType) {}
  ~SecretKeyImpl();
  SecretKeyImpl(const SecretKeyImpl&) = delete;
  SecretKeyImpl& operator=(const SecretKeyImpl&) = delete;

  const std::vector<std::uint8_t>& secret() const { return secret_; }
  const std::vector<std::uint8_t>& appended() const { return appended_; }
  int prfType() const { return prfType_; }
  void append(const std::uint8_t* bytes, std::size_t length);

 private:
  std::vector<std::uint8_t> secret_;
  std::vector<std::uint8_t> appended_;
  int prfType_;
};

class SecretKey {
 public:
  // The most own-secret bytes drawn at random.
  static constexpr std::size_t kMaxRandomSecret = 64;

  explicit SecretKey(int prfType = Prf::kHmacSha1) : prfType_(prfType) {}
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  // Starts over with a new own secret:
  //  - data1 given, len1 > 0: data1, then data2 when given with len2 > 0;
  //  - data1 given, len1 = 0: 64 random bytes;
  //  - data1 null: len1 random bytes (0 or more than 64 mean 64).
  // False when the random generator fails; the key is then empty.
  bool generate(std::size_t len1 = 0, const std::uint8_t* data1 = nullptr, std::size_t len2 = 0,
                const std::uint8_t* data2 = nullptr);

  // The own secret (empty before generate()); sent to the peer.
  const std::uint8_t* secret() const;
  std::size_t secretSize() const;

  // Appends the peer's bytes. False (and nothing kept) before generate().
  bool append(std::size_t length, const std::uint8_t* bytes);

  // Expands own secret and appended bytes into `length` bytes of key material. False, with
  // empty key material, before generate() or when the PRF fails.
  bool complete(std::size_t length);

  // The completed key material (empty before complete()).
  const std::vector<std::uint8_t>& keyMaterial() const { return keyMaterial_; }
  int prfType() const { return prfType_; }

 private:
  std::shared_ptr<SecretKeyImpl> impl_;
  std::vector<std::uint8_t> keyMaterial_;
  int prfType_;
};

}  // namespace tarvo
