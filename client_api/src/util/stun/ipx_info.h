// A peer's address information as the IPX payload carries it: the private (local) and the
// global (mapped) UDP endpoint and one flags byte, whose low four bits hold the NAT type in
// the older STUN vocabulary (IpxNatType), bit 0x20 cp-async and bit 0x80 no-rendez-vous.
#pragma once

#include <cstdint>
#include <ostream>

#include <boost/asio/ip/udp.hpp>

namespace tarvo {

enum class IpxNatType : std::uint8_t {
  Unknown = 0,
  Failure = 1,
  Open = 2,
  Blocked = 3,
  ConeNAT = 4,
  RstrcNAT = 5,
  PortRNAT = 6,
  SymNAT = 7,
  Firewall = 8,
};

// "Unknown" ... "Firewall" for 0 to 8, "?" for the other values of the low four bits.
const char* ipxNatTypeName(std::uint8_t natType);

class IpxInfo {
 public:
  static constexpr std::uint8_t kNatTypeMask = 0x0F;
  static constexpr std::uint8_t kCpAsync = 0x20;
  static constexpr std::uint8_t kNoRendezvous = 0x80;

  // Both endpoints 0.0.0.0:0, flags 0.
  IpxInfo() = default;
  IpxInfo(const boost::asio::ip::udp::endpoint& privateEndpoint,
          const boost::asio::ip::udp::endpoint& globalEndpoint, std::uint8_t flags)
      : private_(privateEndpoint), global_(globalEndpoint), flags_(flags) {}

  void setCpAsync() { flags_ |= kCpAsync; }
  void setNoRendezvous() { flags_ |= kNoRendezvous; }
  std::uint8_t flags() const { return flags_; }
  const boost::asio::ip::udp::endpoint& privateEndpoint() const { return private_; }
  const boost::asio::ip::udp::endpoint& globalEndpoint() const { return global_; }

  friend bool operator==(const IpxInfo& a, const IpxInfo& b) {
    return a.private_ == b.private_ && a.global_ == b.global_ && a.flags_ == b.flags_;
  }
  friend bool operator!=(const IpxInfo& a, const IpxInfo& b) { return !(a == b); }

 private:
  boost::asio::ip::udp::endpoint private_;
  boost::asio::ip::udp::endpoint global_;
  std::uint8_t flags_ = 0;
};

// "private/global: " private "/" global "/" NAT type name, then " no-rendez-vous" and
// " cp-async" when those bits are set.
std::ostream& operator<<(std::ostream& out, const IpxInfo& info);

}  // namespace tarvo
