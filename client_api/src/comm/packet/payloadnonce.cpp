/*
 * Builds, parses, writes and prints the payloads whose body is raw bytes, with or without a 32-bit
 * value in front. Two PayloadNonce constructors do the work for the derived kinds: one copies the
 * caller's bytes for sending, the other consumes a receive window and sets DECODED only after its
 * reads succeed. A single encode serves them too, because withId_ decides whether id_ is written.
 * The derived accessors add no storage; they delegate step by step down to nonce(), so a
 * notification code and a piggy id are both id_.
 */
#include "comm/packet/payloadnonce.h"

#include <algorithm>
#include <iomanip>

#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

// A constant added to NotifyCode needs a case here as well, or it shows as a decimal number:
// 0x8010 gives "Unknown(32784)".
std::string notifyCodeName(std::uint32_t code) {
  switch (code) {
    case NotifyCode::ATTACH_OK:
      return "ATTACH_OK";
    case NotifyCode::ATTACH_CLOSE:
      return "ATTACH_CLOSE";
    case NotifyCode::MICRO_ACK:
      return "MICRO_ACK";
    case NotifyCode::MICRO_CLOSED:
      return "MICRO_CLOSED";
    case NotifyCode::MICRO_NO_ANSWER:
      return "MICRO_NO_ANSWER";
    case NotifyCode::ERROR:
      return "ERROR";
    case NotifyCode::ERROR_UNKNOWN_SERVER:
      return "ERROR_UNKNOWN_SERVER";
    case NotifyCode::ERROR_SP_CERTIFICATE:
      return "ERROR_SP_CERTIFICATE";
    case NotifyCode::ERROR_CP_CERTIFICATE:
      return "ERROR_CP_CERTIFICATE";
    case NotifyCode::ERROR_CP_ACCESS:
      return "ERROR_CP_ACCESS";
    case NotifyCode::ERROR_PROTOCOL_VERSION:
      return "ERROR_PROTOCOL_VERSION";
    case NotifyCode::ERROR_BAD_CERT_ID:
      return "ERROR_BAD_CERT_ID";
    case NotifyCode::ERROR_UNKNOWN_MICRO:
      return "ERROR_UNKNOWN_MICRO";
    case NotifyCode::ERROR_ENCR_MISMATCH:
      return "ERROR_ENCR_MISMATCH";
    case NotifyCode::ERROR_BUSY_MICRO:
      return "ERROR_BUSY_MICRO";
    case NotifyCode::ERROR_MICRO_REQ_ERR:
      return "ERROR_MICRO_REQ_ERR";
    case NotifyCode::ERROR_MICRO_REATTACHING:
      return "ERROR_MICRO_REATTACHING";
    case NotifyCode::ERROR_MICRO_SELF_SIGNED:
      return "ERROR_MICRO_SELF_SIGNED";
    case NotifyCode::ERROR_CP_ACCESS_BS:
      return "ERROR_CP_ACCESS_BS";
    default:
      return "Unknown(" + std::to_string(code) + ")";
  }
}

// The length handed to the base must match what encode writes: with an id and 3 bytes it is 4 + 4
// + 3 = 11. A null pointer makes count irrelevant, so the length covers no data.
PayloadNonce::PayloadNonce(std::uint8_t type, std::uint32_t id, std::size_t count,
                           const std::uint8_t* bytes, bool withId)
    : Payload(type, 0, kHeaderSize + (withId ? 4 : 0) + (bytes != nullptr ? count : 0), ENCODABLE),
      id_(id),
      withId_(withId) {
  // The copy depends on the state the base constructor left; in any state but ENCODABLE, data_
  // stays empty.
  if (bytes != nullptr && count > 0 && state_ == ENCODABLE) data_.assign(bytes, bytes + count);
}

PayloadNonce::PayloadNonce(std::uint8_t type, IBuffer& window, bool withId)
    : Payload(type, window), withId_(withId) {
  // The id has to be consumed first, since remaining() below then covers just the data: a 12-byte
  // body gives the id and 8 data bytes.
  if (withId && !window.readU32(id_)) return;
  if (!window.readVector(data_, window.remaining())) {
    TLOG(user1) << "Can't read Nonce";
    return;
  }
  state_ = DECODED;
}

bool PayloadNonce::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  // Any failed write rewinds to the start, so the caller never finds half a payload in the buffer.
  if (encodeHeader(out) && (!withId_ || out.writeU32(id_)) && out.writeVector(data_)) return true;
  out.goBack(start);
  return false;
}

// The pointer refers to data_ itself, so it must not outlive this object. An empty payload still
// returns true, with size 0, so callers have to check the size before reading.
bool PayloadNonce::nonce(std::size_t& size, const std::uint8_t*& bytes) const {
  size = data_.size();
  bytes = data_.data();
  return true;
}

std::optional<std::vector<std::uint8_t>> PayloadNonce::data() const {
  if (data_.empty()) return std::nullopt;
  return data_;
}

void PayloadNonce::print(std::ostream& out) const {
  printHeader(out, "NONCE");
  if (data_.empty()) {
    out << "none" << '\n';
  } else {
    out << HexDump(data_);
  }
}

// ---- NONCE_ID, NOTIFY, PIGGY

bool PayloadNonceId::nonceId(std::uint32_t& id, std::size_t& size,
                             const std::uint8_t*& bytes) const {
  id = id_;
  return nonce(size, bytes);
}

void PayloadNonceId::print(std::ostream& out) const {
  printHeader(out, "NONCE_ID");
  out << "Nonce Id     : " << id_ << '\n'
      << "Nonce (len=" << std::setw(2) << data_.size() << std::setw(0) << "):" << '\n';
  if (data_.empty()) {
    out << "none" << '\n';
  } else {
    out << HexDump(data_);
  }
}

bool PayloadNotify::notification(std::uint32_t& code, std::size_t& size,
                                 const std::uint8_t*& bytes) const {
  return nonceId(code, size, bytes);
}

void PayloadNotify::print(std::ostream& out) const {
  printHeader(out, "NOTIFY");
  out << "Notification : " << notifyCodeName(id_);
  if (data_.empty()) {
    out << " (no data)" << '\n';
    return;
  }
  std::size_t shown = std::min<std::size_t>(data_.size(), 16);
  // The more verbose level is tested first; the other way round, an enabled verb1 would cap the
  // dump at 32 bytes even with verb2 on.
  if (TLOG_ENABLED(verb2)) {
    shown = data_.size();
  } else if (TLOG_ENABLED(verb1)) {
    shown = std::min<std::size_t>(data_.size(), 32);
  }
  // The size printed is the full one even when the dump is cut: 40 bytes at verb1 print as 40 with
  // 32 dumped.
  out << " data(" << data_.size() << (data_.size() <= 16 ? ") " : "\n")
      << HexDump(data_.data(), shown);
}

bool PayloadPiggy::piggy(std::uint32_t& id, std::size_t& size, const std::uint8_t*& bytes) const {
  return nonceId(id, size, bytes);
}

void PayloadPiggy::print(std::ostream& out) const {
  printHeader(out, "PIGGY");
  out << "PiggyID      : " << id_ << '\n' << "Piggy. data  : ";
  if (data_.empty()) {
    out << "none" << '\n';
  } else {
    out << "length: " << std::setw(2) << data_.size() << std::setw(0) << ":" << '\n'
        << HexDump(data_);
  }
}

}  // namespace tarvo
