/*
 * Encrypts, signs and checks messages in two phases. In the RSA phase four thin public methods
 * lead into rsaChunks, which picks the local or remote certificate's key and works block by block.
 * For the data phase, setDataMode with initDataCrypto, or deriveDataKeys alone, installs the
 * shared-key cipher that the data methods and the integrity methods for AES then use; without it
 * they fail. The caller passes the algorithm code to each operation, and it is checked there
 * rather than taken from the stored codes. A static object sets OpenSSL up when the library is
 * loaded and publishes the outcome through a flag.
 */
#include "crypto/cryptocontext.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/openssl_ptr.h"
#include "crypto/prf.h"
#include "crypto/random.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(CRYPTO)

namespace tarvo {

namespace {
// Constant-initialised, so another static initialiser that asks ready() too early reads false
// rather than an undefined value.
std::atomic<bool> g_ready{false};
}  // namespace

OpenSslGlobalInit::OpenSslGlobalInit() {
  TLOG(info) << "Calling OpenSSL_add_all_algorithms()";
  // All ciphers and digests and the error texts. The configuration file is neither loaded nor
  // refused here: OPENSSL_INIT_NO_LOAD_CONFIG would stop the TLS library from loading it later.
  const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                      nullptr) == 1;
  if (!ok) TLOG(error) << "OpenSSL initialisation failed";
  // Pairs with the acquire load in ready(): a thread that reads true also sees the finished
  // initialisation.
  g_ready.store(ok, std::memory_order_release);
}

OpenSslGlobalInit::~OpenSslGlobalInit() {
  // The flag falls before the clean-up, so that ready() no longer answers true while it runs.
  g_ready.store(false, std::memory_order_release);
  // Frees this thread's error queue; OpenSSL releases its global state itself at process exit,
  // after every static object that may still use it.
  OPENSSL_thread_stop();
}

bool OpenSslGlobalInit::ready() { return g_ready.load(std::memory_order_acquire); }

