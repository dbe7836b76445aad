/*
 * Reads the system's interface list once per call, copies the IPv4 entries into records of its
 * own, and from these fills the caller's set and writes the log. The rest is a chain of stateless
 * conversions: ipv4Form decides whether an address has an IPv4 form, plainAddress falls back to
 * its input, and plainEndpoint carries the port along. sendableEndpoint goes the opposite way,
 * from IPv4 to IPv4-mapped.
 */
#include "util/address_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ios>
#include <vector>

#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// The interface flags as the log shows them, independent of the platform's bit values.
constexpr std::uint32_t kFlagUp = 0x01;
constexpr std::uint32_t kFlagBroadcast = 0x02;
constexpr std::uint32_t kFlagLoopback = 0x04;
constexpr std::uint32_t kFlagPointToPoint = 0x08;
constexpr std::uint32_t kFlagMulticast = 0x10;

// Translates bit by bit, since the IFF_ values belong to the platform; a flag without a line here
// is dropped. logRecord and the up test in getActiveInterfaces work on the result.
std::uint32_t mapFlags(unsigned int flags) {
  std::uint32_t mapped = 0;
  if (flags & IFF_UP) mapped |= kFlagUp;
  if (flags & IFF_BROADCAST) mapped |= kFlagBroadcast;
  if (flags & IFF_LOOPBACK) mapped |= kFlagLoopback;
  if (flags & IFF_POINTOPOINT) mapped |= kFlagPointToPoint;
  if (flags & IFF_MULTICAST) mapped |= kFlagMulticast;
  return mapped;
}

struct AddressText {
  unsigned family = 0;
  std::string text;
};

// A null address gives family 0 and no text. The family is stored before the IPv4 test, so another
// family still shows its number, with empty text.
AddressText addressText(const sockaddr* address) {
  AddressText result;
  if (address == nullptr) return result;
  result.family = address->sa_family;
  if (address->sa_family != AF_INET) return result;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) result.text = text;
  return result;
}

// Holds copies, so a record outlives the list it was read from. flags has no default and must be
// set before it is read.
struct InterfaceRecord {
  std::uint32_t flags;
  AddressText address;
  AddressText broadcast;
  AddressText netmask;
};

void logRecord(int number, const InterfaceRecord& record, bool active) {
  TLOG(trace) << "-- Interface no. " << number
              << (active ? " is added to list of active interfaces:" : " is NOT active:");
  // Each name brings its own leading space: an interface that is up, broadcast and multicast has
  // flags 0x01 + 0x02 + 0x10 and prints "0x13: ACTIVE BROADCAST MULTICAST".
  std::string names;
  if (record.flags & kFlagUp) names += " ACTIVE";
  if (record.flags & kFlagBroadcast) names += " BROADCAST";
  if (record.flags & kFlagLoopback) names += " LOOPBACK";
  if (record.flags & kFlagPointToPoint) names += " POINTTOPOINT";
  if (record.flags & kFlagMulticast) names += " MULTICAST";
  TLOG(trace) << "   flags      : 0x" << std::hex << record.flags << ":" << names;
  TLOG(trace) << "   address    : (" << record.address.family << ") " << record.address.text;
  TLOG(trace) << "   broadcast  : (" << record.broadcast.family << ") " << record.broadcast.text;
  TLOG(trace) << "   netmask    : (" << record.netmask.family << ") " << record.netmask.text;
}

}  // namespace

bool getActiveInterfaces(std::set<std::string>& addresses) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Taken before the log call, which could change errno.
    const int error = errno;
    TLOG(error) << "Failed calling WSAIoctl: error " << error;
    errno = error;  // the caller may report it
    return false;
  }
  std::vector<InterfaceRecord> records;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface with several addresses has several entries, and an entry may have no address at
    // all.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    InterfaceRecord record;
    record.flags = mapFlags(entry->ifa_flags);
    record.address = addressText(entry->ifa_addr);
    // The union member is the broadcast address only on broadcast interfaces.
    if (entry->ifa_flags & IFF_BROADCAST) record.broadcast = addressText(entry->ifa_broadaddr);
    record.netmask = addressText(entry->ifa_netmask);
    records.push_back(std::move(record));
  }
  // Ends the life of every entry; the loop below needs only the records.
  freeifaddrs(list);

  TLOG(debug) << "Total " << records.size() << " network interfaces";
  const bool trace = TLOG_ENABLED(trace);
  int number = 0;
  for (const InterfaceRecord& record : records) {
    ++number;
    const bool active = (record.flags & kFlagUp) != 0;
    // Kept outside the log branches, so the set does not depend on the log level.
    if (active) addresses.insert(record.address.text);
    if (trace) {
      logRecord(number, record, active);
    } else if (active) {
      TLOG(debug) << "Adding active interface " << record.address.text
                  << " to list of active interfaces";
    } else {
      TLOG(debug) << "Interface " << record.address.text << " not active";
    }
  }
  return true;
}

std::optional<boost::asio::ip::address_v4> ipv4Form(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return address.to_v4();
  const ip::address_v6 v6 = address.to_v6();
  // make_address_v4 throws for an address that is not mapped, hence the test. Mapped addresses
  // must be handled before the loop below, which would reject them for their 0xFF bytes 10 and 11.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  const ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (int i = 0; i < 12; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (v6.is_unspecified() || v6.is_loopback()) return std::nullopt;
  return ip::address_v4(ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
  if (const std::optional<boost::asio::ip::address_v4> v4 = ipv4Form(address)) return *v4;
  return address;
}

boost::asio::ip::udp::endpoint plainEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  return boost::asio::ip::udp::endpoint(plainAddress(endpoint.address()), endpoint.port());
}

boost::asio::ip::udp::endpoint sendableEndpoint(const boost::asio::ip::udp::endpoint& destination,
                                                bool ipv6Socket) {
  namespace ip = boost::asio::ip;
  // An IPv6 destination passes through unchanged even when the socket is IPv4.
  if (!ipv6Socket || !destination.address().is_v4()) return destination;
  return ip::udp::endpoint(ip::make_address_v6(ip::v4_mapped, destination.address().to_v4()),
                           destination.port());
}

boost::asio::ip::address anyAddress(bool ipv6) {
  namespace ip = boost::asio::ip;
  // Both branches are wrapped in ip::address because the v4 and v6 classes have no common type for
  // the conditional.
  return ipv6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any());
}

boost::asio::ip::udp::endpoint anyUdpEndpoint(bool ipv6) {
  return boost::asio::ip::udp::endpoint(anyAddress(ipv6), 0);
}

}  // namespace tarvo
