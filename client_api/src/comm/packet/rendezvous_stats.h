// The statistics of one rendezvous (UDP hole punching) of the transport: what the statistics
// report of a connection attempt carries about it. A plain record, shared by pointer; created
// all zero with the rendezvous and filled as it proceeds.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tarvo {

struct RendezvousStats {
  std::uint32_t socketsOpened = 0;             // extra sockets opened
  std::uint32_t portsOpened = 0;               // packets sent to random ports of the peer
  std::uint8_t ownIpxFlags = 0;                // flags byte of the own IpxInfo
  std::uint8_t peerIpxFlags = 0;               // flags byte of the peer's IpxInfo
  std::uint8_t rendezvousType = 0;             // 0, or 1 when sockets or ports were to be opened
  boost::asio::ip::address peerGlobalAddress;  // address of the peer's global endpoint

  // "Rendezvous stats. Ports opened " n ", Sockets opened " n ", rendezvous type " n.
  std::string toString() const;
};

std::ostream& operator<<(std::ostream& out, const RendezvousStats& stats);

}  // namespace tarvo
