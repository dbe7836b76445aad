/*
 * Multiplexes many STUN requests over one UDP socket. asyncSendRequest() stores a handler in
 * handlers_ and sends; a receive loop of startReceive() and handleReceive() looks up each answer
 * by id. An answer, a send error and close() all compete for the same map entry, and whichever
 * removes it under mutex_ runs or posts the handler. closed_ is never reset, so a closed object
 * cannot be started again.
 */
#include "util/stun/stun_socket.h"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::stun {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
error_code canceled() {
  return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}
}  // namespace

std::shared_ptr<StunSocket> StunSocket::create() { return create(TarvoIoService::getIoService()); }

std::shared_ptr<StunSocket> StunSocket::create(asio::io_context& io) {
  auto socket = std::make_shared<StunSocket>(io);
  // Starting needs shared_from_this(), which works only once a shared_ptr owns the object, so the
  // constructor cannot do it.
  socket->start();
  return socket;
}

StunSocket::StunSocket(asio::io_context& io)
    : socket_(std::make_shared<udp::socket>(io)), io_(io) {}

void StunSocket::start() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A failure shows as the first receive's error, which closes this socket.
    if (socket_) (void)socket_->openIpv4();
  }
  startReceive();
}

void StunSocket::asyncSendRequest(const StunMessage& message, const UdpEndpoint& destination,
                                  StunResponseHandler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_ || !socket_) {
    asio::post(io_, [handler = std::move(handler)] { handler(canceled(), std::nullopt); });
    return;
  }
  const TransactionId id = message.transactionId;
  TLOG(trace) << "registering handler to transaction id " << id;
  // Registered before the send, since the answer may arrive on another thread before the send's
  // completion is handled.
  handlers_[id] = handler;
  sendStunMessage(socket_, message, destination,
                  [self = shared_from_this(), handler = std::move(handler),
                   id](const error_code& error) { self->handleSent(error, handler, id); });
}

void StunSocket::handleSent(const error_code& error, const StunResponseHandler& handler,
                            const TransactionId& id) {
  if (!error) return;
  TLOG(error) << error.message();
  bool registered = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The erase decides who calls: if an answer or close() took the entry first, it returns 0 and
    // the send error is dropped, so the handler does not run twice.
    registered = handlers_.erase(id) != 0;
  }
  if (registered) handler(error, std::nullopt);
}

void StunSocket::startReceive() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_ || !socket_) return;
  receiveStunMessage(
      socket_, [self = shared_from_this()](const error_code& error, const StunResponse& response) {
        self->handleReceive(error, response);
      });
}

void StunSocket::handleReceive(const error_code& error, const StunResponse& response) {
  if (error) {
    // Ends the receive loop: no new receive is started, and the waiting handlers get their
    // cancellation now instead of waiting for answers that cannot come.
    close();
    return;
  }
  if (response) {
    const TransactionId& id = response->second.transactionId;
    TLOG(trace) << "Received a message: " << id << " from ep: " << response->first;
    StunResponseHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = handlers_.find(id);
      if (found != handlers_.end()) {
        // Taken out before the call, so a duplicate answer to a retransmitted request finds no
        // entry and is ignored.
        handler = std::move(found->second);
        handlers_.erase(found);
      }
    }
    if (handler) {
      TLOG(trace) << "calling handler to transactionId " << id;
      handler(error, response);
    }
  }
  // Also reached after an undecodable or unmatched packet, so stray datagrams do not end the loop.
  // If the handler closed the socket, startReceive() returns at once.
  startReceive();
}

void StunSocket::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return;
  // Set before the cancel, so the aborted receive cannot start another one; its error leads back
  // into close(), which then returns early.
  closed_ = true;
  if (socket_) {
    error_code ignored;
    socket_->cancel(ignored);
  }
  for (auto& entry : handlers_) {
    asio::post(io_, [handler = std::move(entry.second)] { handler(canceled(), std::nullopt); });
  }
  handlers_.clear();
}

void StunSocket::closeSocket() {
  close();
  std::lock_guard<std::mutex> guard(mutex_);
  if (!socket_ || !socket_->isOpen()) return;
  error_code error;
  // Read before closing, because a closed socket no longer has a local name.
  const UdpEndpoint local = socket_->localEndpoint(error);
  if (!error) releasedEndpoint_ = local;
  socket_->close(error);
}

std::shared_ptr<udp::socket> StunSocket::releaseSocket() {
  close();
  std::lock_guard<std::mutex> guard(mutex_);
  if (socket_) {
    error_code error;
    const UdpEndpoint local = socket_->localEndpoint(error);
    if (!error) releasedEndpoint_ = local;
  }
  // The move leaves socket_ null, which makes a second call return null and localEndpoint() fall
  // back to releasedEndpoint_.
  return std::move(socket_);
}

UdpEndpoint StunSocket::localEndpoint() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!socket_ || !socket_->isOpen()) return releasedEndpoint_;
  error_code error;
  return socket_->localEndpoint(error);
}

bool StunSocket::isClosed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

std::size_t StunSocket::pendingCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return handlers_.size();
}

}  // namespace tarvo::stun
