/*
 * Wraps data or other payloads in encryption for sending, and opens received CRYPTO payloads. An
 * outgoing payload holds either one raw data buffer or a list of embedded payloads; encode pads or
 * encrypts it and leaves zeroed room for integrity bytes where the code has them. A received one
 * is decrypted in place, when an owner for the packet memory is given and the code is AES, or from
 * a copy in received_. Both ways end in plain_, plainSize_ and opened_, from which
 * readDecryptedPayloads parses embedded payloads.
 */
#include "comm/packet/payloadcrypto.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/internal_error.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
// The dumps of the payload's data follow the crypto module's levels.
LogHandle cryptoLog(__FILE__, __LINE__, LogModule::CRYPTO);

constexpr std::size_t kFixedLength = Payload::kHeaderSize + 2;
constexpr std::size_t kMacLength = 16;

bool isNullCode(int code) {
  return code == CryptoContext::SIGN_W_NULL || code == CryptoContext::CRYPT_W_NULL ||
         code == CryptoContext::CRYPT_W_NULL_DATA;
}

bool isDataCode(int code) { return (code & 0x08) != 0; }

// Moves the position on by n bytes, writing zeros (integrity bytes filled later).
bool writeZeros(OBuffer& out, std::size_t n) {
  if (out.remaining() < n) return false;
  std::fill(out.position(), out.position() + n, std::uint8_t{0});
  return out.goTo(out.position() + n);
}
}  // namespace

// SIGN_W_PRIVATE_PKCS1 is absent because whoever has the public key can recover its content.
// print() uses this to decide what to withhold.
bool PayloadCrypto::isConfidential(int code) {
  return code == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
         code == CryptoContext::CRYPT_W_PUBLIC_OAEP ||
         code == CryptoContext::CRYPT_W_BF_HMAC_SHA1 ||
         code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
}

PayloadCrypto::PayloadCrypto(int code, std::shared_ptr<CryptoContext> context, Data data)
    : Payload(PayloadType::CRYPTO, 0, kFixedLength,
              CryptoContext::isKnownCode(code) ? ENCODABLE : CREATED),
      code_(static_cast<std::uint16_t>(code)),
      context_(std::move(context)) {
  // Without data this is a container for addEmbedded.
  if (!data) return;
  if (!context_ || context_->dataCode() != code ||
      (code != CryptoContext::CRYPT_W_NULL_DATA && !context_->hasDataCipher())) {
    state_ = CREATED;
    return;
  }
  const std::size_t d = data->size();
  const std::size_t e = CryptoContext::encryptedSize(code, d);
  if (d > kMaxLength || kFixedLength + e + kMacLength > kMaxLength) {
    TARVO_INTERNAL_ERROR("Data buffer size too large: "
                         << d << ", max is 64KiB minus headers, padding and integrity");
  }
  // The sizes are taken above because the move may leave data empty. From here on addEmbedded
  // refuses payloads.
  rawOut_ = std::move(data);
  setSendLength(kFixedLength + e);
}

PayloadCrypto::PayloadCrypto(IBuffer& window, std::uint8_t flags,
                             std::shared_ptr<CryptoContext> context, int depth,
                             const std::shared_ptr<const void>& owner)
    : Payload(PayloadType::CRYPTO, window), context_(std::move(context)), depth_(depth) {
  flags_ = flags;
  fromWire_ = true;
  // Nested CRYPTO payloads are created recursively with depth_ + 1, so this limit bounds the
  // recursion. The rest of the window is skipped, leaving nothing of the payload unread.
  if (depth > kMaxNesting) {
    TLOG(user1) << "CRYPTO payload nested deeper than " << kMaxNesting;
    window.skip(window.remaining());
    return;
  }
  if (!window.readU16(code_)) {
    TLOG(trace) << "Decryption failed";
    TLOG(user1) << "Decryption failed";
    return;
  }
  if (owner && context_ && code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
    if (!decryptInPlace(window, owner)) return;
    if ((flags_ & kFlagEmbedded) != 0) readDecryptedPayloads();
    state_ = DECODED;
    return;
  }
  // The copy outlives the window: decrypt() can work on it once a context is available, and
  // encode() sends it on unchanged.
  window.readVector(received_, window.remaining());
  if (!context_) {
    TLOG(log) << "CryptoContext is not present";
    state_ = DECODE_ENCRYPTED;
    return;
  }
  if (!decrypt(context_)) return;
  // Codes without the data bit are parsed as payloads even when the embedded flag is missing; data
  // codes need the flag, otherwise their bytes stay raw.
  if ((flags_ & kFlagEmbedded) != 0 || !isDataCode(code_)) readDecryptedPayloads();
  state_ = DECODED;
}

