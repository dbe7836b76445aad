/*
 * Encrypts, decrypts and authenticates packets with AES-128-CBC and truncated HMAC-SHA256. The
 * factory slices the key material into separate keys for each direction and builds long-lived
 * contexts; packet calls restart them with a new IV or an empty MAC state instead of keying again.
 * A sealed message is the IV followed by the cipher text. Decryption does not check the MAC, which
 * is a call of its own. The contexts change during calls and no lock guards them here, so calls on
 * one object must not overlap.
 */
#include "crypto/sharedkeycrypto.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "crypto/random.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

constexpr std::size_t kBlock = SharedKeyCryptoAES::kBlock;
constexpr std::size_t kMacLength = SharedKeyCryptoAES::kMacLength;
constexpr std::size_t kFullMac = 32;

// A null `iv` sets the key alone; encryptInto() and decryptTo() supply an IV for each message
// later.
EvpCipherCtxPtr newCipher(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  if (!ctx || EVP_CIPHER_get_key_length(cipher) != 16) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return nullptr;
  return ctx;
}

}  // namespace

// The material holds two 16-byte AES keys at 0 and 16, then two 32-byte MAC keys at 32 and 64.
// Direction 0 decrypts with bytes 0-15, encrypts with 16-31, checks MACs with 32-63 and makes them
// with 64-95; direction 1 swaps each pair. Two peers with the same material must therefore use
// opposite directions.
std::shared_ptr<SharedKeyCrypto> makeSharedKeyCryptoAES(const std::vector<std::uint8_t>& material,
                                                        int direction) {
  if (material.size() < SharedKeyCryptoAES::kKeyMaterialLength) return nullptr;
  if (direction != 0 && direction != 1) return nullptr;
  const std::size_t d = static_cast<std::size_t>(direction);
  const std::size_t e = 1 - d;
  const std::uint8_t* m = material.data();

  std::shared_ptr<SharedKeyCryptoAES> crypto(new SharedKeyCryptoAES);
  crypto->receiveMac_ = newHmacContext("SHA256", m + 32 + 32 * d, 32);
  if (!crypto->receiveMac_) return nullptr;
  crypto->sendMac_ = newHmacContext("SHA256", m + 32 + 32 * e, 32);
  if (!crypto->sendMac_) return nullptr;
  crypto->encrypt_ = newCipher(true, m + 16 * e, nullptr);
  if (!crypto->encrypt_) return nullptr;
  crypto->decrypt_ = newCipher(false, m + 16 * d, nullptr);
  if (!crypto->decrypt_) return nullptr;

  // Random key and start IV for the IV generator; the context keeps its own copy, so the seed is
  // wiped at once.
  std::uint8_t seed[2 * kBlock];
  if (Random(true).fillBytes(seed, sizeof seed) != 1) return nullptr;
  crypto->ivGenerator_ = newCipher(true, seed, seed + kBlock);
  OPENSSL_cleanse(seed, sizeof seed);
  if (!crypto->ivGenerator_ || EVP_CIPHER_CTX_set_padding(crypto->ivGenerator_.get(), 0) != 1) {
    return nullptr;
  }
  return crypto;
}

// CBC needs IVs that cannot be predicted, which the generator's random key provides. False only
// when the fallback draw fails too.
bool SharedKeyCryptoAES::nextIv(std::uint8_t* iv) {
  // Each IV is the next block of the generator's CBC chain over zero bytes.
  static const std::uint8_t kZero[kBlock] = {};
  int written = 0;
  if (EVP_EncryptUpdate(ivGenerator_.get(), iv, &written, kZero, kBlock) == 1 &&
      written == static_cast<int>(kBlock)) {
    return true;
  }
  TLOG(error) << "Failed to generate iv data, fallback to slow method";
  return Random(false).fillBytes(iv, kBlock) == 1;
}

// For 20 plain bytes the update writes 16 and the final step 16 more (4 of data, 12 of padding);
// with the 16-byte IV the result is 48. Success counts at least the IV, so 0 can mean failure.
std::size_t SharedKeyCryptoAES::encryptInto(const std::uint8_t* plain, std::size_t length,
                                            std::uint8_t* out, std::size_t room) {
  if ((plain == nullptr && length > 0) || out == nullptr) return 0;
  // OpenSSL takes int lengths; the margin leaves space for the IV and a full padding block.
  if (length > static_cast<std::size_t>(INT_MAX) - 2 * kBlock) return 0;
  if (room < sealedSize(length)) return 0;
  std::uint8_t* iv = out;
  if (!nextIv(iv)) return 0;
  // Null cipher and key keep those set at creation; the new IV also starts a fresh message.
  if (EVP_EncryptInit_ex(encrypt_.get(), nullptr, nullptr, nullptr, iv) != 1) return 0;
  int body = 0;
  if (EVP_EncryptUpdate(encrypt_.get(), iv + kBlock, &body, plain, static_cast<int>(length)) != 1) {
    return 0;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(encrypt_.get(), iv + kBlock + body, &tail) != 1) {
    TLOG(error) << "EVP_EncryptFinal_ex";
    return 0;
  }
  return kBlock + static_cast<std::size_t>(body) + static_cast<std::size_t>(tail);
}

