/*
 * Builds and checks the parts of a payload that do not depend on its kind: length, state, names,
 * wire header and printed header. It also holds the fallback class for undecodable bytes and the
 * list that carries a packet's payloads. State steers both directions. Payloads for sending must
 * be ENCODABLE, while received ones start as DECODE_ERROR and become valid once a decoder says so.
 * List operations call each payload's virtual methods in order, and lookup also descends into
 * CRYPTO payloads.
 */
#include "comm/packet/payload.h"

#include <iomanip>
#include <sstream>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

Payload::Payload(std::uint8_t type, std::uint8_t flags, std::size_t length, State state)
    : type_(type), flags_(flags), state_(state) {
  // Runs after the initializers, because an oversized length must replace the requested state with
  // CREATED.
  setSendLength(length);
}

Payload::Payload(std::uint8_t type, const IBuffer& window) : type_(type) {
  setSendLength(kHeaderSize + window.remaining());
  // Set after setSendLength(), which may itself write the state. A derived decoder that stops
  // early thus leaves the payload invalid without further work.
  state_ = DECODE_ERROR;
}

Payload::~Payload() = default;

void Payload::setSendLength(std::size_t length) {
  if (length > kMaxLength) {
    TLOG(error) << "Payload " << typeName(type_) << " too large: " << length << " bytes";
    // The length falls back to the bare header instead of being cut to 16 bits: 0x10005 would
    // otherwise turn into 5 and look plausible.
    length_ = static_cast<std::uint16_t>(kHeaderSize);
    state_ = CREATED;
    return;
  }
  length_ = static_cast<std::uint16_t>(length);
}

const char* Payload::typeName(std::uint8_t type) {
  // Indexed by type minus 0x30, so the order must follow PayloadType. The nullptr entries keep
  // later names in place: 0x4A gives index 26, SYSTEM_INFO, after the gaps for 0x47 to 0x49.
  static const char* const kNames[] = {"CERT",
                                       "SP_ID",
                                       "NONCE",
                                       "NONCE_ID",
                                       "NOTIFY",
                                       "IPX",
                                       "CRYPTO",
                                       "VERIFY",
                                       "GW",
                                       "EP",
                                       "VERSION",
                                       "CAPABILITY",
                                       "PIGGY",
                                       "WINDOW",
                                       "TIME",
                                       "CP_ID",
                                       "DESCR",
                                       "SACK",
                                       "STATS",
                                       "CONNECT_STATS",
                                       "RENDEZVOUS_STATS",
                                       "CONNECTION_STATS",
                                       "ATTACH_STATS",
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       "SYSTEM_INFO",
                                       nullptr,
                                       "PUSH",
                                       "PUSH_DATA",
                                       "STREAM_STATS",
                                       "BASESTATION_AUTH",
                                       "CONNECTION_INFO",
                                       "RANDOM",
                                       "KEY_ID"};
  if (type < PayloadType::CERT) return "UNKNOWN";
  const std::size_t index = type - PayloadType::CERT;
  if (index >= sizeof kNames / sizeof kNames[0] || kNames[index] == nullptr) return "UNKNOWN";
  return kNames[index];
}

const char* Payload::stateName(int state) {
  switch (state) {
    case CREATED:
      return "CREATED";
    case ENCODABLE:
      return "ENCODABLE";
    case DECODED:
      return "DECODED";
    case DECODE_ENCRYPTED:
      return "DECODE_ENCRYPTED";
    case DECODE_ERROR:
      return "DECODE_ERROR";
    case DECODE_UNKNOWN:
      return "DECODE_UNKNOWN";
    case DECODE_UNKNOWN_OPTIONAL:
      return "DECODE_UNKNOWN_OPTIONAL";
    default:
      return "UNKNOWN";
  }
}

bool Payload::encodeHeader(OBuffer& out) const {
  const std::size_t size = length();
  // Both checks come before the first write, which is what leaves the buffer untouched on failure.
  // Only room for the header is checked here, not for the body.
  if (size > kMaxLength || out.remaining() < kHeaderSize) return false;
  out.writeU8(type_);
  out.writeU8(static_cast<std::uint8_t>(flags_ & kFlagsSent));
  out.writeU16(static_cast<std::uint16_t>(size));
  return true;
}

