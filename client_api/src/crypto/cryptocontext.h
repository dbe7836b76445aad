// The crypto library's set-up at library load, and the per-connection crypto state of the peer
// protocol (`CryptoContext`).
//
// OpenSSL 3 locks internally, so no locking callback or lock table is installed; the one static
// instance of `OpenSslGlobalInit` loads the algorithms and error texts before any export can run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/instance_tracker.h"
#include "crypto/secretkey.h"
#include "crypto/sharedkeycrypto.h"

namespace tarvo {

class Certificate;

class OpenSslGlobalInit {
 public:
  OpenSslGlobalInit();
  ~OpenSslGlobalInit();
  OpenSslGlobalInit(const OpenSslGlobalInit&) = delete;
  OpenSslGlobalInit& operator=(const OpenSslGlobalInit&) = delete;

  // True once the static instance has set the crypto library up (and before its clean-up).
  static bool ready();
};

// The crypto state of one connection attempt: own and peer certificates, the handshake's crypto
// codes, the shared secret and, in the data phase, the shared-key cipher.
//
// RSA operations work in blocks of one 1024-bit RSA operation (the size peers speak); every
// other key size is refused. Operations returning int give the bytes produced, or -1 (logged);
// nothing throws. A context has no lock: the handshake sets it up, then the connection's send
// and receive paths use it one at a time.
class CryptoContext {
 public:
  // Crypto codes. Bits 0-1 kind (1 sign, 2 encrypt, 3 keyed hash), 0x4 RSA key, 0x8 shared-key
  // data scheme, bits 4-7 RSA padding, 8-11 hash, 12-15 shared-key cipher.
  static constexpr int SIGN_W_NULL = 1;
  static constexpr int CRYPT_W_NULL = 2;
  static constexpr int HASH_SUM = 3;
  static constexpr int CRYPT_W_NULL_DATA = 10;
  static constexpr int SIGN_W_PRIVATE_PKCS1 = 21;
  static constexpr int CRYPT_W_PUBLIC_PKCS1 = 22;
  static constexpr int CRYPT_W_PUBLIC_OAEP = 38;
  static constexpr int HASH_SHA1 = 259;
  static constexpr int HASH_HMAC_SHA1 = 515;
  static constexpr int HASH_HMAC_SHA256 = 771;
  static constexpr int CRYPT_W_BF_HMAC_SHA1 = 4618;
  static constexpr int CRYPT_W_AES_CBC_HMAC_SHA256 = 8970;

  // One RSA operation: 1024-bit keys only.
  static constexpr std::size_t kRsaSize = 128;
  static constexpr std::size_t kPkcs1Chunk = 116;
  static constexpr std::size_t kOaepChunk = 86;
  // Bytes of the data keys for code 8970.
  static constexpr std::size_t kDataKeyLength = 96;

  CryptoContext();
  ~CryptoContext();
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;

  // Handshake codes: null crypto 1, 1, 2 and hash 3; otherwise 21, 21, 22 and hash 515.
  void initCodes(bool nullCrypto);

  // Signs with the own private key (code 21), in chunks of 116 bytes to 128 bytes each. outLen
  // must equal the bytes produced.
  int encryptWithPrivateKey(int code, const std::uint8_t* in, std::size_t inLen, std::uint8_t* out,
                            std::size_t outLen);
  // Encrypts for the peer with its public key: code 22 (PKCS#1 v1.5, 116-byte chunks) or 38
  // (OAEP, 86-byte chunks). outLen must equal the bytes produced.
  int encryptWithPublicKey(int code, const std::uint8_t* in, std::size_t inLen, std::uint8_t* out,
                           std::size_t outLen);
  // Decrypts what the peer encrypted for this side (codes 22, 38); in 128-byte blocks.
  int decryptWithPrivateKey(int code, const std::uint8_t* in, std::size_t inLen, std::uint8_t* out,
                            std::size_t outLen);
  // Recovers what the peer signed (code 21); in 128-byte blocks.
  int decryptWithRemotePublicKey(int code, const std::uint8_t* in, std::size_t inLen,
                                 std::uint8_t* out, std::size_t outLen);

  // Sets the data code: 10, 4618 or 8970. Any other code is refused (fatal-level line), the
  // data code stays and the result is false.
  bool setDataMode(int code);
  // Prepares the data phase from the shared secret's key material: code 10 needs nothing,
  // 8970 builds the cipher (at least 96 bytes of key material); other codes fail.
  bool initDataCrypto(int direction);
  // HKDF over A (salt and info) and B (input key) to 96 bytes, then the 8970 cipher for
  // `direction` (1 client, 0 its peer). Three forms of A and B.
  bool deriveDataKeys(int direction, const std::uint8_t* a, std::size_t aLength,
                      const std::uint8_t* b, std::size_t bLength);
  bool deriveDataKeys(int direction, const std::string& a, const std::uint8_t* b16);
  // A is bytes 0-63 of the 128-byte block, B bytes 64-127.
  bool deriveDataKeys(int direction, const std::uint8_t* block128);

