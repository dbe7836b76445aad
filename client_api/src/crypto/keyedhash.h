// Keyed hashes that authenticate handshake packets, chosen by the hash code of a crypto code
// and cut to the first bytes of the digest:
//   3 sum (4 bytes), 259 SHA-1 (12 of 20), 515 HMAC-SHA1 (12 of 20), 771 HMAC-SHA256 (16 of 32).
//
// Use: update() for every packet part, final() once, then digest()/size() to send or verify()
// to check. Not reusable and not thread-safe. Codes, offsets and lengths are the library's own
// values: one outside the table, or too little key material, ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class SecretKey;

class KeyedHashImpl {
 public:
  KeyedHashImpl() = default;
  KeyedHashImpl(const KeyedHashImpl&) = delete;
  KeyedHashImpl& operator=(const KeyedHashImpl&) = delete;
  virtual ~KeyedHashImpl() = default;

  // Number of digest bytes kept.
  virtual std::size_t size() const = 0;
  // The output that final() fills (size() bytes are meaningful).
  virtual const std::uint8_t* digest() const = 0;
  virtual void update(const std::uint8_t* bytes, std::size_t length) = 0;
  // Adds the characters of `text` (not its terminator) when given, then computes the digest.
  virtual void final(const char* text = nullptr) = 0;
  // True when `length` is size() and the bytes equal the kept digest (constant time).
  virtual bool verify(const std::uint8_t* bytes, std::size_t length) const = 0;
};

// Shared part of the four variants: name, kept length, output buffer.
class KeyedHashImplA : public KeyedHashImpl {
 public:
  std::size_t size() const override { return size_; }
  const std::uint8_t* digest() const override { return out_.data(); }
  bool verify(const std::uint8_t* bytes, std::size_t length) const override;

 protected:
  KeyedHashImplA(const std::string& name, std::size_t size, std::size_t outputSize)
      : name_(name), size_(size), out_(outputSize, 0) {}
  std::uint8_t* output() { return out_.data(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::size_t size_;
  std::vector<std::uint8_t> out_;
};

class KeyedHash {
 public:
  static constexpr int kSum = 3;
  static constexpr int kSha1 = 259;
  static constexpr int kHmacSha1 = 515;
  static constexpr int kHmacSha256 = 771;

  // Keys the hash with `len` bytes of the key's material from `offset` (len 0: to the end).
  KeyedHash(const std::string& name, int code, const SecretKey& key, std::size_t offset,
            std::size_t len);
  // The same over raw key material.
  KeyedHash(const std::string& name, int code, const std::vector<std::uint8_t>& keyMaterial,
            std::size_t offset, std::size_t len);
  ~KeyedHash();
  KeyedHash(const KeyedHash&) = delete;
  KeyedHash& operator=(const KeyedHash&) = delete;

  // Kept digest length for a code: 4, 12, 12, 16.
  static std::size_t hashLength(int code);

  KeyedHashImpl& impl() { return *impl_; }
  const KeyedHashImpl& impl() const { return *impl_; }
  KeyedHashImpl* operator->() { return impl_.get(); }
  const KeyedHashImpl* operator->() const { return impl_.get(); }
  // The given name followed by ": ".
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<KeyedHashImpl> impl_;
};

}  // namespace tarvo
