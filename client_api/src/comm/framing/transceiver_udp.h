// The UDP transceiver: moves datagrams over one `udp::socket`.
//
// Local kind (`create`): for a device on the local network, addressed directly; it opens an
// IPv4 socket of its own and connecting completes at once (an IPv4-mapped or IPv4-compatible
// IPv6 device endpoint is turned into the plain IPv4 one). Remote kind (`create(udp::socket)`):
// for a peer reached through the base station; it starts on the connection's socket and
// connecting runs a rendezvous, whose winning socket and peer endpoint it then adopts.
//
// Both factories return shared pointers whose deleter calls `trClose` first, so dropping the
// last reference closes the socket. Datagrams from any sender are delivered to receives.
// Thread-safe: receives and close serialise on the transceiver's lock, so a receive is either
// started before the socket closes or answered with TarvoError 2 "stopped" (posted).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/instance_tracker.h"
#include "comm/framing/transceiver.h"
#include "util/stun/ipx_info.h"

namespace tarvo {

class Rendezvous;

namespace udp {
class socket;
}

class TransceiverUDP : public Transceiver, public std::enable_shared_from_this<TransceiverUDP> {
 public:
  using UdpEndpoint = boost::asio::ip::udp::endpoint;
  enum State { CREATED = 0, OPEN = 2, CLOSED = 3 };

  // Local kind on a new IPv4 socket of the shared IO service. When the socket cannot be opened
  // ("Failed to open udp socket." is logged) the transceiver is returned closed.
  static std::shared_ptr<TransceiverUDP> create(const std::string& name, bool tagged,
                                                const UdpEndpoint& deviceEndpoint);
  // Remote kind over the connection's socket; `spNsi` is the server-peer part of its Nsi.
  static std::shared_ptr<TransceiverUDP> create(const std::string& name,
                                                std::shared_ptr<udp::socket> socket,
                                                std::uint32_t spNsi, bool tagged,
                                                const IpxInfo& own, const IpxInfo& peer);

  // 5 local, 4 remote.
  int getConnectionType() const override;
  // Holds a socket and that socket is open.
  bool isOpen() const override;
  bool isClosed() const override;
  // `microKeepAliveInterval`, `microKeepAliveTimeOut`.
  int keepAliveInterval() const override;
  int keepAliveTimeout() const override;
  boost::asio::io_context* trIoContext() const override;
  std::shared_ptr<RendezvousStats> getRendezvousStats() const override;
  // Starts sending to the peer endpoint; always 0 (send errors are ignored).
  int trSendPacket(const std::shared_ptr<Packet>& packet) override;
  int sendState() const override { return 0; }
  void trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) override;
  // Local kind: success, posted. Remote kind: runs the rendezvous; TarvoError 13 when it fails
  // (the transceiver is then closed).
  void trConnect(ConnectHandler handler) override;
  void trClose() override;

  int state() const;
  UdpEndpoint peerEndpoint() const;
  // The socket in use (the rendezvous's winner after a successful connect).
  std::shared_ptr<udp::socket> socket() const;
  // The sender of the last datagram received. Read only after its receive has completed.
  const UdpEndpoint& senderEndpoint() const { return sender_; }

 private:
  TransceiverUDP(const std::string& name, bool tagged, bool local, std::uint32_t spNsi);
  static std::shared_ptr<TransceiverUDP> wrap(TransceiverUDP* transceiver);
  void onRendezvous(const std::shared_ptr<Rendezvous>& rendezvous, const ConnectHandler& handler,
                    const boost::system::error_code& error);

  const bool local_;
  const std::uint32_t spNsi_;
  InstanceTracker tracker_{"tarvo::TransceiverUDP"};
  UdpEndpoint sender_;
  // Guards socket, state, peer endpoint and statistics, which a rendezvous replaces on another
  // thread; taken after lock_ when both are needed.
  mutable std::mutex stateLock_;
  std::shared_ptr<udp::socket> socket_;
  int state_ = CREATED;
  UdpEndpoint peer_;
  std::shared_ptr<RendezvousStats> statistics_;
  // Guards the closed flag, the start of receives and trClose.
  std::mutex lock_;
  bool closed_ = false;
  const bool needsRendezvous_;
  std::weak_ptr<Rendezvous> rendezvous_;
  IpxInfo own_;
  IpxInfo peerIpx_;
};

}  // namespace tarvo