  // Code 8970 only: IV and cipher text of `len` plain bytes; null otherwise or without cipher.
  SharedBytes encryptData(int code, const std::uint8_t* in, std::size_t len);
  // Code 8970 only: the plain bytes; null when the message does not decrypt.
  SharedBytes decryptData(int code, const std::uint8_t* in, std::size_t len);
  // Code 8970 only: decrypts IV and cipher text in place; the plain bytes start at in + 16,
  // their number in `plainLength`. False when the message does not decrypt.
  bool decryptDataInPlace(int code, std::uint8_t* in, std::size_t len, std::size_t& plainLength);
  // Code 8970 only: IV and cipher text straight into `out` (`room` bytes); the bytes written,
  // 0 on failure.
  std::size_t encryptDataInto(int code, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                              std::size_t room);

  // Writes the integrity bytes into the last bytes of `packet`: code 8970 the truncated
  // HMAC-SHA256 (16), code 10 a 16-bit byte sum (2). The length written, or -1.
  int addIntegrity(int code, std::uint8_t* packet, std::size_t len);
  // Checks them (constant-time for the MAC): the integrity length, or -1.
  int checkIntegrity(int code, const std::uint8_t* packet, std::size_t len);

  // "SIGN_W_NULL" ..., "UNKNOWN" for codes without a name.
  static const char* codeName(int code);
  // The eleven named codes (771 is a keyed-hash code only).
  static bool isKnownCode(int code);
  // Bytes reserved on the wire for n plain bytes; 0 for other codes.
  static std::size_t encryptedSize(int code, std::size_t n);
  // Integrity bytes of a data code: 10 -> 2, 4618 -> 12, 8970 -> 16, else 0.
  static std::size_t integrityLength(int code);
  // 96 with data code 8970, else 72.
  std::size_t keyMaterialLength() const;

  // Signs and recovers, encrypts and decrypts 116 test bytes with the certificate's key pair.
  static bool selfTest(const std::shared_ptr<Certificate>& certificate);

  // The handshake codes and the three certificate slots, one per line.
  void print(std::ostream& out) const;

  int signSPAttach() const { return signSPAttach_; }
  int signSPConnect() const { return signSPConnect_; }
  int cryptSPConnect() const { return cryptSPConnect_; }
  int hashCode() const { return hashCode_; }
  void setHashCode(int code) { hashCode_ = code; }
  int dataCode() const { return dataCode_; }
  int direction() const { return direction_; }
  bool hasDataCipher() const { return static_cast<bool>(dataCipher_); }

  const std::shared_ptr<Certificate>& localCertificate() const { return local_; }
  void setLocalCertificate(std::shared_ptr<Certificate> certificate);
  const std::shared_ptr<Certificate>& remoteCertificate() const { return remote_; }
  void setRemoteCertificate(std::shared_ptr<Certificate> certificate);
  const std::shared_ptr<Certificate>& unconfirmedCertificate() const { return unconfirmed_; }
  void setUnconfirmedCertificate(std::shared_ptr<Certificate> certificate);

  SecretKey& secret() { return secret_; }
  const SecretKey& secret() const { return secret_; }

 private:
  enum class RsaOp { Sign, Encrypt, Decrypt, Recover };
  bool checkBuffers(int code, const std::uint8_t* in, std::size_t inLen, const std::uint8_t* out,
                    std::size_t outLen, bool encrypt) const;
  int rsaChunks(RsaOp op, int code, const std::uint8_t* in, std::size_t inLen, std::uint8_t* out,
                std::size_t outLen);
  bool installDataCipher(int direction, const std::vector<std::uint8_t>& keyMaterial);

  InstanceTracker tracker_{"tarvo::CryptoContext"};
  int signSPAttach_ = SIGN_W_PRIVATE_PKCS1;
  int signSPConnect_ = SIGN_W_PRIVATE_PKCS1;
  int cryptSPConnect_ = CRYPT_W_PUBLIC_PKCS1;
  int hashCode_ = HASH_HMAC_SHA1;
  int dataCode_ = CRYPT_W_BF_HMAC_SHA1;
  std::shared_ptr<Certificate> local_;
  std::shared_ptr<Certificate> remote_;
  std::shared_ptr<Certificate> unconfirmed_;
  int direction_ = 0;
  SecretKey secret_{0};
  std::shared_ptr<SharedKeyCrypto> dataCipher_;
};

// A new context in a shared pointer (trace line with its address and data code).
std::shared_ptr<CryptoContext> makeCryptoContext();

// The 96 bytes of key material of the data keys: HKDF-SHA256 with salt and info A, input key
// B. Empty when OpenSSL fails. The caller wipes them.
std::vector<std::uint8_t> deriveDataKeyMaterial(const std::uint8_t* a, std::size_t aLength,
                                                const std::uint8_t* b, std::size_t bLength);

// Fills 128 bytes with four runs of 32 bytes from the private random generator; false (and a
// zeroed block) when the generator fails.
bool fillKeyExchangeBlock(std::uint8_t* block128);
// Constant-time equality of two 32-byte values.
bool keysEqual32(const std::uint8_t* a, const std::uint8_t* b);

std::ostream& operator<<(std::ostream& out, const CryptoContext& context);

}  // namespace tarvo
