/*
 * Sends a STUN message and repeats it on a timer until a response arrives or the policy gives up.
 * After start, each timeout leads either to another send and timer or to a timed_out report, while
 * handleResponse ends the exchange. mutex_ guards the state shared by socket and timer callbacks,
 * and handler_ is emptied when taken, so one start reports at most once.
 */
#include "util/stun/retransmitable_stun_request.h"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/tarvo_io_service.h"

namespace tarvo::stun {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<RetransmitableStunRequest> RetransmitableStunRequest::create(
    const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& destination,
    const StunMessage& message, StunResponseHandler handler,
    std::shared_ptr<RetransmissionPolicy> policy) {
  return create(TarvoIoService::getIoService(), socket, destination, message, std::move(handler),
                std::move(policy));
}

// Starting is separate from construction because send and startTimer need shared_from_this, which
// works only once a shared_ptr owns the object. The handler may already run on an IO thread before
// this returns.
std::shared_ptr<RetransmitableStunRequest> RetransmitableStunRequest::create(
    asio::io_context& io, const std::shared_ptr<StunSocket>& socket, const UdpEndpoint& destination,
    const StunMessage& message, StunResponseHandler handler,
    std::shared_ptr<RetransmissionPolicy> policy) {
  auto request = std::make_shared<RetransmitableStunRequest>(io, std::move(policy));
  request->start(socket, destination, message, std::move(handler));
  return request;
}

RetransmitableStunRequest::RetransmitableStunRequest(asio::io_context& io,
                                                     std::shared_ptr<RetransmissionPolicy> policy)
    : timer_(io), io_(io), policy_(std::move(policy)) {}

void RetransmitableStunRequest::start(const std::shared_ptr<StunSocket>& socket,
                                      const UdpEndpoint& destination, const StunMessage& message,
                                      StunResponseHandler handler) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    socket_ = socket;
    destination_ = destination;
    message_ = message;
    handler_ = std::move(handler);
  }
  send();
  startTimer();
}

// The socket must not invoke the callback from inside asyncSendRequest, since handleResponse locks
// the mutex held here. The policy is told of each transmission before startTimer asks it for the
// next timeout.
void RetransmitableStunRequest::send() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (done_) return;
  socket_->asyncSendRequest(
      message_, destination_,
      [self = shared_from_this()](const error_code& error, const StunResponse& response) {
        self->handleResponse(error, response);
      });
  policy_->onTransmit();
}

void RetransmitableStunRequest::startTimer() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A response can arrive between send and this call; without the check a finished request would
  // arm a new timer.
  if (done_) return;
  timer_.expires_after(std::chrono::milliseconds(policy_->getTimeout()));
  timer_.async_wait(
      [self = shared_from_this()](const error_code& error) { self->handleTimeout(error); });
}

void RetransmitableStunRequest::handleTimeout(const error_code& error) {
  // Cancelling the timer lands here with an error. An expiry already queued when the response came
  // has none, and is stopped by done_ in send and startTimer.
  if (error) return;
  bool again = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    again = policy_->shouldRetransmit();
  }
  // The lock is released before this point because send and startTimer each take the non-recursive
  // mutex themselves.
  if (again) {
    send();
    startTimer();
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  timer_.cancel();
  if (handler_) {
    asio::post(io_, [handler = std::move(handler_)] {
      handler(boost::system::errc::make_error_code(boost::system::errc::timed_out), std::nullopt);
    });
    handler_ = nullptr;
  }
}

// An error from the socket also ends the request, with no further retransmission. A response after
// the final timeout finds handler_ empty and is dropped.
void RetransmitableStunRequest::handleResponse(const error_code& error,
                                               const StunResponse& response) {
  std::lock_guard<std::mutex> guard(mutex_);
  done_ = true;
  timer_.cancel();
  if (handler_) {
    asio::post(io_, [handler = std::move(handler_), error, response] { handler(error, response); });
    handler_ = nullptr;
  }
}

}  // namespace tarvo::stun