SharedBytes SharedKeyCryptoAES::encrypt(const std::uint8_t* plain, std::size_t length) {
  if (plain == nullptr && length > 0) return nullptr;
  if (length > static_cast<std::size_t>(INT_MAX) - 2 * kBlock) return nullptr;
  auto out = std::make_shared<std::vector<std::uint8_t>>(sealedSize(length));
  const std::size_t written = encryptInto(plain, length, out->data(), out->size());
  if (written == 0) return nullptr;
  out->resize(written);
  return out;
}

// Failure is -1 because 0 is a valid result: a single block of pure padding decrypts to empty
// text. A 48-byte message made from 20 plain bytes has 32 cipher bytes; the update gives 16 and
// the final step 4.
long SharedKeyCryptoAES::decryptTo(const std::uint8_t* message, std::size_t length,
                                   std::uint8_t* out) {
  if (message == nullptr || length < kBlock) return -1;
  if (length > static_cast<std::size_t>(INT_MAX)) return -1;
  // The IV is read here, before the cipher text (which may be overwritten) is touched.
  if (EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, nullptr, message) != 1) {
    TLOG(error) << "EVP_DecryptInit_ex";
    return -1;
  }
  const std::size_t cipherLength = length - kBlock;
  int body = 0;
  if (EVP_DecryptUpdate(decrypt_.get(), out, &body, message + kBlock,
                        static_cast<int>(cipherLength)) != 1) {
    TLOG(error) << "EVP_DecryptUpdate";
    return -1;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(decrypt_.get(), out + body, &tail) != 1) {
    TLOG(error) << "EVP_DecryptFinal_ex";
    return -1;
  }
  return static_cast<long>(body) + tail;
}

// A MAC that covers the cipher text has to be checked before this call, since those bytes are
// overwritten, possibly even when it fails.
bool SharedKeyCryptoAES::decryptInPlace(std::uint8_t* message, std::size_t length,
                                        std::size_t& plainLength) {
  // CBC decrypts in place: each block needs only its own and the previous cipher block, and
  // the output never runs ahead of the input.
  const long n = decryptTo(message, length, message + kBlock);
  if (n < 0) return false;
  plainLength = static_cast<std::size_t>(n);
  return true;
}

SharedBytes SharedKeyCryptoAES::decrypt(const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length < kBlock) return nullptr;
  // Room for the update's output plus one block held back for the padding check.
  auto out = std::make_shared<std::vector<std::uint8_t>>(length);
  const long n = decryptTo(message, length, out->data());
  if (n < 0) return nullptr;
  out->resize(static_cast<std::size_t>(n));
  return out;
}

// Callers must ensure length >= kMacLength, or the subtraction wraps to a huge size. The MAC
// covers everything before its own slot at the packet's end.
bool SharedKeyCryptoAES::computeMac(EVP_MAC_CTX* ctx, const std::uint8_t* packet,
                                    std::size_t length, std::uint8_t* mac) {
  std::uint8_t full[kFullMac];
  std::size_t written = 0;
  // Restarting without a key keeps the one the context was made with.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx, packet, length - kMacLength) != 1 ||
      EVP_MAC_final(ctx, full, &written, sizeof full) != 1 || written != kFullMac) {
    return false;
  }
  std::memcpy(mac, full, kMacLength);
  return true;
}

// `length` includes the MAC slot: the last kMacLength bytes of the packet are overwritten here.
bool SharedKeyCryptoAES::addMac(std::uint8_t* packet, std::size_t length) {
  if (packet == nullptr || length < kMacLength) return false;
  std::uint8_t mac[kMacLength];
  if (!computeMac(sendMac_.get(), packet, length, mac)) return false;
  std::memcpy(packet + length - kMacLength, mac, kMacLength);
  return true;
}

bool SharedKeyCryptoAES::verifyMac(const std::uint8_t* packet, std::size_t length) {
  if (packet == nullptr || length < kMacLength) return false;
  std::uint8_t mac[kMacLength];
  if (!computeMac(receiveMac_.get(), packet, length, mac)) return false;
  // Compares in constant time, so timing does not tell how many leading bytes matched.
  return CRYPTO_memcmp(mac, packet + length - kMacLength, kMacLength) == 0;
}

}  // namespace tarvo