// Overwrites the packet's own memory, so inPlace_ is set before the attempt: afterwards neither
// encode nor decrypt may count on the cipher text, even after a failure. plain_ points into the
// packet but shares ownership with owner, which keeps that memory alive.
bool PayloadCrypto::decryptInPlace(IBuffer& window, const std::shared_ptr<const void>& owner) {
  inPlace_ = true;
  std::uint8_t* message = window.position();
  const std::size_t total = window.remaining();
  window.skip(total);
  std::size_t plain = 0;
  // The length test comes first, since total - kMacLength would wrap for a shorter message.
  if (total < kMacLength ||
      !context_->decryptDataInPlace(code_, message, total - kMacLength, plain)) {
    TLOG_LIMITED(error) << "decryption using shared key failed";
    TLOG(trace) << "Decryption failed";
    return false;
  }
  // The plain bytes start after the IV's room.
  plain_ = std::shared_ptr<const std::uint8_t>(owner, message + 16);
  plainSize_ = plain;
  opened_ = true;
  return true;
}

SharedBytes PayloadCrypto::decryptedData() const {
  if (!inPlace_) return decrypted_;
  if (!opened_) return nullptr;
  // Builds a new copy on each call, unlike the shared buffer returned above.
  return std::make_shared<std::vector<std::uint8_t>>(plain_.get(), plain_.get() + plainSize_);
}

std::size_t PayloadCrypto::cipherLength() const {
  const std::size_t integrity = CryptoContext::integrityLength(code_);
  return received_.size() >= integrity ? received_.size() - integrity : 0;
}

void PayloadCrypto::readDecryptedPayloads() {
  TLOG(log) << "readDecryptedPayloads";
  if (!opened_) return;
  IBuffer in(plain_.get(), plainSize_);
  while (in.remaining() > 0) {
    const std::size_t before = in.remaining();
    std::shared_ptr<Payload> payload = Payload::create(in, context_, depth_ + 1);
    if (payload) embedded_.push_back(std::move(payload));
    // Stops when create() consumed nothing, which would otherwise repeat forever. A null payload
    // alone does not end the loop.
    if (in.remaining() >= before) break;
  }
}

bool PayloadCrypto::addEmbedded(const std::shared_ptr<Payload>& payload) {
  // Raw data and embedded payloads exclude each other, because encode writes one or the other; a
  // received payload is encoded from received_, so an addition would be lost.
  if (!payload || payload->type() == PayloadType::VERIFY || rawOut_ || fromWire_) return false;
  embedded_.push_back(payload);
  flags_ |= kFlagEmbedded;
  // The size is recomputed from the whole list, as the payloads are padded and encrypted as one
  // block.
  const std::size_t total = embedded_.totalLength();
  const std::size_t e = CryptoContext::encryptedSize(code_, total);
  if (e == 0) {
    TLOG_LIMITED(error) << "Algorithm NOT IMPLEMENTED code: " << code_ << " len: " << total;
  }
  setSendLength(kFixedLength + e);
  return true;
}

bool PayloadCrypto::isEncodable() const { return state_ == ENCODABLE && embedded_.allEncodable(); }

bool PayloadCrypto::isValid() const {
  if (state_ != DECODED) {
    TLOG(trace) << "PayloadCrypto bad state: " << stateName(state_);
    return false;
  }
  return embedded_.allValid();
}

