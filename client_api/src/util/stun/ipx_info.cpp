/*
 * Renders address information as one line of text, taking the NAT type from the low flag bits.
 */
#include "util/stun/ipx_info.h"

namespace tarvo {

const char* ipxNatTypeName(std::uint8_t natType) {
  static const char* const kNames[] = {"Unknown",  "Failure",  "Open",   "Blocked", "ConeNAT",
                                       "RstrcNAT", "PortRNAT", "SymNAT", "Firewall"};
  return natType < sizeof kNames / sizeof kNames[0] ? kNames[natType] : "?";
}

// Masking keeps the option bits out of the name lookup: flags 0xA5 give "RstrcNAT", then both
// suffixes.
std::ostream& operator<<(std::ostream& out, const IpxInfo& info) {
  out << "private/global: " << info.privateEndpoint() << "/" << info.globalEndpoint() << "/"
      << ipxNatTypeName(info.flags() & IpxInfo::kNatTypeMask);
  if (info.flags() & IpxInfo::kNoRendezvous) out << " no-rendez-vous";
  if (info.flags() & IpxInfo::kCpAsync) out << " cp-async";
  return out;
}

}  // namespace tarvo
