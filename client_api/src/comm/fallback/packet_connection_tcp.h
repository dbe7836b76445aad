// Whole peer-protocol packets carried back to back over one TCP connection to a relay gateway.
// There is no framing of its own: each packet's end is found from the 16-bit big-endian total
// length in its header bytes 14-15 (16..65535).
//
// Threading: completions run on the workers of the IO service given to the constructor.
// `asyncConnect`, `asyncSendPacket`, `asyncRecvPacket` and `close` may be called from any
// thread; at most one send and one receive are outstanding at a time (the owner guarantees
// it). A handler is never called inside the call that started its operation: a packet that is
// already buffered is delivered by a posted completion, so a caller may hold its own locks.
// The object must outlive every outstanding operation (the owner keeps it alive until each
// handler has run). Data and buffers passed in stay the caller's until their handler ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/traffic_counters.h"

namespace boost::asio {
class io_context;
}

namespace tarvo {

class PacketConnectionTCP {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;
  using SendHandler = std::function<void(const boost::system::error_code&)>;
  using RecvHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  // (error, packets whose bytes all went out)
  using BatchSendHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

  static constexpr std::size_t kBufferSize = 65536;
  static constexpr std::size_t kHeaderSize = 16;

  explicit PacketConnectionTCP(boost::asio::io_context& ioService);
  // Drops the handlers unrun and closes the socket when still open.
  ~PacketConnectionTCP();
  PacketConnectionTCP(const PacketConnectionTCP&) = delete;
  PacketConnectionTCP& operator=(const PacketConnectionTCP&) = delete;

  // Opens the socket for the endpoint's family and connects. The handler gets the connect's
  // own error (open failures included); no-delay (`fallbackTcpNoDelay`) is set either way and
  // never turns into an error. Afterwards the endpoints and the name are known.
  void asyncConnect(boost::asio::ip::tcp::endpoint remote, ConnectHandler handler);

  // Delivers the next whole packet into [buffer, buffer + size). The handler gets success and
  // the packet's length, or: the socket's error (end of stream, operation_aborted after
  // `close`); TarvoError 3 for a header length below 16; TarvoError 4 when the packet is longer
  // than `size` (it stays buffered and is counted on every attempt); TarvoError 11 for a read
  // that ended short. After an error the buffered bytes stay as they were. Once the socket
  // reported an error, every later receive completes (posted) with that same error.
  void asyncRecvPacket(std::uint8_t* buffer, std::size_t size, RecvHandler handler);

  // Writes all `size` bytes; the handler gets success or the socket's error. Counted at start.
  void asyncSendPacket(const std::uint8_t* data, std::size_t size, SendHandler handler);
  // Writes the packets back to back in one gathering write (the same bytes as one
  // `asyncSendPacket` each, in order). The handler gets success and their number, or the
  // socket's error and the number of packets written whole before it. Counted at start.
  void asyncSendPackets(std::vector<boost::asio::const_buffer> packets, BatchSendHandler handler);

  // Shuts the socket down both ways and closes it; outstanding operations complete with
  // operation_aborted. Never blocks: no linger time-out is set (see the class notes in the
  // source). Failures are logged only. Safe to call any number of times.
  void close();

  // A copy of the traffic counters (any thread).
  TrafficCounters trafficCounters() const { return counters_.snapshot(); }
  // "TCP Connection " local " <-> " remote once a connect completed, else empty (any thread).
  std::string name() const;
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  boost::asio::ip::tcp::endpoint remoteEndpoint() const;

 private:
  void connectDone(const boost::system::error_code& error, const ConnectHandler& handler);
  void updateName();
  void startRead(std::size_t atLeast, bool body, std::uint8_t* buffer, std::size_t size);
  void handleRead(const boost::system::error_code& error, std::size_t bytes, bool body,
                  std::uint8_t* buffer, std::size_t size);
  void checkHeader(std::uint8_t* buffer, std::size_t size);
  void deliverPacket(std::uint8_t* buffer, std::size_t size, std::size_t length);
  void completeReceive(const boost::system::error_code& error, std::size_t count);
  struct Write;
  // Starts the next step of `write`; under lock_.
  void continueWrite(const std::shared_ptr<Write>& write);

  boost::asio::io_context& ioService_;
  boost::asio::ip::tcp::socket socket_;
  AtomicTrafficCounters counters_;
  // Serialises starting socket operations (each step of a write too), the connect completion
  // and close; also guards the name and the endpoints, which diagnostics read on other threads.
  mutable std::mutex lock_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  std::string name_;
  // Touched only by the one outstanding receive (its start, its completion, its posted
  // delivery), so without the lock.
  std::uint8_t receiveBuffer_[kBufferSize];
  std::size_t fill_ = 0;
  RecvHandler receiveHandler_;
  boost::system::error_code failure_;  // the socket error that ended the stream
};

}  // namespace tarvo