bool PayloadCrypto::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  auto fail = [&]() {
    out.goBack(start);
    return false;
  };
  if (!encodeHeader(out) || !out.writeU16(code_)) return fail();
  if (inPlace_) {
    TLOG(error) << "CRYPTO payload decrypted in place: its cipher text is gone";
    return fail();
  }
  // Received cipher text goes out as it came, so forwarding needs no context.
  if (fromWire_) return out.writeVector(received_) ? true : fail();

  const int code = code_;
  const std::size_t full =
      CryptoContext::encryptedSize(code, rawOut_ ? rawOut_->size() : embedded_.totalLength());
  const std::size_t integrity = code == CryptoContext::CRYPT_W_NULL_DATA ? 2 : 0;
  // Also catches a size of 0, the case addEmbedded logs as not implemented, and keeps b from
  // wrapping.
  if (full <= integrity) return fail();
  const std::size_t b = full - integrity;

  std::vector<std::uint8_t> work;
  const std::uint8_t* plain = nullptr;
  std::size_t d = 0;
  if (rawOut_) {
    if (!context_ || context_->dataCode() != code) return fail();
    plain = rawOut_->data();
    d = rawOut_->size();
    // AES reads straight from rawOut_, which saves a copy and leaves work empty. Other codes get a
    // buffer of b bytes with room for padding.
    if (code != CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
      work.assign(plain, plain + d);
      work.resize(b);
      plain = work.data();
    }
  } else {
    work.resize(b);
    OBuffer body(work.data(), work.size());
    if (!embedded_.encode(body)) return fail();
    d = body.used();
    plain = work.data();
  }
  if (d > b) return fail();

  // Handled before the context check, since null codes need no key. With d = 13 and b = 16, three
  // bytes of value 3 are appended; decrypt() reads the last one to know how many to drop.
  if (isNullCode(code)) {
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(d), work.end(),
              static_cast<std::uint8_t>(b - d));
    if (!out.writeVector(work) || !writeZeros(out, integrity)) return fail();
    return true;
  }
  if (!context_) {
    TLOG(trace) << "CryptoContext is missing";
    return fail();
  }
  // The ciphers write directly at the position, past the buffer's own checks, so the room is
  // tested here and the position moved at the end.
  if (out.remaining() < b) return fail();
  int result = -1;
  switch (code) {
    case CryptoContext::SIGN_W_PRIVATE_PKCS1:
      result = context_->encryptWithPrivateKey(code, plain, d, out.position(), b);
      break;
    case CryptoContext::CRYPT_W_PUBLIC_PKCS1:
    case CryptoContext::CRYPT_W_PUBLIC_OAEP:
      result = context_->encryptWithPublicKey(code, plain, d, out.position(), b);
      break;
    case CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256: {
      // Sealed straight into the packet; the integrity bytes after it are filled later.
      const std::size_t sealed = context_->encryptDataInto(code, plain, d, out.position(), b);
      // The sealed size must fill the announced length exactly; otherwise result stays -1 and
      // encoding fails.
      if (sealed != 0 && sealed + kMacLength == b) {
        std::fill(out.position() + sealed, out.position() + b, std::uint8_t{0});
        result = static_cast<int>(b);
      }
      break;
    }
    default:
      return fail();
  }
  // work may hold plain text; it is wiped before the result is tested, so a failed cipher call is
  // covered too.
  if (!work.empty()) OPENSSL_cleanse(work.data(), work.size());
  if (result < 0) {
    TLOG(trace) << "Encryption failed";
    return fail();
  }
  return out.goTo(out.position() + b) ? true : fail();
}

bool PayloadCrypto::cryptoCode(std::uint16_t& code) const {
  code = code_;
  return true;
}

std::shared_ptr<Payload> PayloadCrypto::findEmbedded(std::uint8_t type, int n, int& count) const {
  // find() wants a place for the enclosing CRYPTO payload; that answer is dropped here.
  std::shared_ptr<Payload> crypto;
  return embedded_.find(type, n, crypto, count);
}

