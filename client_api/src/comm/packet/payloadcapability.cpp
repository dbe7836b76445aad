/*
 * Keeps a peer's known capability bits and crypto codes, and converts them to and from the
 * CAPABILITY payload. PeerCapability pairs bits_ with mask_, so that "off" and "not known" stay
 * distinct; set, get, merge and printing all respect that pairing. PayloadCapability wraps one
 * such value: the window constructor fills it, while setCapability must run before encode so that
 * the announced length matches the codes written.
 */
#include "comm/packet/payloadcapability.h"

#include <algorithm>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
constexpr std::size_t kFixedLength = Payload::kHeaderSize + 9;

const char* const kBitNames[] = {" Dir", " Fb",  " -Cr", " UD",  " Udp", " Tag",
                                 " FrC", " Prx", " Asy", " FbU", " ClU", " Fp"};

struct Hex {
  explicit Hex(std::uint32_t v) : value(v) {}
  std::uint32_t value;
};
// Switches back to decimal so that later numbers on the same stream are not printed in hex.
std::ostream& operator<<(std::ostream& out, const Hex& hex) {
  return out << std::hex << hex.value << std::dec;
}
}  // namespace

// ---- PeerCapability

void PeerCapability::set(int n, bool value) {
  if (n < 0 || n > 31) return;
  // The one is unsigned so that a shift by 31 stays well defined.
  const std::uint32_t bit = std::uint32_t{1} << n;
  bits_ = value ? (bits_ | bit) : (bits_ & ~bit);
  mask_ |= bit;
}

bool PeerCapability::get(int n, bool& value) const {
  if (n < 0 || n > 31) return false;
  const std::uint32_t bit = std::uint32_t{1} << n;
  // value is left untouched for an unknown bit; test() relies on its own false start value here.
  if ((mask_ & bit) == 0) return false;
  value = (bits_ & bit) != 0;
  return true;
}

bool PeerCapability::test(int n) const {
  bool value = false;
  return get(n, value) && value;
}

bool PeerCapability::hasEncryptionCode(std::uint16_t code) const {
  return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

void PeerCapability::merge(const PeerCapability& other) {
  // Keeps own bits outside the other mask and takes the rest from other. With 0x11/0x13 here and
  // 0x02/0x03 in other, 0x10 | 0x02 gives 0x12/0x13: bit 0 is now off, bit 1 on, bit 4 kept. kind_
  // does not change.
  bits_ = (bits_ & ~other.mask_) | (other.bits_ & other.mask_);
  mask_ |= other.mask_;
  for (std::uint16_t code : other.codes_) {
    if (!hasEncryptionCode(code)) codes_.push_back(code);
  }
}

std::ostream& operator<<(std::ostream& out, const PeerCapability& capability) {
  out << '(' << static_cast<unsigned>(capability.kind()) << ":0x" << Hex(capability.bits()) << "/0x"
      << Hex(capability.mask()) << ')';
  const std::uint32_t set = capability.bits() & capability.mask();
  for (int n = 0; n < 32; ++n) {
    if ((set & (std::uint32_t{1} << n)) == 0) continue;
    // Bits 12 to 31 have no name and show as a question mark.
    out << (n < 12 ? kBitNames[n] : " ?");
  }
  if (!capability.encryptionCodes().empty()) {
    out << " Code:";
    for (std::uint16_t code : capability.encryptionCodes()) out << " 0x" << Hex(code);
  }
  return out;
}

// ---- PayloadCapability

PayloadCapability::PayloadCapability()
    : Payload(PayloadType::CAPABILITY, kFlagOptional, kFixedLength, ENCODABLE) {}

PayloadCapability::PayloadCapability(IBuffer& window) : Payload(PayloadType::CAPABILITY, window) {
  std::uint8_t kind = 0;
  std::uint32_t bits = 0;
  std::uint32_t mask = 0;
  if (window.remaining() < 9 || !window.readU8(kind) || !window.readU32(bits) ||
      !window.readU32(mask)) {
    TLOG(user1) << "Can't read capabilities";
    return;
  }
  // With an empty mask, get() reports the bits of a foreign kind as unknown, though the kind
  // itself is kept.
  if (kind != 0) {
    mask = 0;
    TLOG_LIMITED(warn) << "Unknown capability flags: " << static_cast<unsigned>(kind) << ":0x"
                       << Hex(bits) << "/0x" << Hex(mask);
  }
  capability_ = PeerCapability(kind, bits, mask);
  std::uint16_t count = 0;
  if (window.readU16(count)) {
    std::size_t read = 0;
    std::uint16_t code = 0;
    // Reads to the end of the window, not up to count, and compares afterwards: a count of 2
    // followed by three codes ends as an error, without reaching DECODED.
    while (window.readU16(code)) {
      capability_.addEncryptionCode(code);
      ++read;
    }
    if (read != count) {
      TLOG_LIMITED(error) << "Illegal encryption capability encoding";
      return;
    }
  }
  if (window.remaining() > 0) TLOG_LIMITED(warn) << "Unexpected bytes after encryption codes";
  state_ = DECODED;
}

void PayloadCapability::setCapability(const PeerCapability& capability) {
  capability_ = capability;
  const std::size_t codes = capability.encryptionCodes().size();
  // Without codes the count field is omitted too, as in encode. Two codes give 13 + 2 + 4 = 19
  // bytes.
  setSendLength(codes == 0 ? kFixedLength : kFixedLength + 2 + 2 * codes);
}

bool PayloadCapability::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  bool ok = encodeHeader(out) && out.writeU8(capability_.kind()) &&
            out.writeU32(capability_.bits()) && out.writeU32(capability_.mask());
  const std::vector<std::uint16_t>& codes = capability_.encryptionCodes();
  if (ok && !codes.empty()) {
    ok = codes.size() <= 0xFFFF && out.writeU16(static_cast<std::uint16_t>(codes.size()));
    for (std::size_t i = 0; ok && i < codes.size(); ++i) ok = out.writeU16(codes[i]);
  }
  // A write may fail halfway, so the position returns to where this payload began.
  if (!ok) out.goBack(start);
  return ok;
}

bool PayloadCapability::capability(PeerCapability& capability) const {
  capability = capability_;
  return true;
}

void PayloadCapability::print(std::ostream& out) const {
  printHeader(out, "CAPABILITY");
  out << "Capabilities : " << capability_ << '\n';
}

}  // namespace tarvo
