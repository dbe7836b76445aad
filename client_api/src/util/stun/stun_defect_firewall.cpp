/*
 * Compares the external endpoint seen before and after provoking unsolicited answers. Control
 * passes through callbacks: start, handleFirstResponse, sendBurst, the timer, sendThird,
 * handleThirdResponse and finally stop, which a failed first or third request reaches directly.
 * All requests use one socket, so both mapped endpoints belong to the same local port. mutex_
 * guards the endpoints, the handler and done_, which keeps later steps from running after stop.
 */
#include "util/stun/stun_defect_firewall.h"

#include "util/stun/stun_utils.h"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::stun {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool known(const UdpEndpoint& endpoint) { return endpoint != UdpEndpoint(); }

}  // namespace

StunDefectFirewall::StunDefectFirewall() : StunDefectFirewall(TarvoIoService::getIoService()) {}

StunDefectFirewall::StunDefectFirewall(asio::io_context& io) : io_(io), timer_(io) {}

void StunDefectFirewall::init() { socket_ = StunSocket::create(io_); }

void StunDefectFirewall::start(const UdpEndpoint& server, Handler handler) {
  {
    // Under the lock: stop may run at the same time on another thread.
    std::lock_guard<std::mutex> guard(mutex_);
    if (done_) return;
    server_ = server;
    handler_ = std::move(handler);
    // Taken before the request goes out, so that the later difference covers the whole round trip.
    firstRequestNs_ = nowNs();
  }
  RetransmitableStunRequest::create(
      io_, socket_, server, makeBindingRequest(false, false),
      [self = shared_from_this()](const error_code& error, const StunResponse& response) {
        self->handleFirstResponse(error, response);
      },
      std::make_shared<DefaultRetransmissionPolicy>());
}

// A response without a mapped address leaves firstMapped_ unset; the test runs on, but decide then
// gives no verdict. The lock is scoped because sendBurst takes it again.
void StunDefectFirewall::handleFirstResponse(const error_code& error,
                                             const StunResponse& response) {
  if (error || !response) {
    TLOG(error) << "could not get response from stunserver.";
    stop();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto mapped = getMappedAddress(response->second)) firstMapped_ = *mapped;
    if (auto changed = getChangedAddress(response->second)) alternate_ = *changed;
  }
  sendBurst();
}

// The mutex is held from the done_ check until the timer is armed; otherwise stop could cancel in
// between and the wait would start afterwards. Creating a request under the lock cannot deadlock,
// as its handler is posted.
void StunDefectFirewall::sendBurst() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Read as soon as the first answer is handled, so it closes the round-trip measurement as well
  // as marking the burst.
  secondRequestNs_ = nowNs();
  if (done_) return;
  // Only the answers from the alternate address matter, and only to the NAT.
  RetransmitableStunRequest::create(
      io_, socket_, server_, makeBindingRequest(true, true),
      [](const error_code&, const StunResponse&) {}, std::make_shared<FastRetransmissionPolicy>());
  timer_.expires_after(waitFor(firstRequestNs_, secondRequestNs_));
  timer_.async_wait(
      [self = shared_from_this()](const error_code& error) { self->sendThird(error); });
}

void StunDefectFirewall::sendThird(const error_code& error) {
  if (error) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // Cancelling does not recall a wait that has already expired and queued its handler without an
  // error, so the error check alone would miss a stop.
  if (done_) return;
  RetransmitableStunRequest::create(
      io_, socket_, alternate_, makeBindingRequest(false, false),
      [self = shared_from_this()](const error_code& error, const StunResponse& response) {
        self->handleThirdResponse(error, response);
      },
      std::make_shared<DefaultRetransmissionPolicy>());
}

void StunDefectFirewall::handleThirdResponse(const error_code& error,
                                             const StunResponse& response) {
  if (error || !response) {
    TLOG(error) << "Could not get a response from the stunserver.";
  } else if (auto mapped = getMappedAddress(response->second)) {
    // Released at the end of this branch, before stop locks the same mutex.
    std::lock_guard<std::mutex> guard(mutex_);
    secondMapped_ = *mapped;
  }
  stop();
}

// A set handler_ is what allows the one completion. Closing the socket makes pending requests
// fail, and their handlers call stop again, which then finds handler_ empty and posts nothing.
void StunDefectFirewall::stop() {
  if (socket_) socket_->closeSocket();
  std::lock_guard<std::mutex> guard(mutex_);
  timer_.cancel();
  if (handler_) {
    done_ = true;
    asio::post(io_, [handler = std::move(handler_)] {
      handler(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    });
    handler_ = nullptr;
  }
}

std::optional<bool> StunDefectFirewall::getResult(bool symmetricMapping) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return decide(firstMapped_, secondMapped_, symmetricMapping);
}

// Mapped ports 4001 then 4001 on one address give false; 4001 then 4002 give true. A symmetric
// mapping gives no verdict, because a new endpoint towards another address is normal there.
std::optional<bool> StunDefectFirewall::decide(const UdpEndpoint& firstMapped,
                                               const UdpEndpoint& secondMapped,
                                               bool symmetricMapping) {
  if (!known(firstMapped) || !known(secondMapped) || symmetricMapping) return std::nullopt;
  return firstMapped != secondMapped;
}

// An answer after 45.7 ms counts as 45 and gives a 90 ms wait; under 1 ms gives no wait. If the
// first request had to be repeated, the time before the repeat counts too.
std::chrono::milliseconds StunDefectFirewall::waitFor(std::int64_t firstRequestNs,
                                                      std::int64_t secondRequestNs) {
  const std::int64_t roundTripMs = (secondRequestNs - firstRequestNs) / 1000000;
  return std::chrono::milliseconds(2 * roundTripMs);
}

}  // namespace tarvo::stun
