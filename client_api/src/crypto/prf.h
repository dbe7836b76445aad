// The pseudo-random function beneath the key derivation: HMAC-SHA1 or HMAC-SHA256 and an
// expansion equal to HKDF-Expand (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

class Prf {
 public:
  // The PRF types. Any other value is a programming error (the process ends when it is used).
  static constexpr int kHmacSha1 = 0;
  static constexpr int kHmacSha256 = 1;

  explicit Prf(int type) : type_(type) {}
  int type() const { return type_; }

  // Output length of one HMAC: 20 or 32.
  std::size_t length() const;

  // The HMAC of `data` under `key`; empty when OpenSSL fails.
  std::vector<std::uint8_t> hmac(const std::vector<std::uint8_t>& key,
                                 const std::vector<std::uint8_t>& data) const;

  // HKDF-Expand with PRK `key` and info `seed`: exactly `length` bytes, or empty when OpenSSL
  // fails. `length` above 255 * length() is a programming error (the process ends).
  std::vector<std::uint8_t> expand(const std::vector<std::uint8_t>& key,
                                   const std::vector<std::uint8_t>& seed, std::size_t length) const;

 private:
  const char* digestName() const;

  int type_;
};

}  // namespace tarvo
