// Local discovery: finds devices (and other peers) on the local network by a UDP request sent
// to the broadcast address of every active IPv4 interface, a few times, and collects the
// replies as LocalDiscoveredPeer records.
//
// One discovery runs once: `start` with a completion, or the blocking `discover`. The
// completion is called exactly once, on an IO-service thread, outside the discovery's lock,
// with every peer that answered (possibly none): when the time-out fires, when a search by
// name got its first reply, or when `finish` is called. Nothing is thrown out of a completion.
//
// Each interface's request goes to 255.255.255.255 from the socket bound to the interface's
// address; Linux sends it out of the interface that owns that address only (also when the
// default route is elsewhere, and also a point-to-point interface). The socket bound to
// 127.0.0.1 sends to 127.0.0.1.
//
// Replies come from anyone on the network, from any port. A reply that is too short, too
// long, has another header or lacks the zero byte after its id is dropped with one trace line.
// The info map ends at the first pair that cannot be read whole (the pairs before it are
// kept); a repeated key replaces the earlier value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/micro_info.h"

namespace tarvo {

// One answering peer. Peers compare by id alone.
struct LocalDiscoveredPeer {
  enum Kind : std::uint8_t { MICRO_DEVICE = 1, SERVER_PEER = 2, GSP = 3 };

  std::string id;
  std::uint8_t kind = 0;  // other values are kept as they came
  boost::asio::ip::udp::endpoint endpoint;
  MicroInfo info;
  boost::asio::ip::address localAddress;

  bool operator<(const LocalDiscoveredPeer& other) const { return id < other.id; }
};

using LocalDiscoveredPeers = std::set<LocalDiscoveredPeer>;

// "MicroDevice", "ServerPeer", "GSP", else "0x" and the kind in hex.
std::string discoveredPeerKindText(std::uint8_t kind);

// The request datagram: 0x00000001, 0, 0, then `name` cut to 255 characters and a zero byte.
std::vector<std::uint8_t> makeDiscoveryRequest(const std::string& name);

// Why a reply was dropped (or `ok`).
enum class DiscoveryReplyStatus {
  ok,
  too_short,        // under 20 bytes, or too short for address, port and kind
  too_long,         // more than 1500 bytes
  bad_header,       // first words not 0x00800001, 0
  id_unterminated,  // no zero byte after the id
};
const char* discoveryReplyStatusText(DiscoveryReplyStatus status);

constexpr std::size_t kDiscoveryReplyMinSize = 20;
constexpr std::size_t kDiscoveryDatagramMaxSize = 1500;

// Parses one reply from `sender`. On `ok` fills id, kind, endpoint (the reply's address and
// port, or the sender when the address is 0) and info of `peer`; localAddress is not touched.
// Never reads outside [data, data + size).
DiscoveryReplyStatus parseDiscoveryReply(const std::uint8_t* data, std::size_t size,
                                         const boost::asio::ip::udp::endpoint& sender,
                                         LocalDiscoveredPeer& peer);

// One UDP socket of a discovery with its receive buffer and the last sender. Closes the
// socket when destroyed.
class SocketOwner {
 public:
  explicit SocketOwner(boost::asio::io_context& io);
  ~SocketOwner();
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;

  boost::asio::ip::udp::socket socket;
  // One byte more than the largest accepted datagram, so that an oversized one shows.
  std::vector<std::uint8_t> buffer;
  boost::asio::ip::udp::endpoint sender;
  // Where this socket's requests go, and the interface address it is bound to; both set
  // before receiving starts and not changed afterwards.
  boost::asio::ip::udp::endpoint destination;
  boost::asio::ip::address localAddress;
};

std::shared_ptr<SocketOwner> makeSocketOwner(boost::asio::io_context& io);

class DiscoveryUtility : public std::enable_shared_from_this<DiscoveryUtility> {
 public:
  using Callback = std::function<void(const LocalDiscoveredPeers&)>;

  DiscoveryUtility(boost::asio::io_context& io, std::uint16_t port, const std::string& name);
  ~DiscoveryUtility();
  DiscoveryUtility(const DiscoveryUtility&) = delete;
  DiscoveryUtility& operator=(const DiscoveryUtility&) = delete;

  // Begins the discovery; once per object. `callback` runs once, on an IO-service thread.
  void start(Callback callback);
  // Blocking form: waits for the discovery, replaces `results` with its peers and returns
  // whether there is at least one. False at once when the port is 0. Must not be called on a
  // thread of the discovery's IO service.
  bool discover(LocalDiscoveredPeers& results);
  // Ends the discovery now and delivers what was found so far; later calls do nothing. Any
  // thread (also from inside a completion of another discovery).
  void finish();

  const std::string& name() const { return name_; }
  std::uint16_t port() const { return port_; }
  bool isWildcard() const { return wildcard_; }
  const std::vector<std::uint8_t>& request() const { return request_; }
  // The system's error when no socket could be opened on any interface (the first such error,
  // for example "too many open files"); empty otherwise. Set before the completion runs.
  boost::system::error_code socketError() const;
  // Request passes sent, and replies accepted (also those for ids already present).
  int passesSent() const;
  int acceptedCount() const;

 private:
  bool openSockets();
  void sendRequests();
  void onIntervalTimer(const boost::system::error_code& error);
  void startReceive(const std::shared_ptr<SocketOwner>& owner);
  void handleReceive(const std::shared_ptr<SocketOwner>& owner,
                     const boost::system::error_code& error, std::size_t bytes);
  bool handleReply(const SocketOwner& owner, std::size_t bytes);
  void checkEarlyFinish();

  boost::asio::io_context& io_;
  const std::string name_;
  std::vector<std::shared_ptr<SocketOwner>> sockets_;
  int accepted_ = 0;
  boost::system::error_code socketError_;  // guarded by mutex_
  const std::uint16_t port_;
  LocalDiscoveredPeers results_;
  const std::vector<std::uint8_t> request_;
  mutable std::mutex mutex_;
  const bool wildcard_;
  bool started_ = false;
  bool done_ = false;
  boost::asio::steady_timer timeoutTimer_;
  boost::asio::steady_timer intervalTimer_;
  int passes_ = 0;
  int maxRetries_ = 0;
  int interval_ = 0;
  Callback callback_;
};

// A new discovery on `io` for `port` and the device `name` ("*" for every device).
std::shared_ptr<DiscoveryUtility> makeDiscoveryUtility(boost::asio::io_context& io,
                                                       std::uint16_t port, const std::string& name);

}  // namespace tarvo
