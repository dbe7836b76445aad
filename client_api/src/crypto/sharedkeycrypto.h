// The data-phase cipher of a connection: AES-128-CBC with PKCS#7 padding and a fresh IV per
// message, and HMAC-SHA256 cut to 16 bytes as the integrity bytes at the end of each packet.
//
// Both peers build it from the same 96 bytes of key material; the direction byte makes one
// side's sending keys the other side's receiving keys. An object keeps state between calls
// (IV chain, restarted contexts) and has no lock: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/instance_tracker.h"
#include "crypto/openssl_ptr.h"

namespace tarvo {

using SharedBytes = std::shared_ptr<std::vector<std::uint8_t>>;

class SharedKeyCrypto {
 public:
  SharedKeyCrypto() = default;
  SharedKeyCrypto(const SharedKeyCrypto&) = delete;
  SharedKeyCrypto& operator=(const SharedKeyCrypto&) = delete;
  virtual ~SharedKeyCrypto() = default;

  // IV followed by the cipher text of `length` plain bytes; null on failure.
  virtual SharedBytes encrypt(const std::uint8_t* plain, std::size_t length) = 0;
  // The plain bytes of a message made by the peer's encrypt() (possibly none); null when the
  // message is shorter than an IV, its padding is wrong or OpenSSL fails.
  virtual SharedBytes decrypt(const std::uint8_t* message, std::size_t length) = 0;
  // Writes IV and cipher text of `length` plain bytes to `out` (`room` bytes; `plain` may not
  // overlap it): the bytes written, 0 on failure or when `room` is less than sealedSize().
  virtual std::size_t encryptInto(const std::uint8_t* plain, std::size_t length, std::uint8_t* out,
                                  std::size_t room) = 0;
  // Decrypts a message made by the peer's encrypt() in place: the plain bytes end up at
  // message + 16 (the IV's room is kept). Their number in `plainLength`; false as decrypt().
  virtual bool decryptInPlace(std::uint8_t* message, std::size_t length,
                              std::size_t& plainLength) = 0;
  // Writes the MAC of bytes [0, length - 16) over the last 16 bytes; false when length < 16.
  virtual bool addMac(std::uint8_t* packet, std::size_t length) = 0;
  // True when the last 16 bytes are the MAC of the bytes before them (constant-time compare).
  virtual bool verifyMac(const std::uint8_t* packet, std::size_t length) = 0;
  // Number of integrity bytes: 16.
  virtual std::size_t macLength() const = 0;
};

class SharedKeyCryptoAES : public SharedKeyCrypto {
 public:
  static constexpr std::size_t kKeyMaterialLength = 96;
  static constexpr std::size_t kBlock = 16;
  static constexpr std::size_t kMacLength = 16;

  SharedBytes encrypt(const std::uint8_t* plain, std::size_t length) override;
  SharedBytes decrypt(const std::uint8_t* message, std::size_t length) override;
  std::size_t encryptInto(const std::uint8_t* plain, std::size_t length, std::uint8_t* out,
                          std::size_t room) override;
  bool decryptInPlace(std::uint8_t* message, std::size_t length, std::size_t& plainLength) override;
  // IV, cipher text and padding of `length` plain bytes.
  static std::size_t sealedSize(std::size_t length) {
    return kBlock + (length / kBlock + 1) * kBlock;
  }
  bool addMac(std::uint8_t* packet, std::size_t length) override;
  bool verifyMac(const std::uint8_t* packet, std::size_t length) override;
  std::size_t macLength() const override { return kMacLength; }

 private:
  friend std::shared_ptr<SharedKeyCrypto> makeSharedKeyCryptoAES(
      const std::vector<std::uint8_t>& keyMaterial, int direction);
  SharedKeyCryptoAES() = default;

  // The first 16 bytes of the MAC of [0, length - 16) into `mac`.
  bool computeMac(EVP_MAC_CTX* ctx, const std::uint8_t* packet, std::size_t length,
                  std::uint8_t* mac);
  bool nextIv(std::uint8_t* iv);
  // Decrypts `cipherLength` bytes after the IV at `message` into `out` (which may be
  // message + 16): the plain length, or -1.
  long decryptTo(const std::uint8_t* message, std::size_t length, std::uint8_t* out);

  EvpMacCtxPtr sendMac_;
  EvpMacCtxPtr receiveMac_;
  EvpCipherCtxPtr encrypt_;
  EvpCipherCtxPtr decrypt_;
  EvpCipherCtxPtr ivGenerator_;
  InstanceTracker tracker_{"tarvo::SharedKeyCryptoAES"};
};

// The cipher for `direction` (1 for the client, 0 for its peer) from the first 96 bytes of
// `keyMaterial`; null (not logged) when there are fewer than 96 bytes, the direction is not 0
// or 1, or OpenSSL fails.
std::shared_ptr<SharedKeyCrypto> makeSharedKeyCryptoAES(
    const std::vector<std::uint8_t>& keyMaterial, int direction);

}  // namespace tarvo
