/*
 * Wraps a UDP socket so that several threads can start operations while opening, stopping and
 * closing exclude them. Operations take the lock shared and check the closed flag under it where
 * they receive or send; calls that change the flag, the address family or the handle take it
 * exclusively. Opening picks the family, and each send uses that choice to convert its
 * destination. Asynchronous work goes to the io_context, whereas the direct send calls the system
 * itself and reports at once.
 */
#include "util/udp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/address_util.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(TRANSCEIVE)

namespace tarvo::udp {

namespace asio = boost::asio;
using boost::system::error_code;

// Looks up the handle at each use, so lines follow the module last given to `setLogHandle`.
#define ULOG(lvl) TARVO_LOG_WITH(*log_, lvl)

socket::socket(asio::io_context& io) : io_(io), socket_(io), log_(&tarvoLogHandle_) {}

// `service` must not be null. `service_` is declared before `io_` and `socket_`, so it is set
// before they use it and released only after the socket is destroyed.
socket::socket(std::shared_ptr<TarvoIoService> service)
    : service_(std::move(service)),
      io_(service_->ioService()),
      socket_(io_),
      log_(&tarvoLogHandle_) {}

socket::~socket() {
  std::unique_lock<std::shared_mutex> guard(lock_);
  error_code ignored;
  socket_.close(ignored);
}

void socket::open(error_code& error) {
  // The family is read by every send, so opening excludes the other operations.
  std::unique_lock<std::shared_mutex> guard(lock_);
  // Expects a socket that is not open: Asio refuses to open one twice, so both attempts would fail
  // with already_open.
  socket_.open(asio::ip::udp::v6(), error);
  if (error) {
    socket_.open(asio::ip::udp::v4(), error);
    if (!error) {
      ULOG(warn) << "Ipv4 socket is opened since IPv6 socket could not be opened";
      ipv6_ = false;
    } else {
      ULOG(error) << "Cannot open either ipv6 nor ipv4 socket.";
    }
    return;
  }
  // With V6ONLY off, one IPv6 socket can also reach IPv4 peers through their mapped addresses.
  socket_.set_option(asio::ip::v6_only(false), error);
  if (!error) {
    ULOG(trace) << "Ipv6 socket with V6ONLY option disabled is opened.";
    ipv6_ = true;
    return;
  }
  // The handle must be closed before the next open, even though the IPv6 socket itself was created
  // successfully.
  error_code ignored;
  socket_.close(ignored);
  socket_.open(asio::ip::udp::v4(), error);
  if (!error) {
    ULOG(warn) << "Ipv4 socket is opened since V6ONLY could not be disabled on ipv6 socket.";
    ipv6_ = false;
    return;
  }
  ULOG(error) << "Cannot open ipv4 socket and ipv6 socket cannot send ipv4 traffic. But ipv6 "
                 "socket could be opened so we are using a v6 socket.";
  // Last resort: V6ONLY is left as it is, and success here clears the error of the failed IPv4
  // attempt.
  socket_.open(asio::ip::udp::v6(), error);
  if (!error) {
    ULOG(warn) << "IPv6 socket is opened without support for IPv4";
    ipv6_ = true;
  } else {
    ULOG(error) << "Cannot open IPv6 socket no socket opened.";
  }
}

error_code socket::openIpv4() {
  error_code error;
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    socket_.open(asio::ip::udp::v4(), error);
    if (error) {
      ULOG(error) << "Cannot open ipv4 socket.";
      return error;
    }
    ipv6_ = false;
  }
  // The exclusive guard has ended by now. The mutex is not recursive, so taking it shared inside
  // that block could block this thread on itself.
  std::shared_lock<std::shared_mutex> guard(lock_);
  socket_.bind(endpoint_type(asio::ip::address_v4::any(), 0), error);
  return error;
}

void socket::bind(const endpoint_type& local, error_code& error) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  socket_.bind(local, error);
}

socket::endpoint_type socket::localEndpoint(error_code& error) const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  endpoint_type local = socket_.local_endpoint(error);
  if (error) return endpoint_type(asio::ip::address_v4::any(), 0);
  return local;
}

void socket::asyncReceiveFrom(void* data, std::size_t size, endpoint_type& sender,
                              Handler handler) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (closed_) {
    // Posted, not called here: the shared lock is still held, and a handler that called `stop` or
    // `close` directly would wait for it forever.
    asio::post(
        io_, [handler = std::move(handler)] { handler(makeTarvoErrorCode(tarvoerr::stopped), 0); });
    return;
  }
  socket_.async_receive_from(asio::buffer(data, size), sender, std::move(handler));
}

void socket::asyncSendTo(const void* data, std::size_t size, const endpoint_type& destination,
                         Handler handler) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (closed_) {
    asio::post(
        io_, [handler = std::move(handler)] { handler(makeTarvoErrorCode(tarvoerr::stopped), 0); });
    return;
  }
  socket_.async_send_to(asio::buffer(data, size), sendableEndpoint(destination, ipv6_),
                        std::move(handler));
}

// Makes the system call directly, so no handler is involved and the result is known on return. A
// return of 0 is not by itself a failure: an empty datagram gives 0 with the error cleared, so
// callers must check `error`.
std::size_t socket::trySendTo(const void* data, std::size_t size, const endpoint_type& destination,
                              error_code& error) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (closed_) {
    error = makeTarvoErrorCode(tarvoerr::stopped);
    return 0;
  }
  // A closed socket has no valid descriptor to pass to the system call.
  if (!socket_.is_open()) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  const endpoint_type to = sendableEndpoint(destination, ipv6_);
  for (;;) {
    // MSG_DONTWAIT makes just this call non-blocking, whatever mode the descriptor is in.
    const ssize_t sent = ::sendto(socket_.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                  to.data(), static_cast<socklen_t>(to.size()));
    if (sent >= 0) {
      error = error_code();
      return static_cast<std::size_t>(sent);
    }
    // A signal interrupted the call before anything was sent, so repeating it cannot send the
    // datagram twice.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      error = asio::error::would_block;
    } else {
      error = error_code(errno, boost::system::system_category());
    }
    return 0;
  }
}

// Leaves the closed flag alone, so new operations can start afterwards, unlike after `stop`.
void socket::cancel(error_code& error) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  socket_.cancel(error);
}

void socket::shutdown(error_code& error) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  socket_.shutdown(asio::socket_base::shutdown_both, error);
}

void socket::close(error_code& error) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  socket_.close(error);
}

void socket::stop() {
  // The exclusive lock orders this against the senders and receivers: an operation either started
  // earlier and is cancelled here, or sees the flag and completes as stopped. Nothing clears the
  // flag again, so reopening the socket does not bring receiving or sending back.
  std::unique_lock<std::shared_mutex> guard(lock_);
  closed_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

void socket::bufferSizes(int& sendSize, int& receiveSize) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  error_code error;
  asio::socket_base::send_buffer_size send;
  socket_.get_option(send, error);
  sendSize = error ? 0 : send.value();
  asio::socket_base::receive_buffer_size receive;
  // Overwrites the earlier error, so a failed read of the send size does not affect this one.
  socket_.get_option(receive, error);
  receiveSize = error ? 0 : receive.value();
}

// Reports `stop`, not `close`: after `stop` alone this is true while `isOpen` can still be true,
// and after `close` alone both are false.
bool socket::isClosed() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return closed_;
}

bool socket::isOpen() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return socket_.is_open();
}

// Also true before the first open, because the field starts out that way.
bool socket::isIpv6() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return ipv6_;
}

}  // namespace tarvo::udp
