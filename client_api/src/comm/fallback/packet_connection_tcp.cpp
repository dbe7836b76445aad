// Connect, receive path, send and close of the relay's TCP packet stream.
//
// Closing: the socket is shut down both ways and closed without a linger time-out. With a
// linger of one second the kernel's close would wait on the calling thread (an IO worker, or
// the thread stopping the fall-back manager) for unacknowledged data; without it the close
// returns at once and the kernel still delivers what was queued after the FIN.
#include "comm/fallback/packet_connection_tcp.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/endpoint.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/logutil.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

namespace {

::tarvo::LogHandle defaultLog_(__FILE__, __LINE__, ::tarvo::LogModule::DEFAULT);

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

std::uint16_t lengthField(const std::uint8_t* bytes) {
  IBuffer in(bytes + 14, 2);
  std::uint16_t length = 0;
  in.readU16(length);
  return length;
}

}  // namespace

PacketConnectionTCP::PacketConnectionTCP(boost::asio::io_context& ioService)
    : ioService_(ioService), socket_(ioService) {}

PacketConnectionTCP::~PacketConnectionTCP() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

void PacketConnectionTCP::asyncConnect(boost::asio::ip::tcp::endpoint remote,
                                       ConnectHandler handler) {
  const KeptLock hold(lock_);
  auto done = [this, handler = std::move(handler)](const boost::system::error_code& error) {
    connectDone(error, handler);
  };
  if (!socket_.is_open()) {
    boost::system::error_code error;
    socket_.open(remote.protocol(), error);
    if (error) {
      boost::asio::post(ioService_, [done, error]() { done(error); });
      return;
    }
  }
  socket_.async_connect(remote, std::move(done));
}

void PacketConnectionTCP::connectDone(const boost::system::error_code& error,
                                      const ConnectHandler& handler) {
  {
    std::lock_guard<std::mutex> guard(*lock_);
    const bool noDelay = Configuration::fallbackTcpNoDelay();
    boost::system::error_code optionError;
    if (socket_.is_open()) {
      socket_.set_option(boost::asio::ip::tcp::no_delay(noDelay), optionError);
      // Writes from callers' threads must never wait for the peer.
      boost::system::error_code modeError;
      socket_.non_blocking(true, modeError);
      nonBlocking_ = !modeError;
    }
    if (!socket_.is_open() || optionError) {
      TARVO_LOG_WITH(defaultLog_, debug)
          << name_ << " could not set tcp nodelay so running without this feature";
    }
  }
  updateName();
  handler(error);
}

void PacketConnectionTCP::updateName() {
  std::lock_guard<std::mutex> guard(*lock_);
  const boost::asio::ip::tcp::endpoint unspecified(boost::asio::ip::address_v4::any(), 0);
  boost::system::error_code error;
  local_ = socket_.local_endpoint(error);
  if (error) local_ = unspecified;
  remote_ = socket_.remote_endpoint(error);
  if (error) remote_ = unspecified;
  name_ = "TCP Connection " + endpointText(local_) + " <-> " + endpointText(remote_);
}

