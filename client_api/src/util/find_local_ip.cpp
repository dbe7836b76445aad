/*
 * Learns which local IP address the system uses towards a remote endpoint by connecting a UDP
 * socket to it and reading the socket's own address. Each completion handler checks that address
 * first; while none is found, empty datagrams are sent with growing pauses, up to kMaxAttempts.
 * Success, failure and stop() all go through complete(), which closes the socket and posts the
 * callback. Handlers hold shared_from_this(), so a shared_ptr must own the object, as create()
 * ensures.
 */
#include "util/find_local_ip.h"

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

std::shared_ptr<FindLocalIp> FindLocalIp::create() {
  return create(TarvoIoService::getIoService());
}

std::shared_ptr<FindLocalIp> FindLocalIp::create(asio::io_context& io) {
  return std::make_shared<FindLocalIp>(io);
}

FindLocalIp::FindLocalIp(asio::io_context& io) : socket_(io), timer_(io), io_(io) {}

void FindLocalIp::find(const udp::endpoint& remote, Callback callback) {
  std::lock_guard<std::mutex> guard(mutex_);
  callback_ = std::move(callback);
  remote_ = remote;
  error_code error;
  socket_.open(remote.protocol(), error);
  if (error) {
    // Posted, not called directly: find() still holds mutex_, and handleConnect locks it again,
    // which would deadlock.
    asio::post(io_, [self = shared_from_this(), error] { self->handleConnect(error); });
    return;
  }
  socket_.async_connect(remote, [self = shared_from_this()](const error_code& connectError) {
    self->handleConnect(connectError);
  });
}

void FindLocalIp::checkLocalAddress() {
  asio::ip::address address = asio::ip::address_v4::any();
  {
    // The socket is shared with complete(), which may close it from another thread.
    std::lock_guard<std::mutex> guard(mutex_);
    error_code error;
    const udp::endpoint local = socket_.local_endpoint(error);
    if (!error) address = local.address();
  }
  const bool isFound = address.is_v6() || (address.is_v4() && !address.is_unspecified());
  if (!isFound) return;
  TLOG(trace) << "Found local ip address " << address;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    found_ = address;
  }
  // Called after the lock is released, because complete() takes mutex_ itself.
  complete(makeTarvoErrorCode(tarvoerr::success));
}

void FindLocalIp::handleConnect(const error_code& error) {
  // If this finds an address, the callback is already posted; the stop() or sendProbe() below then
  // ends in a complete() with nothing left to call.
  checkLocalAddress();
  if (error) {
    stop();
  } else {
    sendProbe();
  }
}

void FindLocalIp::sendProbe() {
  if (stopped_ || attempts_ >= kMaxAttempts) {
    stop();
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  socket_.async_send(asio::buffer(static_cast<const void*>(nullptr), 0),
                     [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                       self->handleSend(error, bytes);
                     });
}

void FindLocalIp::handleSend(const error_code&, std::size_t) {
  checkLocalAddress();
  const int attempts = ++attempts_;
  if (stopped_ || attempts >= kMaxAttempts) {
    stop();
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Waits 50 ms after the first probe, 100 ms after the second, and so on.
  timer_.expires_after(std::chrono::milliseconds(attempts * 50));
  timer_.async_wait(
      [self = shared_from_this()](const error_code& error) { self->handleTimer(error); });
}

void FindLocalIp::handleTimer(const error_code& error) {
  checkLocalAddress();
  if (error) {
    complete(error);
  } else {
    sendProbe();
  }
}

void FindLocalIp::complete(const error_code& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!stopped_) {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    stopped_ = true;
  }
  if (callback_) {
    asio::post(io_, [callback = std::move(callback_), error, address = found_] {
      callback(error, address);
    });
    // A moved-from std::function has an unspecified state; emptying it keeps a later complete()
    // from posting again.
    callback_ = nullptr;
  }
}

void FindLocalIp::stop() { complete(makeTarvoErrorCode(tarvoerr::canceled)); }

}  // namespace tarvo
