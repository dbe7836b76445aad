// Hardware addresses: the text the web UI passes for the device, and the kernel's neighbour
// table, which says which hardware address an IPv4 address on a local link belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace tarvo {

using MacAddress = std::array<std::uint8_t, 6>;

// Six two-digit hex groups separated by ':' or '-' (one kind throughout) or twelve hex digits,
// either case. Only a unicast address counts: false for all zeros and for group addresses
// (the lowest bit of the first byte set, broadcast included).
bool parseMacAddress(const std::string& text, MacAddress& out);

// "aa:bb:cc:dd:ee:ff".
std::string macAddressText(const MacAddress& address);

// The hardware address the neighbour table holds for an IPv4 address; empty when it holds
// none (or not one alone).
using NeighbourLookup =
    std::function<std::optional<MacAddress>(const boost::asio::ip::address_v4& address)>;

// Reads the kernel's table of the calling thread's network namespace
// (/proc/thread-self/net/arp): complete entries only; empty when the address has no complete
// entry or entries with different hardware addresses.
std::optional<MacAddress> kernelNeighbour(const boost::asio::ip::address_v4& address);

}  // namespace tarvo
