// UDP hole punching towards a peer behind a NAT, for the remote kind of UDP transceiver.
//
// Starting from what the base station told both sides (the peer's private and global endpoint
// and its NAT flags, `IpxInfo`), the rendezvous sends U_CONNECT packets of sequence 0 to every
// candidate endpoint of the peer once a second, answers the peer's packets (0 with 1, 1 with 2)
// and concludes on the first socket and peer endpoint over which the exchange 0, 1, 2 completes.
// Against a NAT that maps every destination to a new port (flags 7) it adds brute force: its own
// side opens extra sockets, or it probes random ports of the peer's global address.
//
// Every socket it uses (the main socket and every extra one) is closed when it ends, except the
// winner, which the caller takes over. Only U_CONNECT packets carrying the expected server-peer
// Nsi part are taken. Timers, extra sockets and completions live on the main socket's IO
// service (the library's shared one in production), so whatever thread runs that service also
// creates the extra sockets. Always held by a shared pointer; every pending operation holds one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/rendezvous_stats.h"
#include "util/stun/ipx_info.h"

namespace tarvo {

class Packet;

namespace udp {
class socket;
}

// Orders endpoints by address, then port.
struct UdpEndpointLess {
  bool operator()(const boost::asio::ip::udp::endpoint& a,
                  const boost::asio::ip::udp::endpoint& b) const {
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
  }
};

// One rendezvous packet, unencrypted: U_CONNECT, version 2, Nsi {0, spNsi, 0}, header sequence
// `sequence`; EP `destination`; EP `myAddress` unless the sequence is 0; for sequence 2 a
// 4-byte NONCE with `microKeepAliveInterval` big-endian.
std::shared_ptr<Packet> makeRendezvousPacket(std::uint32_t spNsi, std::uint16_t sequence,
                                             const boost::asio::ip::udp::endpoint& destination,
                                             const boost::asio::ip::udp::endpoint& myAddress);

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  using SocketPtr = std::shared_ptr<udp::socket>;
  using UdpEndpoint = boost::asio::ip::udp::endpoint;

  enum State { CREATED = 0, RUNNING = 1, CONCLUDED = 2 };

  // State created, no sockets, zero statistics.
  Rendezvous(std::string name, std::uint32_t spNsi);
  // Closes every socket still in the set (the winner is not in it).
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Begins on `mainSocket` (open, and bound or ready to send). `handler` is called exactly once,
  // later, on the socket's IO service: TarvoError 0 when concluded, TarvoError 13 on time-out
  // (`rendezvousTimeout`) or stop. A second start does nothing.
  void start(SocketPtr mainSocket, const IpxInfo& own, const IpxInfo& peer, Handler handler);
  // Ends a running rendezvous: timers cancelled, sockets of the set closed, handler posted with
  // TarvoError 13 if it was not called yet. Any thread; several calls are harmless.
  void stop();

  int state() const;
  // The peer endpoint and socket of the concluded exchange (0.0.0.0:0 and null until then).
  UdpEndpoint winnerEndpoint() const;
  SocketPtr winnerSocket() const;
  // A copy of the statistics as they stand; final once the handler has been called.
  std::shared_ptr<RendezvousStats> statistics() const;
  const std::string& name() const { return name_; }

 private:
  void armTimer(boost::asio::steady_timer& timer, int milliseconds,
                void (Rendezvous::*onFire)(const boost::system::error_code&));
  void onTimeout(const boost::system::error_code& error);
  void onResendTimer(const boost::system::error_code& error);
  void onPortsTimer(const boost::system::error_code& error);
  void onSocketsTimer(const boost::system::error_code& error);
  SocketPtr openSocket();
  void sendRendezvous(const SocketPtr& socket, std::uint16_t sequence,
                      const UdpEndpoint& destination, const UdpEndpoint& myAddress);
  void startReceive(const SocketPtr& socket);
  void onReceive(const SocketPtr& socket, const std::shared_ptr<std::uint8_t[]>& buffer,
                 const std::shared_ptr<UdpEndpoint>& sender, const boost::system::error_code& error,
                 std::size_t bytes);
  void handlePacket(const SocketPtr& socket, const UdpEndpoint& sender, const Packet& packet);
  void concludeConnection(const SocketPtr& socket, const UdpEndpoint& endpoint);
  // Cancels the timers and closes the sockets of the set; afterwards nothing is sent, received,
  // armed or opened any more.
  void cancelAll();
  // Posts the handler with `value` if it is still set.
  void finish(int value);
  bool runningLocked() const { return state_ == RUNNING && !finished_; }

  const std::string name_;
  const std::uint32_t spNsi_;
  int state_ = CREATED;
  UdpEndpoint winnerEndpoint_;
  SocketPtr winnerSocket_;
  std::set<SocketPtr, std::owner_less<SocketPtr>> sockets_;
  mutable std::mutex lock_;
  Handler handler_;
  RendezvousStats statistics_;
  // Set by cancelAll: the attempt is over, whatever the state says.
  bool finished_ = false;
  std::unique_ptr<boost::asio::steady_timer> timeoutTimer_;
  std::unique_ptr<boost::asio::steady_timer> socketsTimer_;
  std::unique_ptr<boost::asio::steady_timer> portsTimer_;
  std::unique_ptr<boost::asio::steady_timer> resendTimer_;
  std::set<UdpEndpoint, UdpEndpointLess> candidates_;
  UdpEndpoint peerGlobal_;
  SocketPtr mainSocket_;
  std::minstd_rand portGenerator_;
};

}  // namespace tarvo
