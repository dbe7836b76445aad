/*
 * Sends two binding requests from one socket and turns which of them get answered into a filtering
 * type. start() sets the count to 2 and creates both requests; each handler records its flag and
 * passes its lock to requestEnded(), and the second one to end runs the completion. getResult()
 * works the type out from the two flags at the time of the call. mutex_ guards the flags, the
 * count and the completion.
 */
#include "util/stun/stun_filtering_test.h"

#include <boost/asio/io_context.hpp>

#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_socket.h"
#include "util/tarvo_io_service.h"

namespace tarvo::stun {

using boost::system::error_code;

StunFilteringTest::StunFilteringTest() : StunFilteringTest(TarvoIoService::getIoService()) {}

StunFilteringTest::StunFilteringTest(boost::asio::io_context& io)
    : io_(io), socket_(StunSocket::create(io)) {}

void StunFilteringTest::start(const UdpEndpoint& server, DoneCallback done) {
  std::lock_guard<std::mutex> guard(mutex_);
  server_ = server;
  done_ = std::move(done);
  pendingRequests_ = 2;
  const StunMessage changeIp = makeBindingRequest(false, true);
  const StunMessage changePort = makeBindingRequest(true, false);
  // The test keeps its requests, so their handlers must not keep the test: a weak reference
  // avoids the cycle. Once the test is gone nobody reads its result.
  std::weak_ptr<StunFilteringTest> weak = shared_from_this();
  changeIpRequest_ = RetransmitableStunRequest::create(
      io_, socket_, server, changeIp,
      [weak](const error_code& error, const StunResponse& response) {
        if (auto self = weak.lock()) self->handleChangeIpResponse(error, response);
      },
      std::make_shared<DefaultRetransmissionPolicy>());
  changePortRequest_ = RetransmitableStunRequest::create(
      io_, socket_, server, changePort,
      [weak](const error_code& error, const StunResponse& response) {
        if (auto self = weak.lock()) self->handleChangePortResponse(error, response);
      },
      std::make_shared<DefaultRetransmissionPolicy>());
}

void StunFilteringTest::handleChangeIpResponse(const error_code& error, const StunResponse&) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A time-out or a cancellation arrives as an error and leaves the flag false, so both read as
  // "filtered".
  if (!error) changeIpAnswered_ = true;
  requestEnded(lock);
}

void StunFilteringTest::handleChangePortResponse(const error_code& error, const StunResponse&) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!error) changePortAnswered_ = true;
  requestEnded(lock);
}

// Takes over the caller's held lock: with 2 pending the first call leaves 1 and returns, the
// second reaches 0 and unlocks before done(), which can then call getResult() without deadlocking
// on mutex_.
void StunFilteringTest::requestEnded(std::unique_lock<std::mutex>& lock) {
  if (pendingRequests_ == 0 || --pendingRequests_ != 0) return;
  DoneCallback done = std::move(done_);
  done_ = nullptr;
  lock.unlock();
  if (done) done();
}

StunFilteringType StunFilteringTest::getResult() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return classify(changeIpAnswered_, changePortAnswered_);
}

StunFilteringType StunFilteringTest::classify(bool changeIpAnswered, bool changePortAnswered) {
  // An answer from the other IP address decides alone: (true, false) is INDEPENDENT although the
  // other-port answer was lost.
  if (changeIpAnswered) return StunFilteringType::INDEPENDENT;
  if (changePortAnswered) return StunFilteringType::ADDRESS_DEPENDENT;
  return StunFilteringType::PORT_DEPENDENT;
}

void StunFilteringTest::stop() {
  if (socket_) socket_->closeSocket();
}

}  // namespace tarvo::stun