// Opens the bytes but neither parses embedded payloads nor changes state_; the window constructor
// does both after calling it.
bool PayloadCrypto::decrypt(const std::shared_ptr<CryptoContext>& context) {
  // The cipher text decrypted in place cannot be decrypted again.
  if (inPlace_) return opened_;
  context_ = context;
  const int code = code_;
  const std::uint8_t* cipher = received_.data();
  const std::size_t size = cipherLength();
  bool ok = false;
  if (!context_) {
    ok = false;
  } else if (isNullCode(code)) {
    TLOG(trace) << "Decrypting payload as CRYPT_W_NULL_DATA";
    // The last byte is the padding length: 3 in 16 bytes leaves 13. A value above size would put
    // the end before the start.
    if (size > 0 && cipher[size - 1] <= size) {
      decrypted_ =
          std::make_shared<std::vector<std::uint8_t>>(cipher, cipher + size - cipher[size - 1]);
      ok = true;
    }
  } else if (code == CryptoContext::SIGN_W_PRIVATE_PKCS1 ||
             code == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
             code == CryptoContext::CRYPT_W_PUBLIC_OAEP) {
    if (TLOG_ENABLED(trace)) TLOG(trace) << "Context:\n" << *context_;
    // RSA plain text is no longer than its cipher text, so size bytes suffice; the buffer is then
    // cut to the returned length. A result of 0 counts as failure.
    auto plain = std::make_shared<std::vector<std::uint8_t>>(size);
    const int result =
        code == CryptoContext::SIGN_W_PRIVATE_PKCS1
            ? context_->decryptWithRemotePublicKey(code, cipher, size, plain->data(), size)
            : context_->decryptWithPrivateKey(code, cipher, size, plain->data(), size);
    if (result > 0) {
      plain->resize(static_cast<std::size_t>(result));
      decrypted_ = std::move(plain);
      ok = true;
    }
  } else if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG(verb1) << "Context:\n" << code;
    if (TLOG_ENABLED(verb1)) TLOG(verb1) << "To be decrypted:\n" << HexDump(cipher, size);
    if (rawOut_) TARVO_INTERNAL_ERROR("rawOut_ != 0");
    SharedBytes plain = context_->decryptData(code, cipher, size);
    if (!plain) {
      TLOG_LIMITED(error) << "decryption using shared key failed";
    } else {
      decrypted_ = std::move(plain);
      ok = true;
    }
  }
  if (!ok) {
    TLOG(trace) << "Decryption failed";
    return false;
  }
  // Shares ownership with decrypted_, so readers can use plain_ the same way as after in-place
  // decryption.
  plain_ = std::shared_ptr<const std::uint8_t>(decrypted_, decrypted_->data());
  plainSize_ = decrypted_->size();
  opened_ = true;
  return true;
}

void PayloadCrypto::print(std::ostream& out) const {
  printHeader(out, "CRYPTO");
  out << "Method       : " << CryptoContext::codeName(code_)
      << " (context:" << static_cast<const void*>(context_.get()) << ")\n";
  const bool secret = isConfidential(code_);
  if (!embedded_.empty()) {
    out << "Payloads(emb): -->\n";
    for (const auto& payload : embedded_) {
      // What travelled encrypted shows as header lines only.
      if (secret) {
        payload->printHeader(out, payload->typeName());
      } else {
        payload->print(out);
      }
    }
    out << "Payloads(emb): <--\n";
    return;
  }
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  bool hidden = secret;
  if (rawOut_) {
    bytes = rawOut_->data();
    size = rawOut_->size();
  } else if (opened_) {
    bytes = plain_.get();
    size = plainSize_;
  } else if (fromWire_ && !received_.empty()) {
    out << " [tmp:" << received_.size() << "/" << received_.size() << "] ";
    bytes = received_.data();
    size = received_.size();
    if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 ||
        code_ == CryptoContext::CRYPT_W_NULL_DATA) {
      // Leaves the integrity bytes out of the dump, while the tmp figures above still count them.
      size = cipherLength();
    }
    hidden = false;  // cipher text
  } else {
    out << " none <--\n";
    return;
  }
  out << "Data(emb): -->"
      << " (" << size << " bytes)";
  if (!hidden) {
    if (cryptoLog.enabled(LogLevel::user4)) {
      out << '\n' << HexDump(bytes, size) << "Data(emb)";
    } else if (cryptoLog.enabled(LogLevel::user3)) {
      // The dump is capped, not the reported size: 300 bytes are announced as 300 but 128 are
      // shown.
      out << '\n' << HexDump(bytes, std::min<std::size_t>(size, 128)) << "Data(emb)";
    }
  }
  out << " <--\n";
}

}  // namespace tarvo
