// The library's wrapper of one asynchronous UDP socket.
//
// It adds to the plain socket a reader/writer lock (operations start concurrently, closing
// excludes them), a closed flag after which receive and send requests complete at once with
// TarvoError 2 "stopped" without touching the socket, and an address-family policy: an IPv6
// socket sends to IPv4 peers at their IPv4-mapped address. Always held by shared pointers.
// Buffers and endpoints handed to the asynchronous operations belong to the caller and must
// stay valid until the completion has run; completions run on the IO service's threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo {

class LogHandle;
class TarvoIoService;

namespace udp {

class socket {
 public:
  using endpoint_type = boost::asio::ip::udp::endpoint;
  // (error, bytes transferred)
  using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;

  // A socket that is not open yet, on `io`.
  explicit socket(boost::asio::io_context& io);
  // The same on a service that the wrapper keeps alive for its own lifetime.
  explicit socket(std::shared_ptr<TarvoIoService> service);
  // Closes the handle; a close failure is ignored (a destructor must not throw).
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Opens an IPv6 socket that also carries IPv4 (V6ONLY off), falling back to IPv4. The error
  // is that of the last attempt, success when a socket is open. Does not bind.
  void open(boost::system::error_code& error);
  // Opens an IPv4 socket and binds it to 0.0.0.0 port 0. "Cannot open ipv4 socket." is logged
  // when the open fails (nothing is bound then).
  boost::system::error_code openIpv4();
  void bind(const endpoint_type& local, boost::system::error_code& error);
  // 0.0.0.0:0 together with the error when the local name cannot be read.
  endpoint_type localEndpoint(boost::system::error_code& error) const;

  // One datagram into [data, data + size); the sender is written on completion.
  void asyncReceiveFrom(void* data, std::size_t size, endpoint_type& sender, Handler handler);
  // The whole buffer as one datagram to `destination`.
  void asyncSendTo(const void* data, std::size_t size, const endpoint_type& destination,
                   Handler handler);

  // Sends the whole buffer as one datagram now, without blocking: the bytes sent, or 0 with
  // the error (would_block when the socket's send buffer is full; TarvoError 2 "stopped" after
  // `stop`). The buffer may be reused as soon as the call returns.
  std::size_t trySendTo(const void* data, std::size_t size, const endpoint_type& destination,
                        boost::system::error_code& error);

  // Cancels every outstanding operation; they complete with operation_aborted.
  void cancel(boost::system::error_code& error);
  void shutdown(boost::system::error_code& error);
  // Closes the handle (the closed flag stays as it is).
  void close(boost::system::error_code& error);
  // Sets the closed flag and cancels every outstanding operation.
  void stop();

  // Reads the socket's send and receive buffer sizes (SO_SNDBUF, SO_RCVBUF) under the lock held
  // exclusively; a size that cannot be read is 0.
  void bufferSizes(int& sendSize, int& receiveSize);

  // The log handle the wrapper's lines go through: its user's module (the wrapper's own,
  // TRANSCEIVE, until set). The handle must outlive the wrapper (file-scope handles do).
  void setLogHandle(const LogHandle* handle) { log_ = handle; }

  bool isClosed() const;
  bool isOpen() const;
  // True when the socket was opened as IPv6.
  bool isIpv6() const;
  boost::asio::io_context& ioContext() { return io_; }

 private:
  std::shared_ptr<TarvoIoService> service_;
  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  bool ipv6_ = true;
  mutable std::shared_mutex lock_;
  bool closed_ = false;
  const LogHandle* log_;
};

}  // namespace udp
}  // namespace tarvo
