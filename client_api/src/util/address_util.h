// The IPv4 addresses of this machine's network interfaces that are up.
#pragma once

#include <set>
#include <string>

namespace tarvo {

// Adds the dotted-quad address of every IPv4 interface address whose interface is up,
// loopback included; the set is not cleared first. False, with the set untouched, when the
// interface list cannot be read. Reentrant.
bool getActiveInterfaces(std::set<std::string>& addresses);

}  // namespace tarvo