namespace {
// Constructed during static initialisation, before any export can be called.
OpenSslGlobalInit g_openSslGlobalInit;

// Writes "0x" and the value in hexadecimal, leaving the stream decimal.
struct Hex {
  explicit Hex(unsigned long v) : value(v) {}
  unsigned long value;
};
std::ostream& operator<<(std::ostream& out, const Hex& hex) {
  return out << std::hex << hex.value << std::dec;
}

// Overwrites the contents but keeps the size. OPENSSL_cleanse is used because a plain memset just
// before the memory is freed may be optimised away.
void cleanse(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The oldest queued OpenSSL error, and the queue emptied.
std::string takeOpensslError() {
  // The text is taken before the queue is emptied; an error left queued would be reported as the
  // cause of a later, unrelated failure.
  std::string text = opensslErrorText();
  ERR_clear_error();
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

// Sum of the bytes modulo 65536. Should the 32-bit sum wrap on a very long input, its low 16 bits
// stay right, because 2^32 is a multiple of 2^16.
std::uint16_t byteSum(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

}  // namespace

// ---- construction and codes

CryptoContext::CryptoContext() = default;

CryptoContext::~CryptoContext() = default;

std::shared_ptr<CryptoContext> makeCryptoContext() {
  auto context = std::make_shared<CryptoContext>();
  TLOG(trace) << "CONSTRUCT CRYPTOCONTEXT[" << static_cast<const void*>(context.get())
              << "] code=0x" << Hex(static_cast<unsigned long>(context->dataCode()));
  return context;
}

// Chooses the codes of the handshake only; the data code is left alone and is changed by
// setDataMode or deriveDataKeys.
void CryptoContext::initCodes(bool nullCrypto) {
  if (nullCrypto) {
    signSPAttach_ = SIGN_W_NULL;
    signSPConnect_ = SIGN_W_NULL;
    cryptSPConnect_ = CRYPT_W_NULL;
    hashCode_ = HASH_SUM;
  } else {
    signSPAttach_ = SIGN_W_PRIVATE_PKCS1;
    signSPConnect_ = SIGN_W_PRIVATE_PKCS1;
    cryptSPConnect_ = CRYPT_W_PUBLIC_PKCS1;
    hashCode_ = HASH_HMAC_SHA1;
  }
}

// Also the list of valid codes: isKnownCode accepts exactly those that get a name here, so a new
// code needs a case in this switch.
const char* CryptoContext::codeName(int code) {
  switch (code) {
    case SIGN_W_NULL:
      return "SIGN_W_NULL";
    case CRYPT_W_NULL:
      return "CRYPT_W_NULL";
    case HASH_SUM:
      return "HASH_SUM";
    case CRYPT_W_NULL_DATA:
      return "CRYPT_W_NULL_DATA";
    case SIGN_W_PRIVATE_PKCS1:
      return "SIGN_W_PRIVATE_PKCS1";
    case CRYPT_W_PUBLIC_PKCS1:
      return "CRYPT_W_PUBLIC_PKCS1";
    case CRYPT_W_PUBLIC_OAEP:
      return "CRYPT_W_PUBLIC_OAEP";
    case HASH_SHA1:
      return "HASH_SHA1";
    case HASH_HMAC_SHA1:
      return "HASH_HMAC_SHA1";
    case CRYPT_W_BF_HMAC_SHA1:
      return "CRYPT_W_BF_HMAC_SHA1";
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return "CRYPT_W_AES_CBC_HMAC_SHA256";
    default:
      return "UNKNOWN";
  }
}

bool CryptoContext::isKnownCode(int code) { return std::strcmp(codeName(code), "UNKNOWN") != 0; }

// Output size for n input bytes, or 0 for a code that does not encrypt, such as the hash codes.
// checkBuffers relies on that 0 to reject a code, so a new cipher needs its case here.
std::size_t CryptoContext::encryptedSize(int code, std::size_t n) {
  switch (code) {
    case SIGN_W_NULL:
      // Goes to the next multiple of 128 strictly above n: 127 gives 128, but 128 gives 256.
      // checkBuffers allows for this by passing one byte less.
      return (n & ~std::size_t{127}) + 128;
    case CRYPT_W_NULL:
      return (n & ~std::size_t{1}) + 2;
    case CRYPT_W_NULL_DATA:
      return (n & ~std::size_t{1}) + 4;
    case SIGN_W_PRIVATE_PKCS1:
    case CRYPT_W_PUBLIC_PKCS1:
      // Rounds up to whole blocks: one byte more than a chunk needs two RSA blocks. A chunk is
      // smaller than a block because the padding takes its share of each one.
      return (n + kPkcs1Chunk - 1) / kPkcs1Chunk * kRsaSize;
    case CRYPT_W_PUBLIC_OAEP:
      return (n + kOaepChunk - 1) / kOaepChunk * kRsaSize;
    case CRYPT_W_BF_HMAC_SHA1:
      // Blocks of 8 bytes: n = 8 to 15 all give 8 + 28 = 36.
      return (n & ~std::size_t{7}) + 28;
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      // Blocks of 16 bytes: n = 100 gives 96 + 48 = 144, and so does n = 96, since an exact
      // multiple still gets a full block of padding.
      return (n & ~std::size_t{15}) + 48;
    default:
      return 0;
  }
}

// Length of the trailer that protects a packet, 0 for codes without one. Both HMAC codes use less
// than the full digest, which is 20 bytes for SHA-1 and 32 for SHA-256.
std::size_t CryptoContext::integrityLength(int code) {
  switch (code) {
    case CRYPT_W_NULL_DATA:
      return 2;
    case CRYPT_W_BF_HMAC_SHA1:
      return 12;
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return 16;
    default:
      return 0;
  }
}

// Depends on the current data code, so ask only after the mode has been chosen.
std::size_t CryptoContext::keyMaterialLength() const {
  return dataCode_ == CRYPT_W_AES_CBC_HMAC_SHA256 ? kDataKeyLength : 72;
}

void CryptoContext::setLocalCertificate(std::shared_ptr<Certificate> certificate) {
  local_ = std::move(certificate);
}
void CryptoContext::setRemoteCertificate(std::shared_ptr<Certificate> certificate) {
  remote_ = std::move(certificate);
}
void CryptoContext::setUnconfirmedCertificate(std::shared_ptr<Certificate> certificate) {
  unconfirmed_ = std::move(certificate);
}

// ---- RSA

bool CryptoContext::checkBuffers(int code, const std::uint8_t* in, std::size_t inLen,
                                 const std::uint8_t* out, std::size_t outLen, bool encrypt) const {
  if (in == nullptr || out == nullptr || inLen == 0 || outLen == 0) {
    TLOG(error) << "Buffers must be nonzero";
    return false;
  }
  std::size_t sizeFrom = inLen;
  // The null codes take whole blocks only. Their size formulas round up past n, so a full block is
  // measured as one byte less: for SIGN_W_NULL, 128 bytes are passed as 127 and need 128 bytes of
  // output, not 256.
  if (code == SIGN_W_NULL || code == CRYPT_W_NULL || code == CRYPT_W_NULL_DATA) {
    if (inLen % kRsaSize != 0) {
      TLOG(error) << "Can only en/decrypt buffers of size n*" << kRsaSize << " bytes, this is "
                  << inLen;
      return false;
    }
    sizeFrom = inLen - 1;
  }
  // The length of a decryption is unknown until the padding is removed, so rsaChunks compares it
  // with the room left after each block.
  if (!encrypt) return true;
  const std::size_t required = encryptedSize(code, sizeFrom);
  if (required == 0) {
    TLOG(error) << "Algorithm not supported: " << code;
    return false;
  }
  if (outLen < required) {
    TLOG(error) << "Resultbuffer too small: " << outLen << ", required: " << required;
    return false;
  }
  return true;
}

// Common body of the four RSA methods. The checks run in a fixed order, certificate, arguments,
// code, key and key size, so the first one that fails decides the log message. Returns the number
// of bytes written, or -1. After a failed decryption the plaintext already written to `out` is
// wiped.
int CryptoContext::rsaChunks(RsaOp op, int code, const std::uint8_t* in, std::size_t inLen,
                             std::uint8_t* out, std::size_t outLen) {
  // Sign and Encrypt split the input into chunks and fill whole blocks; Decrypt and Recover take
  // whole blocks and give back chunks.
  const bool encrypt = op == RsaOp::Sign || op == RsaOp::Encrypt;
  // Sign and Decrypt use the private key of the local certificate, Encrypt and Recover the public
  // key of the remote one.
  const bool ownKey = op == RsaOp::Sign || op == RsaOp::Decrypt;
  const char* name = op == RsaOp::Sign      ? "encryptWithPrivateKey"
                     : op == RsaOp::Encrypt ? "encryptWithPublicKey"
                     : op == RsaOp::Decrypt ? "decryptWithPrivateKey"
                                            : "decryptWithRemotePublicKey";

  // 1. The certificate slot.
  if (ownKey) {
    if (!local_) {
      TLOG(error) << "No local certificate";
      return -1;
    }
  } else if (op == RsaOp::Encrypt) {
    if (!remote_ || remote_->x509() == nullptr) {
      TLOG(error) << "No remote certificate";
      return -1;
    }
  } else {
    if (!remote_) {
      TLOG(error) << "No remote certificate";
      return -1;
    }
    if (remote_->x509() == nullptr) {
      TLOG(error) << "Remote certificate not set";
      return -1;
    }
  }
  // 2. The arguments.
  if (!checkBuffers(code, in, inLen, out, outLen, encrypt)) return -1;
  // 3. The code.
  int padding = RSA_PKCS1_PADDING;
  std::size_t chunk = kPkcs1Chunk;
  // The private-key signature and its recovery know PKCS#1 padding only; OAEP exists for
  // encryption alone.
  if (op == RsaOp::Sign || op == RsaOp::Recover) {
    if (code != SIGN_W_PRIVATE_PKCS1) {
      TLOG(error) << "code must be SIGN_W_PRIVATE_PKCS1, it is: " << code;
      return -1;
    }
  } else if (code == CRYPT_W_PUBLIC_OAEP) {
    padding = RSA_PKCS1_OAEP_PADDING;
    chunk = kOaepChunk;
  } else if (code != CRYPT_W_PUBLIC_PKCS1) {
    TLOG(error) << "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: " << code;
    return -1;
  }
  // 4. The key.
  EvpPkeyPtr publicKey;
  EVP_PKEY* key = nullptr;
  if (ownKey) {
    // Borrowed from the local certificate, unlike the public key below, which publicKey owns. That
    // is why publicKey is declared outside this branch: the key must live until the loop ends.
    key = local_->privateKey();
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
      TLOG(error) << "Private key was not set in context";
      return -1;
    }
  } else {
    publicKey = remote_->publicKey();
    key = publicKey.get();
    if (key == nullptr) {
      TLOG(error) << "Can't get public key from remote certificate";
      return -1;
    }
  }
  // 5. Its size: peers speak RSA-1024 only.
  const int keySize = EVP_PKEY_get_size(key);
  if (keySize != static_cast<int>(kRsaSize)) {
    TLOG(error) << (ownKey ? "RSA_size(key) is " : "RSA_size(publicKey) is ") << keySize
                << ", it must be " << kRsaSize;
    return -1;
  }
  // A decryption takes whole blocks; a partial one would be read past the input.
  if (!encrypt && inLen % kRsaSize != 0) {
    TLOG(error) << "Can only en/decrypt buffers of size n*" << kRsaSize << " bytes, this is "
                << inLen;
    return -1;
  }

  // One context serves all blocks; the operation and padding set below stay in force from call to
  // call.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  int init = 0;
  if (ctx) {
    switch (op) {
      case RsaOp::Sign:
        init = EVP_PKEY_sign_init(ctx.get());
        break;
      case RsaOp::Encrypt:
        init = EVP_PKEY_encrypt_init(ctx.get());
        break;
      case RsaOp::Decrypt:
        init = EVP_PKEY_decrypt_init(ctx.get());
        break;
      case RsaOp::Recover:
        init = EVP_PKEY_verify_recover_init(ctx.get());
        break;
    }
  }
  // If no context could be made, init is still 0 and the test stops before the padding call would
  // use a null context.
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
    TLOG(error) << takeOpensslError();
    return -1;
  }

  std::size_t consumed = 0;
  std::size_t produced = 0;
  int number = 0;
  // Decrypted blocks land here first, because OpenSSL wants room for a full block even when the
  // plaintext is shorter. The caller's buffer then needs to hold only the real plaintext.
  std::uint8_t scratch[kRsaSize];
  while (consumed < inLen) {
    ++number;
    if (number > 1) TLOG(warn) << "Multibuffer " << name << ": " << number;
    int status = 0;
    std::size_t written = kRsaSize;
    // With inLen = chunk + 10 the first round takes a full chunk and the second takes 10 bytes,
    // yet each writes a full block, 256 bytes in all.
    const std::size_t take = encrypt ? std::min(chunk, inLen - consumed) : kRsaSize;
    if (encrypt) {
      // The subtraction cannot wrap, since produced never exceeds outLen: both branches test the
      // room before they add to it.
      if (outLen - produced < kRsaSize) {
        TLOG(error) << "Result buffer is too small in " << name << ": " << produced + kRsaSize
                    << '>' << outLen;
        return -1;
      }
      status = op == RsaOp::Sign
                   ? EVP_PKEY_sign(ctx.get(), out + produced, &written, in + consumed, take)
                   : EVP_PKEY_encrypt(ctx.get(), out + produced, &written, in + consumed, take);
      // A block of another length would shift all that follow, and the receiver cuts the input at
      // fixed block borders.
      if (status == 1 && written != kRsaSize) status = 0;
    } else {
      status = op == RsaOp::Decrypt
                   ? EVP_PKEY_decrypt(ctx.get(), scratch, &written, in + consumed, take)
                   : EVP_PKEY_verify_recover(ctx.get(), scratch, &written, in + consumed, take);
      // Tested before the copy, so nothing is written past the end of `out`.
      if (status == 1 && written > outLen - produced) {
        // Both the current block and the ones already delivered are plaintext, so neither is left
        // in memory on failure.
        OPENSSL_cleanse(scratch, sizeof scratch);
        OPENSSL_cleanse(out, produced);
        TLOG(error) << "Result buffer is too small in " << name << ": " << produced + written << '>'
                    << outLen;
        return -1;
      }
      if (status == 1) std::memcpy(out + produced, scratch, written);
      OPENSSL_cleanse(scratch, sizeof scratch);
    }
    if (status != 1) {
      // After a failed encryption `out` holds only ciphertext or signature blocks, which need no
      // wiping.
      if (!encrypt) OPENSSL_cleanse(out, produced);
      TLOG(error) << takeOpensslError();
      return -1;
    }
    consumed += take;
    produced += written;
  }
  // An encryption must fill the output exactly. A buffer larger than encryptedSize passes
  // checkBuffers but ends here with -1, so callers must size it with that function.
  if (encrypt && (consumed != inLen || produced != outLen)) {
    TLOG(error) << "Bad sizes: " << consumed << ' ' << inLen << ' ' << produced << ' ' << outLen;
    return -1;
  }
  return static_cast<int>(produced);
}

int CryptoContext::encryptWithPrivateKey(int code, const std::uint8_t* in, std::size_t inLen,
                                         std::uint8_t* out, std::size_t outLen) {
  return rsaChunks(RsaOp::Sign, code, in, inLen, out, outLen);
}

int CryptoContext::encryptWithPublicKey(int code, const std::uint8_t* in, std::size_t inLen,
                                        std::uint8_t* out, std::size_t outLen) {
  return rsaChunks(RsaOp::Encrypt, code, in, inLen, out, outLen);
}

int CryptoContext::decryptWithPrivateKey(int code, const std::uint8_t* in, std::size_t inLen,
                                         std::uint8_t* out, std::size_t outLen) {
  return rsaChunks(RsaOp::Decrypt, code, in, inLen, out, outLen);
}

int CryptoContext::decryptWithRemotePublicKey(int code, const std::uint8_t* in, std::size_t inLen,
                                              std::uint8_t* out, std::size_t outLen) {
  // Recovers the signed bytes and returns them without comparing them to anything. The caller must
  // do that, as selfTest does.
  return rsaChunks(RsaOp::Recover, code, in, inLen, out, outLen);
}

// ---- data phase

bool CryptoContext::setDataMode(int code) {
  // Only records the mode; initDataCrypto builds the cipher for it. A refused code leaves the
  // earlier mode in place.
  if (code != CRYPT_W_NULL_DATA && code != CRYPT_W_BF_HMAC_SHA1 &&
      code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(fatal) << "Data crypto code '" << code << "(0x" << Hex(static_cast<unsigned long>(code))
                << ") not supported";
    return false;
  }
  dataCode_ = code;
  TLOG(trace) << "setDataMode [" << static_cast<const void*>(this) << "] code=0x"
              << Hex(static_cast<unsigned long>(code));
  return true;
}

bool CryptoContext::installDataCipher(int direction, const std::vector<std::uint8_t>& keyMaterial) {
  // Replaces the previous cipher even when the new one cannot be made, so after a failure the data
  // methods refuse to work rather than go on with old keys.
  dataCipher_ = makeSharedKeyCryptoAES(keyMaterial, direction);
  if (!dataCipher_) {
    TLOG(error) << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
    return false;
  }
  return true;
}

// Call after setDataMode. The null mode needs no cipher and succeeds at once; of the other modes
// only AES gets one here, keyed from secret_. deriveDataKeys is the other way in and brings its
// own key material.
bool CryptoContext::initDataCrypto(int direction) {
  direction_ = direction;
  if (dataCode_ == CRYPT_W_NULL_DATA) return true;
  if (dataCode_ != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(error) << "No data crypto for code " << dataCode_;
    return false;
  }
  return installDataCipher(direction, secret_.keyMaterial());
}

// Extract, then expand: an HMAC over `a` and `b` gives a short intermediate key, which is
// stretched to kDataKeyLength bytes with `a` mixed in again. The same inputs in the same order
// give the same material, so both ends must agree on which one is `a`. Empty result on failure.
std::vector<std::uint8_t> deriveDataKeyMaterial(const std::uint8_t* a, std::size_t aLength,
                                                const std::uint8_t* b, std::size_t bLength) {
  // A null pointer is accepted only together with length 0.
  if ((a == nullptr && aLength > 0) || (b == nullptr && bLength > 0)) return {};
  std::vector<std::uint8_t> salt(a, a + aLength);
  std::vector<std::uint8_t> input(b, b + bLength);
  const Prf prf(Prf::kHmacSha256);
  std::vector<std::uint8_t> prk = prf.hmac(salt, input);
  std::vector<std::uint8_t> material;
  if (!prk.empty()) material = prf.expand(prk, salt, CryptoContext::kDataKeyLength);
  // The intermediate key and the copies of both inputs are secrets too; only the returned material
  // survives, and the caller has to wipe it.
  cleanse(prk);
  cleanse(salt);
  cleanse(input);
  return material;
}

bool CryptoContext::deriveDataKeys(int direction, const std::uint8_t* a, std::size_t aLength,
                                   const std::uint8_t* b, std::size_t bLength) {
  std::vector<std::uint8_t> material = deriveDataKeyMaterial(a, aLength, b, bLength);
  // Direction and mode are set before the cipher is tried and keep their new values if it fails;
  // no separate setDataMode call is needed.
  direction_ = direction;
  dataCode_ = CRYPT_W_AES_CBC_HMAC_SHA256;
  const bool ok = installDataCipher(direction, material);
  cleanse(material);
  return ok;
}

bool CryptoContext::deriveDataKeys(int direction, const std::string& a, const std::uint8_t* b16) {
  // A non-null `b16` must point to at least 16 readable bytes, since no length comes with it.
  return deriveDataKeys(direction, reinterpret_cast<const std::uint8_t*>(a.data()), a.size(), b16,
                        b16 != nullptr ? 16 : 0);
}

bool CryptoContext::deriveDataKeys(int direction, const std::uint8_t* block128) {
  if (block128 == nullptr) return deriveDataKeys(direction, nullptr, 0, nullptr, 0);
  // Bytes 0 to 63 become `a` and bytes 64 to 127 become `b`, so the caller must supply the full
  // 128 bytes.
  return deriveDataKeys(direction, block128, 64, block128 + 64, 64);
}

SharedBytes CryptoContext::encryptData(int code, const std::uint8_t* in, std::size_t len) {
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(error) << "Algorithm not implemented: " << code;
    return nullptr;
  }
  // No cipher installed yet, or the last installation failed. This case is not logged, unlike a
  // wrong code.
  if (!dataCipher_) return nullptr;
  return dataCipher_->encrypt(in, len);
}

