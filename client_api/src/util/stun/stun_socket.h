// One local UDP socket for STUN: sends requests, keeps one receive pending at all times and
// routes each decoded answer to the handler registered under its transaction id (the id
// alone decides; type, cookie and sender are not checked).
//
// Handlers get success with (sender, answer), the send's error, or operation_canceled (generic
// category) when the socket is or gets closed. Each registration's handler runs exactly once
// unless a later registration under the same id replaces it. Handlers are never called with
// the socket's lock held (answers and send errors are called directly on an IO thread,
// cancellations are posted), so a handler may call back into the socket. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "util/stun/stun_utils.h"

namespace boost::asio {
class io_context;
}

namespace tarvo::stun {

class StunSocket : public std::enable_shared_from_this<StunSocket> {
 public:
  // A started socket on the process IO service, or on `io`.
  static std::shared_ptr<StunSocket> create();
  static std::shared_ptr<StunSocket> create(boost::asio::io_context& io);

  explicit StunSocket(boost::asio::io_context& io);
  StunSocket(const StunSocket&) = delete;
  StunSocket& operator=(const StunSocket&) = delete;

  // Opens an IPv4 socket on an ephemeral port (an open error shows as a receive error, which
  // closes this socket) and starts receiving.
  void start();
  // Registers `handler` under the message's id (replacing an earlier one) and sends once.
  void asyncSendRequest(const StunMessage& message, const UdpEndpoint& destination,
                        StunResponseHandler handler);
  // Stops for good: cancels the socket's operations and posts operation_canceled to every
  // waiting handler in ascending id order. The socket stays open. Idempotent.
  void close();
  // Closes, and closes the UDP socket itself too, so that its descriptor is free at once; the
  // local endpoint stays known. Nothing more after a hand-over. Idempotent.
  void closeSocket();
  // Closes, then hands the UDP socket over to the caller; afterwards this object owns none.
  // Null when it was handed over before.
  std::shared_ptr<udp::socket> releaseSocket();

  // The bound local endpoint; 0.0.0.0:0 when there is no socket or no local name. After the
  // hand-over it stays the endpoint the socket had, so that the probe's results (local
  // endpoint, port preservation, IPX) still describe the socket the connection now uses.
  UdpEndpoint localEndpoint() const;
  bool isClosed() const;
  // Handlers waiting for an answer.
  std::size_t pendingCount() const;

 private:
  void startReceive();
  void handleReceive(const boost::system::error_code& error, const StunResponse& response);
  void handleSent(const boost::system::error_code& error, const StunResponseHandler& handler,
                  const TransactionId& id);

  std::shared_ptr<udp::socket> socket_;
  mutable std::mutex mutex_;
  std::map<TransactionId, StunResponseHandler> handlers_;
  bool closed_ = false;
  // The local endpoint when the socket was handed over or closed (0.0.0.0:0 before).
  UdpEndpoint releasedEndpoint_;
  boost::asio::io_context& io_;
};

}  // namespace tarvo::stun
