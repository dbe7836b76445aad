/*
 * Classifies the endpoints gathered by the STUN client and prints its enumerations and result
 * record. The enumeration operators share printName, and the record's operator prints the mapping
 * and filtering types through them. classifyMapping and nat64Type depend on their arguments alone,
 * so they can be called at any stage of a test run.
 */
#include "util/stun/stun_client_result.h"

namespace tarvo::stun {

using boost::asio::ip::udp;

namespace {

// The tables are 1-based: value 1 prints names[0]. Enumerators must therefore stay consecutive
// from 1 in table order, and count must equal the table's length, or the lookup reads past its
// end. With count 6, value 6 prints the last name, while 0 and 7 print as digits.
template <class Enum>
std::ostream& printName(std::ostream& out, Enum value, const char* const* names,
                        std::uint32_t count) {
  const auto number = static_cast<std::uint32_t>(value);
  if (number >= 1 && number <= count) return out << names[number - 1];
  return out << number;
}

// A default-constructed endpoint, with the unspecified IPv4 address and port 0, marks one that no
// answer has filled in.
bool learned(const udp::endpoint& endpoint) { return endpoint != udp::endpoint(); }

// "1" or "0" whatever the stream's boolalpha setting.
const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::ostream& operator<<(std::ostream& out, StunMappingType value) {
  static const char* const kNames[] = {"BLOCKED",           "NO_NAT",        "NAT", "INDEPENDENT",
                                       "ADDRESS_DEPENDENT", "PORT_DEPENDENT"};
  return printName(out, value, kNames, 6);
}

std::ostream& operator<<(std::ostream& out, StunFilteringType value) {
  static const char* const kNames[] = {"PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT",
                                       "PORT_DEPENDENT"};
  return printName(out, value, kNames, 4);
}

std::ostream& operator<<(std::ostream& out, Nat64Type value) {
  static const char* const kNames[] = {"NOT_PRESENT", "UNPREDICTABLE", "PREDICTABLE"};
  return printName(out, value, kNames, 3);
}

// predictable is looked at only when NAT64 is present.
Nat64Type nat64Type(const Nat64Result& result) {
  if (!result.present) return Nat64Type::NOT_PRESENT;
  return result.predictable ? Nat64Type::PREDICTABLE : Nat64Type::UNPREDICTABLE;
}

// The order of the checks matters, since each relies on the earlier ones having failed. Take one
// external address with mapped port 4001: if the changed address also sees 4001, the result is
// INDEPENDENT. If it sees 4002 and the changed port sees 4001, it is ADDRESS_DEPENDENT; if they
// see 4002 and 4003, PORT_DEPENDENT.
StunMappingType classifyMapping(const udp::endpoint& local, const udp::endpoint& mapped,
                                const udp::endpoint& mappedChangedAddress,
                                const udp::endpoint& mappedChangedPort) {
  if (!learned(mapped)) return StunMappingType::BLOCKED;
  // Address and port must both match, so a host without NAT is not recognised until its local
  // address is known.
  if (mapped == local) return StunMappingType::NO_NAT;
  // A NAT is evident here, but its kind needs both further endpoints.
  if (!learned(mappedChangedAddress) || !learned(mappedChangedPort)) return StunMappingType::NAT;
  if (mapped == mappedChangedAddress) return StunMappingType::INDEPENDENT;
  if (mapped == mappedChangedPort) return StunMappingType::ADDRESS_DEPENDENT;
  return StunMappingType::PORT_DEPENDENT;
}

std::ostream& operator<<(std::ostream& out, const StunClientResult& result) {
  // BLOCKED also covers a result read before any mapped endpoint was learned, so a probe cut short
  // prints this headline too.
  if (result.mapping == StunMappingType::BLOCKED) {
    out << "STUN client was examined with success but is not P2P enabled (is UDP blocked?)"
        << std::endl;
  } else {
    out << "STUN client was examined with success and is P2P enabled" << std::endl;
  }
  out << "Known STUN servers: " << std::endl;
  for (const udp::endpoint& server : result.knownServers) out << " - " << server << std::endl;
  out << "Fastest responding STUN server : " << result.fastestServer << std::endl;
  out << "DNS latency         : " << result.dnsLatencyMs << "ms" << std::endl;
  out << "UDP latency         : " << result.udpLatencyMs << "ms" << std::endl;
  out << "Stun mapping type   : " << result.mapping << std::endl;
  out << "Stun filtering type : " << result.filtering << std::endl;
  out << "Hairpin             : " << flag(result.hairpin) << std::endl;
  out << "Generic nat alg     : " << flag(result.genericNatAlg) << std::endl;
  out << "Port preserving nat : " << flag(result.portPreserving) << std::endl;
  out << "Global IP Changes   : " << flag(result.globalIpChanges) << std::endl;
  out << "Local address                  : " << result.localEndpoint << std::endl;
  out << "Mapped address                 : " << result.mappedEndpoint << std::endl;
  out << "Mapped address changed address : " << result.mappedChangedAddress << std::endl;
  out << "Mapped address changed port    : " << result.mappedChangedPort << std::endl;
  out << result.nat64 << std::endl;
  return out;
}

}  // namespace tarvo::stun