std::size_t CryptoContext::encryptDataInto(int code, const std::uint8_t* in, std::size_t len,
                                           std::uint8_t* out, std::size_t room) {
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(error) << "Algorithm not implemented: " << code;
    return 0;
  }
  // 0 stands for failure here, where encryptData returns null.
  if (!dataCipher_) return 0;
  return dataCipher_->encryptInto(in, len, out, room);
}

SharedBytes CryptoContext::decryptData(int code, const std::uint8_t* in, std::size_t len) {
  if (TLOG_ENABLED(user4) && in != nullptr) {
    TLOG(user4) << "decrypting packet with a shared key packet:\n" << HexDump(in, len);
  }
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(error) << "code: " << code << " not supported";
    return nullptr;
  }
  if (!dataCipher_) return nullptr;
  return dataCipher_->decrypt(in, len);
}

bool CryptoContext::decryptDataInPlace(int code, std::uint8_t* in, std::size_t len,
                                       std::size_t& plainLength) {
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(error) << "code: " << code << " not supported";
    return false;
  }
  if (!dataCipher_) return false;
  return dataCipher_->decryptInPlace(in, len, plainLength);
}

// `len` covers the whole packet including the room for the trailer, which is overwritten in place.
// Returns the trailer length, or -1 when nothing could be added.
int CryptoContext::addIntegrity(int code, std::uint8_t* packet, std::size_t len) {
  if (packet == nullptr) return -1;
  if (code == CRYPT_W_AES_CBC_HMAC_SHA256) {
    if (!dataCipher_) {
      TLOG(error) << "No data cipher for the integrity of code " << code;
      return -1;
    }
    return dataCipher_->addMac(packet, len) ? static_cast<int>(dataCipher_->macLength()) : -1;
  }
  if (code == CRYPT_W_NULL_DATA) {
    if (len < 2) return -1;
    // The sum covers all but the last two bytes and is stored high byte first. For the bytes 01 02
    // FF in a packet of 5 it is 0x0102, so the trailer becomes 01 02.
    const std::uint16_t sum = byteSum(packet, len - 2);
    packet[len - 2] = static_cast<std::uint8_t>(sum >> 8);
    packet[len - 1] = static_cast<std::uint8_t>(sum & 0xFF);
    return 2;
  }
  return -1;
}