void Payload::printHeader(std::ostream& out, const char* name) const {
  out << "---- Payload : " << name << " l=" << length()
      << ((flags_ & kFlagOptional) != 0 ? " f=O" : " f=-");
  // The optional bit already shows as f=O, so the hex form appears only when another bit is set:
  // 0x80 prints " f=O", 0x81 prints " f=O (81)".
  if ((flags_ & 0x7F) != 0) {
    out << " (" << std::hex << static_cast<unsigned>(flags_) << std::dec << ')';
  }
  out << " s=" << stateName(state_) << '\n';
}

std::ostream& operator<<(std::ostream& out, const Payload& payload) {
  payload.print(out);
  return out;
}

// ---- PayloadUnknown

PayloadUnknown::PayloadUnknown(IBuffer& window) : Payload(0, window) {
  // Type 0 is a placeholder until Payload::create() stores the received one. The base constructor
  // has already taken its length from the window, which this read empties.
  window.readVector(data_, window.remaining());
  state_ = DECODE_UNKNOWN;
}

bool PayloadUnknown::encode(OBuffer& /*out*/) const { return false; }

void PayloadUnknown::print(std::ostream& out) const {
  // A separate stream keeps the hex base and zero fill from sticking to the caller's stream.
  std::ostringstream name;
  name << "Unknown (0x" << std::hex << std::setw(2) << std::setfill('0')
       << static_cast<unsigned>(type_) << ')';
  printHeader(out, name.str().c_str());
  out << "Size         : " << data_.size() << '\n' << "Data         : " << '\n' << HexDump(data_);
}

// ---- PayloadList

bool PayloadList::encode(OBuffer& out) const {
  for (const auto& payload : items_) {
    if (!payload->encode(out)) return false;
  }
  return true;
}

std::shared_ptr<Payload> PayloadList::lastVerify() const {
  // The empty test must come first, since back() on an empty list is undefined. A VERIFY payload
  // followed by another one does not count.
  if (items_.empty() || items_.back()->type() != PayloadType::VERIFY) return nullptr;
  return items_.back();
}

bool PayloadList::allEncodable() const {
  for (const auto& payload : items_) {
    if (!payload->isEncodable()) return false;
  }
  // An empty list also gives true.
  return true;
}

bool PayloadList::allValid() const {
  for (const auto& payload : items_) {
    if (!payload->isValid()) {
      TLOG_LIMITED(warn) << "Payload invalid, type: '" << static_cast<unsigned>(payload->type())
                         << "'";
      return false;
    }
  }
  return true;
}

std::size_t PayloadList::totalLength() const {
  std::size_t total = 0;
  for (const auto& payload : items_) total += payload->length();
  return total;
}

// Numbers matches in list order, with embedded ones counted at the place of their CRYPTO payload.
// In NONCE, CRYPTO{NONCE, NONCE}, n = 2 passes the first NONCE with count 1, then asks the CRYPTO
// payload for match 2 - 1 = 1, its second NONCE. When null is returned, count holds the total
// seen.
std::shared_ptr<Payload> PayloadList::find(std::uint8_t type, int n,
                                           std::shared_ptr<Payload>& crypto, int& count) const {
  crypto.reset();
  count = 0;
  for (const auto& payload : items_) {
    // Tested before the CRYPTO branch, so a search for CRYPTO itself matches top-level payloads
    // and does not look inside them.
    if (payload->type() == type) {
      if (count == n) return payload;
      ++count;
    } else if (payload->type() == PayloadType::CRYPTO) {
      int inner = 0;
      std::shared_ptr<Payload> match = payload->findEmbedded(type, n - count, inner);
      if (match) {
        crypto = payload;
        return match;
      }
      count += inner;
    }
  }
  return nullptr;
}

}  // namespace tarvo
