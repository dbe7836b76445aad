/*
 * Builds, parses, encodes and prints payloads whose body is one kind byte followed by a free
 * number of bytes. The base class does the byte work on kind_ and data_, while the subclasses
 * supply the payload type, the printed names and, for some, a typed getter. A received payload
 * becomes DECODED only after both parts were read; a built one is requested as ENCODABLE.
 */
#include "comm/packet/payloadtypedbuf.h"

#include <algorithm>
#include <iomanip>

#include "base/log.h"
#include "crypto/certificate.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
constexpr std::size_t kShown = 32;

const char* kindOf(std::uint8_t kind, const char* one, const char* two) {
  if (kind == 1) return one;
  if (kind == 2) return two;
  return "Unknown";
}
}  // namespace

PayloadTypedBuf::PayloadTypedBuf(std::uint8_t type, std::uint8_t kind, const std::uint8_t* bytes,
                                 std::size_t count)
    : Payload(type, 0, kHeaderSize + 1 + count, ENCODABLE), kind_(kind) {
  // The bytes are copied only if the base constructor left the payload ENCODABLE; otherwise data_
  // stays empty.
  if (bytes != nullptr && count > 0 && state_ == ENCODABLE) data_.assign(bytes, bytes + count);
}

// The count is the text's size without a terminator: "abc" gives a length of 4 + 1 + 3 = 8.
PayloadTypedBuf::PayloadTypedBuf(std::uint8_t type, std::uint8_t kind, const std::string& text)
    : PayloadTypedBuf(type, kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {
}

PayloadTypedBuf::PayloadTypedBuf(std::uint8_t type, IBuffer& window) : Payload(type, window) {
  if (!window.readU8(kind_)) return;
  if (!window.readVector(data_, window.remaining())) {
    TLOG(user1) << "Can't read Typed Buffer";
    return;
  }
  state_ = DECODED;
}

bool PayloadTypedBuf::encode(OBuffer& out) const {
  // If a write does not fit, the position returns here, so no half payload stays in the output.
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU8(kind_) && out.writeVector(data_)) return true;
  out.goBack(start);
  return false;
}

void PayloadTypedBuf::print(std::ostream& out) const {
  printHeader(out, name());
  // Without the cast the kind would be printed as a character instead of a number.
  out << "Data Type    : " << kindName() << " (" << static_cast<unsigned>(kind_) << ")" << '\n';
  // For 40 bytes this prints "Data (len= 40, 32 bytes printed);" and dumps the first 32.
  out << "Data (len=" << std::setw(3) << data_.size() << std::setw(0);
  if (data_.size() > kShown) out << ", " << kShown << " bytes printed";
  out << ");" << '\n' << HexDump(data_.data(), std::min(data_.size(), kShown));
}

// ---- the kinds

PayloadCert::PayloadCert(const std::shared_ptr<Certificate>& certificate)
    : PayloadTypedBuf(PayloadType::CERT,
                      certificate ? static_cast<std::uint8_t>(certificate->type()) : 0,
                      certificate ? certificate->der().data() : nullptr,
                      certificate ? certificate->der().size() : 0),
      source_(certificate) {}

std::shared_ptr<Certificate> PayloadCert::certificate() const {
  // Without data the answer is null at once and the DER parser is not called.
  if (data_.empty()) return nullptr;
  return Certificate::createFromDer(data_.data(), data_.size(), kind_);
}

const char* PayloadCert::kindName() const { return kind_ == 1 ? "X509" : "Unknown"; }

bool PayloadSPId::spId(std::uint8_t& kind, std::string& text) const {
  kind = kind_;
  text.assign(data_.begin(), data_.end());
  return true;
}

const char* PayloadSPId::kindName() const { return kindOf(kind_, "MAIL", "URL"); }

bool PayloadCPId::cpId(std::uint8_t& kind, std::string& text) const {
  kind = kind_;
  text.assign(data_.begin(), data_.end());
  return true;
}

const char* PayloadCPId::kindName() const { return kindOf(kind_, "MAIL", "URL"); }

bool PayloadDescr::descr(std::uint8_t& kind, std::vector<std::uint8_t>& bytes) const {
  kind = kind_;
  bytes = data_;
  return true;
}

const char* PayloadDescr::kindName() const { return kindOf(kind_, "VERSION", "URL"); }

const char* PayloadFingerprint::kindName() const {
  return kind_ == 1 ? "Truncated SHA256" : "Unknown";
}

}  // namespace tarvo