int CryptoContext::checkIntegrity(int code, const std::uint8_t* packet, std::size_t len) {
  if (packet == nullptr) return -1;
  if (code == CRYPT_W_AES_CBC_HMAC_SHA256) {
    // A packet shorter than the MAC is refused before the cipher looks at it.
    if (!dataCipher_ || len < SharedKeyCryptoAES::kMacLength) return -1;
    return dataCipher_->verifyMac(packet, len) ? static_cast<int>(dataCipher_->macLength()) : -1;
  }
  if (code == CRYPT_W_NULL_DATA) {
    if (len < 2) return -1;
    const std::uint16_t sum = byteSum(packet, len - 2);
    // Put together high byte first, the order in which addIntegrity wrote it.
    const std::uint16_t stored =
        static_cast<std::uint16_t>((packet[len - 2] << 8) | packet[len - 1]);
    return sum == stored ? 2 : -1;
  }
  return -1;
}

// ---- self-test and printing

bool CryptoContext::selfTest(const std::shared_ptr<Certificate>& certificate) {
  // A private context with the same certificate in both slots, so that each key can undo the work
  // of the other. A certificate without a private key fails at the first signature.
  CryptoContext context;
  context.setLocalCertificate(certificate);
  context.setRemoteCertificate(certificate);
  std::uint8_t input[kPkcs1Chunk];
  // Counts up from 0, so a lost, moved or swapped byte shows in the comparison. The leading zero
  // byte must survive as well, which the PKCS#1 padding guarantees.
  for (std::size_t i = 0; i < sizeof input; ++i) input[i] = static_cast<std::uint8_t>(i);
  // Exactly one block, because rsaChunks rejects an output buffer that is not filled completely.
  std::uint8_t sealed[kRsaSize];
  std::uint8_t opened[kRsaSize];

  TLOG(trace) << "Testing Certificate, SIGN_W_PRIVATE_PKCS1";
  if (context.encryptWithPrivateKey(SIGN_W_PRIVATE_PKCS1, input, sizeof input, sealed,
                                    sizeof sealed) != static_cast<int>(kRsaSize)) {
    return false;
  }
  TLOG(trace) << "Testing Certificate, decrypting";
  // The length is compared before the contents: `opened` is larger than the input, and bytes
  // beyond the returned length were not written.
  if (context.decryptWithRemotePublicKey(SIGN_W_PRIVATE_PKCS1, sealed, sizeof sealed, opened,
                                         sizeof opened) != static_cast<int>(sizeof input) ||
      std::memcmp(opened, input, sizeof input) != 0) {
    return false;
  }

  TLOG(trace) << "Testing Certificate, CRYPT_W_PUBLIC_PKCS1";
  if (context.encryptWithPublicKey(CRYPT_W_PUBLIC_PKCS1, input, sizeof input, sealed,
                                   sizeof sealed) != static_cast<int>(kRsaSize)) {
    return false;
  }
  TLOG(trace) << "Testing Certificate, decrypting";
  // The second round trip runs the other way, sealing with the public key and opening with the
  // private one, so both directions of the key pair are covered.
  return context.decryptWithPrivateKey(CRYPT_W_PUBLIC_PKCS1, sealed, sizeof sealed, opened,
                                       sizeof opened) == static_cast<int>(sizeof input) &&
         std::memcmp(opened, input, sizeof input) == 0;
}

