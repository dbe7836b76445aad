/*
 * Formats the port and socket counters and the type of a rendezvous as one line of text, for
 * strings and output streams alike.
 */
#include "comm/packet/rendezvous_stats.h"

namespace tarvo {

std::string RendezvousStats::toString() const {
  return "Rendezvous stats. Ports opened " + std::to_string(portsOpened) + ", Sockets opened " +
         std::to_string(socketsOpened) + ", rendezvous type " +
         std::to_string(static_cast<unsigned>(rendezvousType));
}

std::ostream& operator<<(std::ostream& out, const RendezvousStats& stats) {
  return out << stats.toString();
}

}  // namespace tarvo
