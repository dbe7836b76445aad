// Whole peer-protocol packets carried back to back over one TCP connection to a relay gateway.
// There is no framing of its own: each packet's end is found from the 16-bit big-endian total
// length in its header bytes 14-15 (16..65535).
//
// Threading: completions run on the workers of the IO service given to the constructor.
// `asyncConnect`, `asyncSendPacket`, `asyncRecvPacket` and `close` may be called from any
// thread; at most one send and one receive are outstanding at a time (the owner guarantees
// it). Every step that touches the socket runs under the lock. A send starts in the caller's
// thread, whichever it is, with a write that never blocks: the kernel takes what fits at once,
// with no wake-up of an IO thread before the bytes leave; the rest of a partial write goes on
// from an IO thread, and the handler is posted there. Reads start on the IO threads only. A
// receive asked for by a receive handler while it runs is delivered in that thread right after
// the handler returned, from the buffer when a whole packet waits there (at most
// kDeliveriesInARow in a row, then the next one is posted); any other receive whose packet is
// already buffered is delivered by a posted completion, so a caller may hold its own locks. No
// handler runs inside the call that started its operation. The object must outlive every
// outstanding operation (the owner keeps it alive until each handler has run). Data and buffers
// passed in stay the caller's until their handler ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
  static constexpr int kDeliveriesInARow = 32;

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
  // The same write, but what the socket takes at once is written here, without blocking: true
  // when every byte went out (the handler is dropped unrun); otherwise false, the rest goes on
  // from an IO thread and the handler runs there as for `asyncSendPackets` (an error of the
  // write here is posted to it).
  bool sendPacketsNow(std::vector<boost::asio::const_buffer> packets, BatchSendHandler handler);

  // Runs `work` on a thread of the IO service (posted, never inside this call).
  void post(std::function<void()> work);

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
  // Reads until at least `atLeast` more bytes are buffered, then goes on with the header
  // (`body` false) or the packet (`body` true). Each step is started under lock_.
  void startRead(std::size_t atLeast, bool body);
  void readSome(bool body);
  void handleRead(const boost::system::error_code& error, bool body);
  // The receive asked for from inside a delivery, or posted: the stream's error, the buffered
  // packet, or a read.
  void nextReceive();
  void resumeReceive();
  void checkHeader();
  void deliverPacket(std::size_t length);
  void completeReceive(const boost::system::error_code& error, std::size_t count);
  bool onIoThread() const;
  struct Delivery;
  template <class Step>
  static void deliverInThisThread(PacketConnectionTCP* self, Step&& step);
  // The innermost receive handler running in this thread, with its connection.
  static thread_local Delivery* tDelivery_;
  // lock_ held together with a reference to it, so that it outlives this object if needed.
  struct KeptLock {
    explicit KeptLock(std::shared_ptr<std::mutex> held) : mutex(std::move(held)), guard(*mutex) {}
    const std::shared_ptr<std::mutex> mutex;
    const std::lock_guard<std::mutex> guard;
  };
  struct Write;
  // A write of `packets`, traced and counted.
  std::shared_ptr<Write> makeWrite(std::vector<boost::asio::const_buffer> packets,
                                   BatchSendHandler handler);
  // Starts the next step of `write` (under lock_); it completes on an IO thread.
  void continueWrite(const std::shared_ptr<Write>& write);

  boost::asio::io_context& ioService_;
  boost::asio::ip::tcp::socket socket_;
  AtomicTrafficCounters counters_;
  // Serialises starting socket operations (each step of a write too), the connect completion
  // and close; also guards the name and the endpoints, which diagnostics read on other threads.
  // Held by a `KeptLock` where an operation starts: the operation may complete on another IO
  // thread and end the owner's life before the starting thread has released the lock.
  const std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  std::string name_;
  bool closed_ = false;       // `close` ran: a step that starts later ends as cancelled
  bool nonBlocking_ = false;  // the socket's own writes return at once (set after the connect)
  // Touched only by the one outstanding receive (its start, its completion, its posted
  // delivery), so without the lock.
  std::uint8_t receiveBuffer_[kBufferSize];
  std::size_t fill_ = 0;
  std::size_t readUntil_ = 0;  // the fill that ends the read in progress
  RecvHandler receiveHandler_;
  std::uint8_t* target_ = nullptr;  // the receiving caller's buffer
  std::size_t targetSize_ = 0;
  boost::system::error_code failure_;  // the socket error that ended the stream
};

}  // namespace tarvo