void CryptoContext::print(std::ostream& out) const {
  out << "  signSPAttach  : " << codeName(signSPAttach_) << '\n';
  out << "  signSPConnect : " << codeName(signSPConnect_) << '\n';
  out << "  cryptSPConnect: " << codeName(cryptSPConnect_) << '\n';
  // Points at the slots instead of copying them, which leaves the reference counts alone.
  const std::pair<const char*, const std::shared_ptr<Certificate>*> slots[] = {
      {"Local      ", &local_}, {"Remote     ", &remote_}, {"Unconfirmed", &unconfirmed_}};
  for (const auto& [label, slot] : slots) {
    out << "  Certificate " << label << ": ";
    const Certificate* certificate = slot->get();
    if (certificate == nullptr) {
      out << "none";
    } else {
      out << certificate->id();
      // Tells only that a private key is present; the key itself is not printed.
      if (certificate->privateKey() != nullptr) out << " + key";
      if (certificate->isClientCertificate()) out << " + client";
    }
    out << '\n';
  }
}

std::ostream& operator<<(std::ostream& out, const CryptoContext& context) {
  context.print(out);
  return out;
}

// ---- pre-shared-key helpers

bool fillKeyExchangeBlock(std::uint8_t* block128) {
  if (block128 == nullptr) return false;
  Random random(true);
  // Four runs of 32 bytes at offsets 0, 32, 64 and 96 fill the 128 bytes.
  for (std::size_t run = 0; run < 4; ++run) {
    if (random.fillBytes(block128 + 32 * run, 32) != 1) {
      // Wipes the whole block, including the runs that succeeded, so that a half-random block
      // cannot be used by mistake.
      OPENSSL_cleanse(block128, 128);
      return false;
    }
  }
  return true;
}

bool keysEqual32(const std::uint8_t* a, const std::uint8_t* b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a key matched. A null key equals nothing, not even another null.
  return a != nullptr && b != nullptr && CRYPTO_memcmp(a, b, 32) == 0;
}

}  // namespace tarvo
