// What a peer can do (`PeerCapability`) and the CAPABILITY payload (0x3B) that carries it.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "comm/packet/payload.h"

namespace tarvo {

// Capability bits with a mask of the bits that are known, and the data crypto codes the peer
// offers. A bit counts only where its mask bit is set. Only kind 0 is understood.
class PeerCapability {
 public:
  // Bit numbers.
  static constexpr int kDirect = 0;
  static constexpr int kFallback = 1;

  PeerCapability() = default;
  PeerCapability(std::uint8_t kind, std::uint32_t bits, std::uint32_t mask)
      : kind_(kind), bits_(bits), mask_(mask) {}

  // Sets or clears bit n and marks it known (n from 0 to 31; others are ignored).
  void set(int n, bool value);
  // False when bit n is unknown; else true with its value.
  bool get(int n, bool& value) const;
  // The value of bit n when known, false otherwise.
  bool test(int n) const;
  // Appends a code (duplicates are kept).
  void addEncryptionCode(std::uint16_t code) { codes_.push_back(code); }
  bool hasEncryptionCode(std::uint16_t code) const;
  // Every bit known in `other` takes its value; its mask is added; its missing codes are
  // appended in its order.
  void merge(const PeerCapability& other);

  std::uint8_t kind() const { return kind_; }
  std::uint32_t bits() const { return bits_; }
  std::uint32_t mask() const { return mask_; }
  const std::vector<std::uint16_t>& encryptionCodes() const { return codes_; }

  friend bool operator==(const PeerCapability& a, const PeerCapability& b) {
    return a.kind_ == b.kind_ && a.bits_ == b.bits_ && a.mask_ == b.mask_ && a.codes_ == b.codes_;
  }

 private:
  std::uint8_t kind_ = 0;
  std::uint32_t bits_ = 0;
  std::uint32_t mask_ = 0;
  std::vector<std::uint16_t> codes_;
};

// "(" kind ":0x" bits "/0x" mask ")", the names of the bits set and known (" Dir" ...), then
// " Code:" and " 0x" code for each code: (0:0x11/0x13) Dir Udp Code: 0x230a 0xa
std::ostream& operator<<(std::ostream& out, const PeerCapability& capability);

class PayloadCapability : public Payload {
 public:
  // Type 0x3B, optional, length 13, an empty capability.
  PayloadCapability();
  // Kind (1), bits (4), mask (4), then optionally a count (2) and that many codes (2 each).
  explicit PayloadCapability(IBuffer& window);

  // Copies the capability and sets the length (13, or 15 + 2 x codes).
  void setCapability(const PeerCapability& capability);

  bool encode(OBuffer& out) const override;
  bool capability(PeerCapability& capability) const override;
  void print(std::ostream& out) const override;

 private:
  PeerCapability capability_;
};

}  // namespace tarvo
