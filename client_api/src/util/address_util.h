// The IPv4 addresses of this machine's network interfaces that are up, and the one place
// where addresses are turned between their IPv4 and IPv6 forms.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarvo {

// Adds the dotted-quad address of every IPv4 interface address whose interface is up,
// loopback included; the set is not cleared first. False, with the set untouched, when the
// interface list cannot be read (errno then tells why). Reentrant.
bool getActiveInterfaces(std::set<std::string>& addresses);

// The IPv4 form of an address: itself, or the last four bytes of an IPv4-mapped
// (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d) IPv6 address. :: and ::1 have none (they are
// the IPv6 unspecified and loopback addresses), nor has any other IPv6 address.
std::optional<boost::asio::ip::address_v4> ipv4Form(const boost::asio::ip::address& address);

// The address in its IPv4 form when it has one, else unchanged. A dual-stack socket reports
// IPv4 peers as IPv4-mapped addresses; compare and show them as the peer's own address.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);
boost::asio::ip::udp::endpoint plainEndpoint(const boost::asio::ip::udp::endpoint& endpoint);

// The destination as a socket of the given family can send to it: an IPv4 destination becomes
// IPv4-mapped for an IPv6 (dual-stack) socket; anything else is unchanged.
boost::asio::ip::udp::endpoint sendableEndpoint(const boost::asio::ip::udp::endpoint& destination,
                                                bool ipv6Socket);

// The unspecified address of a family (0.0.0.0 or ::), and that address with port 0: what a
// socket binds to for "any interface, any port".
boost::asio::ip::address anyAddress(bool ipv6);
boost::asio::ip::udp::endpoint anyUdpEndpoint(bool ipv6);

}  // namespace tarvo