std::string PacketConnectionTCP::name() const {
  std::lock_guard<std::mutex> guard(*lock_);
  return name_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::localEndpoint() const {
  std::lock_guard<std::mutex> guard(*lock_);
  return local_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::remoteEndpoint() const {
  std::lock_guard<std::mutex> guard(*lock_);
  return remote_;
}

// A receive handler running in this thread: the receive it asks for is recorded here instead
// of being delivered inside it (no recursion over a full buffer), and the loop that called the
// handler delivers it once the handler has returned.
struct PacketConnectionTCP::Delivery {
  PacketConnectionTCP* connection;
  bool again;
  Delivery* outer;
};

thread_local PacketConnectionTCP::Delivery* PacketConnectionTCP::tDelivery_ = nullptr;

// Runs `step` (which may call a receive handler) with deliveries recorded, then the receives
// that the handlers asked for, in this thread, up to kDeliveriesInARow; the one after that is
// posted so that other work of the IO thread gets its turn. `self` is touched again only when a
// handler asked for another receive (a receive outstanding keeps the object alive).
template <class Step>
void PacketConnectionTCP::deliverInThisThread(PacketConnectionTCP* self, Step&& step) {
  Delivery delivery{self, false, tDelivery_};
  tDelivery_ = &delivery;
  step();
  for (int delivered = 1; delivery.again; ++delivered) {
    if (delivered >= kDeliveriesInARow) {
      tDelivery_ = delivery.outer;
      boost::asio::post(self->ioService_, [self]() { self->resumeReceive(); });
      return;
    }
    delivery.again = false;
    self->nextReceive();
  }
  tDelivery_ = delivery.outer;
}

bool PacketConnectionTCP::onIoThread() const {
  return ioService_.get_executor().running_in_this_thread();
}

void PacketConnectionTCP::post(std::function<void()> work) {
  boost::asio::post(ioService_, std::move(work));
}

void PacketConnectionTCP::asyncRecvPacket(std::uint8_t* buffer, std::size_t size,
                                          RecvHandler handler) {
  receiveHandler_ = std::move(handler);
  target_ = buffer;
  targetSize_ = size;
  if (tDelivery_ != nullptr && tDelivery_->connection == this) {
    // Asked for by the handler now running: delivered by its loop once it returned.
    tDelivery_->again = true;
    return;
  }
  if (failure_ || fill_ >= kHeaderSize || !onIoThread()) {
    // Delivered later, never in the caller's call: the caller may hold a lock its handler takes.
    // A read is started by the IO thread only.
    boost::asio::post(ioService_, [this]() { resumeReceive(); });
    return;
  }
  startRead(kHeaderSize - fill_, false);
}

void PacketConnectionTCP::resumeReceive() {
  deliverInThisThread(this, [this]() { nextReceive(); });
}

void PacketConnectionTCP::nextReceive() {
  if (failure_) {
    // The stream is over: a new read might never complete (nothing more arrives on a reset
    // connection), so every later receive gets the error that ended it.
    completeReceive(failure_, 0);
    return;
  }
  if (fill_ >= kHeaderSize) {
    checkHeader();
    return;
  }
  startRead(kHeaderSize - fill_, false);
}

void PacketConnectionTCP::startRead(std::size_t atLeast, bool body) {
  readUntil_ = fill_ + atLeast;
  readSome(body);
}

// One read step; the steps of one read are chained by hand rather than by async_read, so each
// starts under lock_ and a close on another thread never meets one half started.
void PacketConnectionTCP::readSome(bool body) {
  const KeptLock hold(lock_);
  if (closed_) {
    // Closed before this step started: it ends as a read that the close cancelled.
    boost::asio::post(ioService_, [this, body]() {
      deliverInThisThread(
          this, [this, body]() { handleRead(boost::asio::error::operation_aborted, body); });
    });
    return;
  }
  socket_.async_read_some(boost::asio::buffer(receiveBuffer_ + fill_, kBufferSize - fill_),
                          [this, body](const boost::system::error_code& error, std::size_t bytes) {
                            fill_ += bytes;
                            if (!error && fill_ < readUntil_) {
                              readSome(body);
                              return;
                            }
                            deliverInThisThread(this,
                                                [this, error, body]() { handleRead(error, body); });
                          });
}

void PacketConnectionTCP::handleRead(const boost::system::error_code& error, bool body) {
  if (error) {
    failure_ = error;
    completeReceive(error, 0);
    return;
  }
  if (!body) {
    checkHeader();
    return;
  }
  deliverPacket(lengthField(receiveBuffer_));
}

void PacketConnectionTCP::checkHeader() {
  if (fill_ < kHeaderSize) {
    TLOG_LIMITED(error) << "Invalid packet size is less then " << kHeaderSize;
    completeReceive(makeTarvoErrorCode(tarvoerr::invalid_header), 0);
    return;
  }
  const std::size_t length = lengthField(receiveBuffer_);
  if (length < kHeaderSize) {
    TLOG_LIMITED(error) << "Invalid packet header, size: " << length;
    completeReceive(makeTarvoErrorCode(tarvoerr::invalid_header), 0);
    return;
  }
  if (fill_ < length) {
    startRead(length - fill_, true);
    return;
  }
  deliverPacket(length);
}

void PacketConnectionTCP::deliverPacket(std::size_t length) {
  counters_.countRead(length);
  if (length > targetSize_) {
    TLOG_LIMITED(error) << "Supplied buffer is too small to handle the packet.";
    completeReceive(makeTarvoErrorCode(tarvoerr::buffer_too_small), 0);
    return;
  }
  if (fill_ < length) {
    completeReceive(makeTarvoErrorCode(tarvoerr::invalid_packet), 0);
    return;
  }
  std::memcpy(target_, receiveBuffer_, length);
  std::memmove(receiveBuffer_, receiveBuffer_ + length, fill_ - length);
  fill_ -= length;
  if (packetTraceEnabled()) {
    logReceivedTcpPacket(Endpoint(localEndpoint()), Endpoint(remoteEndpoint()), target_, length);
  }
  completeReceive(boost::system::error_code(), length);
}

void PacketConnectionTCP::completeReceive(const boost::system::error_code& error,
                                          std::size_t count) {
  RecvHandler handler = std::move(receiveHandler_);
  receiveHandler_ = nullptr;
  if (handler) handler(error, count);
}

// One write of whole packets, continued by hand rather than by async_write: every step that
// touches the socket runs under lock_, so a close on another thread never meets a write step
// that the IO thread starts.
struct PacketConnectionTCP::Write {
  std::vector<boost::asio::const_buffer> packets;
  std::size_t total = 0;
  std::size_t written = 0;
  BatchSendHandler handler;

  // The bytes not written yet.
  std::vector<boost::asio::const_buffer> rest() const {
    std::vector<boost::asio::const_buffer> out;
    std::size_t skip = written;
    for (const boost::asio::const_buffer& packet : packets) {
      if (skip >= packet.size()) {
        skip -= packet.size();
        continue;
      }
      out.push_back(packet + skip);
      skip = 0;
    }
    return out;
  }
  // Packets whose bytes all went out.
  std::size_t whole() const {
    std::size_t left = written;
    std::size_t count = 0;
    for (const boost::asio::const_buffer& packet : packets) {
      if (left < packet.size()) break;
      left -= packet.size();
      ++count;
    }
    return count;
  }
};

void PacketConnectionTCP::asyncSendPacket(const std::uint8_t* data, std::size_t size,
                                          SendHandler handler) {
  asyncSendPackets({boost::asio::buffer(data, size)},
                   [handler = std::move(handler)](const boost::system::error_code& error,
                                                  std::size_t) { handler(error); });
}

std::shared_ptr<PacketConnectionTCP::Write> PacketConnectionTCP::makeWrite(
    std::vector<boost::asio::const_buffer> packets, BatchSendHandler handler) {
  if (packetTraceEnabled()) {
    const Endpoint local(localEndpoint());
    const Endpoint remote(remoteEndpoint());
    for (const boost::asio::const_buffer& packet : packets) {
      logSentTcpPacket(local, remote, static_cast<const std::uint8_t*>(packet.data()),
                       packet.size());
    }
  }
  auto write = std::make_shared<Write>();
  for (const boost::asio::const_buffer& packet : packets) {
    counters_.countWrite(packet.size());
    write->total += packet.size();
  }
  write->packets = std::move(packets);
  write->handler = std::move(handler);
  return write;
}

void PacketConnectionTCP::asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                                           BatchSendHandler handler) {
  const std::shared_ptr<Write> write = makeWrite(std::move(packets), std::move(handler));
  // Started in the caller's thread, whichever it is: the asynchronous write first tries the
  // socket at once without blocking, so the bytes the kernel takes leave without waiting for an
  // IO thread to wake up; the rest of a partial write goes on from an IO thread once the socket
  // can take more, and the handler is posted there.
  const KeptLock hold(lock_);
  continueWrite(write);
}

bool PacketConnectionTCP::sendPacketsNow(std::vector<boost::asio::const_buffer> packets,
                                         BatchSendHandler handler) {
  const std::shared_ptr<Write> write = makeWrite(std::move(packets), std::move(handler));
  const KeptLock hold(lock_);
  if (closed_ || !nonBlocking_) {
    continueWrite(write);
    return false;
  }
  boost::system::error_code error;
  write->written = socket_.write_some(write->rest(), error);
  if (!error && write->written == write->total) return true;
  if (error && error != boost::asio::error::would_block) {
    boost::asio::post(ioService_, [write, error]() { write->handler(error, write->whole()); });
    return false;
  }
  continueWrite(write);
  return false;
}

void PacketConnectionTCP::continueWrite(const std::shared_ptr<Write>& write) {
  if (closed_) {
    boost::asio::post(ioService_, [write]() {
      write->handler(boost::asio::error::operation_aborted, write->whole());
    });
    return;
  }
  socket_.async_write_some(
      write->rest(), [this, write](const boost::system::error_code& error, std::size_t bytes) {
        write->written += bytes;
        if (!error && write->written < write->total) {
          const KeptLock hold(lock_);
          continueWrite(write);
          return;
        }
        write->handler(error, write->whole());
      });
}

void PacketConnectionTCP::close() {
  const KeptLock hold(lock_);
  closed_ = true;
  TARVO_LOG_WITH(defaultLog_, debug) << name_ << " close()";
  boost::system::error_code error;
  if (socket_.is_open()) {
    // Cancelled first, so the outstanding operations end as aborted and not as the end of the
    // stream that the shutdown would otherwise let a read see.
    socket_.cancel(error);
    TARVO_LOG_WITH(defaultLog_, debug) << name_ << " socket_.shutdown";
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    if (error) {
      TARVO_LOG_WITH(defaultLog_, debug)
          << name_ << " An error occurred when shutting down socket: " << error.value() << ": "
          << error.message();
    }
  }
  TARVO_LOG_WITH(defaultLog_, debug) << name_ << " socket_.close";
  socket_.close(error);
  if (error) {
    TARVO_LOG_WITH(defaultLog_, debug)
        << name_ << " An error occurred when closing socket: " << error.value() << ": "
        << error.message();
  }
}

}  // namespace tarvo
