// What the STUN client found out: the three result enumerations, the result record, the
// mapping classification and the network probe report (the record's stream output).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>

#include <boost/asio/ip/udp.hpp>

#include "util/stun/nat64_test.h"

namespace tarvo::stun {

enum class StunMappingType : std::uint32_t {
  BLOCKED = 1,
  NO_NAT = 2,
  NAT = 3,
  INDEPENDENT = 4,
  ADDRESS_DEPENDENT = 5,
  PORT_DEPENDENT = 6,
};

enum class StunFilteringType : std::uint32_t {
  PENDING = 1,
  INDEPENDENT = 2,
  ADDRESS_DEPENDENT = 3,
  PORT_DEPENDENT = 4,
};

enum class Nat64Type : std::uint32_t {
  NOT_PRESENT = 1,
  UNPREDICTABLE = 2,
  PREDICTABLE = 3,
};

// Name texts; values outside the tables print as decimal numbers.
std::ostream& operator<<(std::ostream& out, StunMappingType value);
std::ostream& operator<<(std::ostream& out, StunFilteringType value);
std::ostream& operator<<(std::ostream& out, Nat64Type value);

// NOT_PRESENT, UNPREDICTABLE or PREDICTABLE.
Nat64Type nat64Type(const Nat64Result& result);

using UdpEndpointSet = std::set<boost::asio::ip::udp::endpoint>;

struct StunClientResult {
  Nat64Result nat64;
  StunFilteringType filtering = StunFilteringType::PENDING;
  StunMappingType mapping = StunMappingType::BLOCKED;
  std::optional<bool> missingFirewall;
  bool portPreserving = false;
  bool hairpin = false;
  bool genericNatAlg = false;
  bool globalIpChanges = false;
  boost::asio::ip::udp::endpoint localEndpoint;  // 0.0.0.0:0 = not learned
  boost::asio::ip::udp::endpoint mappedEndpoint;
  boost::asio::ip::udp::endpoint mappedChangedAddress;
  boost::asio::ip::udp::endpoint mappedChangedPort;
  std::uint32_t dnsLatencyMs = 0;
  std::uint32_t udpLatencyMs = 0;
  UdpEndpointSet knownServers;  // ascending address, then port
  boost::asio::ip::udp::endpoint fastestServer;
};

// The mapping decision over the endpoints seen by the three destinations (an endpoint equal
// to 0.0.0.0:0 was not learned).
StunMappingType classifyMapping(const boost::asio::ip::udp::endpoint& local,
                                const boost::asio::ip::udp::endpoint& mapped,
                                const boost::asio::ip::udp::endpoint& mappedChangedAddress,
                                const boost::asio::ip::udp::endpoint& mappedChangedPort);

// The network probe report: 17 fixed lines and one per known server, each flushed.
std::ostream& operator<<(std::ostream& out, const StunClientResult& result);

}  // namespace tarvo::stun
