/*
 * Carries out request/answer exchanges with a device over one UDP socket. `open` binds the socket
 * and starts a reception; each completion goes to `handleRead`, which either starts the next
 * reception or, for the answer a dialogue waits for, publishes its length and leaves reception
 * paused so that the buffer stays untouched. `dialogue` sends through `iWrite`, sleeps on the
 * receive condition, and has `iRead` copy the answer out and resume reception. `open` accepts only
 * the created state, so a connection that was stopped cannot be opened again.
 */
#include "comm/framing/utarvoconnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(MICROPROTO)

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::udp;

// Shifting makes the result independent of the host's byte order and of the alignment of `p`.
// Bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300. Each byte is widened to unsigned first, so a
// high bit in `p[3]` never reaches a sign bit.
std::uint32_t readLittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The inverse of the reader above: the cast keeps the low 8 bits of each shift, so 300 is stored
// as 2C 01 00 00.
void writeLittleEndian32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The error values that mean the socket was closed under the reception rather than failed.
bool isClosedError(const boost::system::error_code& error) {
  // Closing the socket completes a pending receive with `operation_aborted`. `handleRead` takes
  // these values as a quiet stop; other errors are logged and abort the connection.
  return error == boost::asio::error::operation_aborted ||
         error == boost::asio::error::connection_aborted || error == boost::asio::error::eof;
}

}  // namespace

// `socket_` is built from `service_`, so `service_` has to stay declared before it in the class;
// members are initialised in declaration order and destroyed in reverse.
UTarvoConnection::UTarvoConnection(const std::string& name)
    : service_(TarvoIoService::getSingleton()), name_(name), socket_(service_->ioService()) {}

UTarvoConnection::~UTarvoConnection() {
  // No reception can reach this object any more (they hold a weak reference); but the aborted
  // one must still leave the IO service's queue before the connection's owner moves on (a
  // process that shuts the service down next would otherwise drop its handler unrun).
  abort(false);
  // The last reference can be the one a reception handler holds while it calls `handleRead`, and
  // then this runs on an IO thread. That handler lowers the count only after releasing the
  // reference, so waiting here would use up the whole second.
  if (!service_->runsInThisThread()) waitForReceptions();
  TLOG(trace) << "+dtor+ UTarvoConnection, abort completed";
}

// Waits on the handler count instead of `reading_`: once the weak reference has expired,
// `handleRead` is no longer called and nothing would clear `reading_`. The limit keeps a service
// that runs no handlers from blocking the destructor for good.
void UTarvoConnection::waitForReceptions() {
  std::unique_lock<std::mutex> guard(receptions_->mutex);
  receptions_->done.wait_for(guard, std::chrono::seconds(1),
                             [this] { return receptions_->outstanding == 0; });
}

bool UTarvoConnection::isOpen() { return state_.load() == kOpen; }

bool UTarvoConnection::close() {
  TLOG(trace) << name_ << ": close()";
  // An IO worker must never be held up waiting for a reception that it (or another worker
  // of the pool, itself perhaps waiting) may have to run.
  abort(!service_->runsInThisThread());
  return true;
}

udp::endpoint UTarvoConnection::localEndpoint() {
  std::lock_guard<std::mutex> guard(socketMutex_);
  boost::system::error_code error;
  if (!socket_.is_open()) return udp::endpoint();
  udp::endpoint local = socket_.local_endpoint(error);
  return error ? udp::endpoint() : local;
}

bool UTarvoConnection::open(const udp::endpoint& device) {
  if (state_.load() != kCreated) {
    TLOG(error) << name_ << ": open() on a connection that was opened before";
    return false;
  }
  // The reception handler reaches the connection only through this weak reference. If it were
  // empty, each completion would skip `handleRead` and no answer would ever arrive.
  if (weak_from_this().expired()) {
    TLOG(error) << name_ << ": open() on a connection not owned by a shared pointer";
    return false;
  }
  // Written before the first reception starts, because `handleRead` and `iWrite` read it without a
  // lock.
  deviceEndpoint_ = device;
  {
    std::lock_guard<std::mutex> guard(socketMutex_);
    boost::system::error_code error;
    socket_.open(udp::v4(), error);
    if (error) {
      TLOG(error) << name_ << ": Can't open socket (" << error.value() << ") " << error.message();
      return false;
    }
    const boost::asio::ip::address_v4 any = boost::asio::ip::address_v4::any();
    socket_.bind(udp::endpoint(any, 0), error);
    if (error) {
      TLOG(error) << name_ << ": Can't bind to " << any.to_string() << " (" << error.value() << ") "
                  << error.message();
      boost::system::error_code ignored;
      // Leaves the socket closed and the state at created, so `open` can be tried again; opening a
      // socket that is still open would fail.
      socket_.close(ignored);
      return false;
    }
  }
  state_.store(kOpen);
  startRead();
  return true;
}

// The flag is atomic, yet it changes under `rxMutex_`: otherwise the change and its notification
// could fall between a waiter's test and its sleep, and the waiter would sleep on until its time
// limit.
void UTarvoConnection::setReading(bool reading) {
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    reading_.store(reading);
  }
  rxCondition_.notify_all();
}

// Call this only when no reception is pending, since there is one receive buffer and one sender
// endpoint. Resetting the length gives up the previous answer, so it must have been copied out
// before.
void UTarvoConnection::startRead() {
  TLOG(debug) << "startRead()";
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    receivedLength_.store(0);
    reading_.store(true);
  }
  // Held from the open check to the start of the receive, so an abort either closes the socket
  // before the check or cancels the reception started here.
  std::lock_guard<std::mutex> guard(socketMutex_);
  if (!socket_.is_open()) {
    // This takes `rxMutex_` while `socketMutex_` is held. The reverse nesting must not be
    // introduced elsewhere, or the two could deadlock.
    setReading(false);
    return;
  }
  std::weak_ptr<UTarvoConnection> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> counted(receptions_->mutex);
    // Counted before the receive starts, because the handler may run on another thread at once and
    // a waiter must not see zero while it is still queued.
    ++receptions_->outstanding;
  }
  socket_.async_receive_from(
      boost::asio::buffer(receiveBuffer_), senderEndpoint_,
      [weak, receptions = receptions_](const boost::system::error_code& error, std::size_t bytes) {
        if (std::shared_ptr<UTarvoConnection> self = weak.lock()) self->handleRead(error, bytes);
        std::lock_guard<std::mutex> counted(receptions->mutex);
        --receptions->outstanding;
        receptions->done.notify_all();
      });
}

// Runs on an IO thread for each completed reception. A discarded datagram must lead to
// `startRead`, or the connection would stop hearing the device; only an accepted answer, a stop or
// an error leaves reception idle.
void UTarvoConnection::handleRead(const boost::system::error_code& error, std::size_t bytes) {
  if (state_.load() == kStopped) {
    TLOG(trace) << name_ << ": stopping, do nothing";
    setReading(false);
    return;
  }
  if (!error) {
    if (senderEndpoint_ != deviceEndpoint_) {
      startRead();
      return;
    }
    // A datagram without a whole header is never kept: it could not be read as an answer
    // and would pause reception for good.
    if (bytes < kHeaderLength) {
      if (bytes > 0) TLOG_LIMITED(error) << name_ << ": Received short (" << bytes << ") discarded";
      startRead();
      return;
    }
    const std::uint32_t received = readLittleEndian32(receiveBuffer_.data() + 4);
    std::uint32_t expected = 0;
    bool accepted = false;
    {
      std::lock_guard<std::mutex> guard(rxMutex_);
      expected = sequence_;
      // Only a waiting dialogue takes an answer: a late duplicate of an answer already read
      // would otherwise pause reception and be taken as the next dialogue's answer.
      if (awaiting_ && received == sequence_) {
        // The length doubles as the ready signal. Its release store pairs with the acquire loads
        // in `dialogue` and `iRead`, so whoever sees it non-zero also sees the filled buffer.
        receivedLength_.store(static_cast<std::uint32_t>(bytes), std::memory_order_release);
        reading_.store(false);
        accepted = true;
      }
    }
    if (accepted) {
      rxCondition_.notify_all();
      TLOG(trace) << name_ << ": handleRead: " << bytes << " bytes";
      return;
    }
    TLOG(trace) << name_ << ": handleRead: " << bytes << " bytes discarded, seq=" << received
                << " expect " << expected;
    // A mismatch does not end the waiting dialogue: with `sequence_` at 8, a late answer carrying
    // 7 is dropped here and the wait goes on to its deadline.
    startRead();
    return;
  }
  if (isClosedError(error)) {
    state_.store(kStopped);
    TLOG(trace) << name_ << ": handleRead: Connection closed";
    // Besides clearing the flag, this wakes a waiting dialogue, which then finds the state
    // stopped.
    setReading(false);
    return;
  }
  TLOG_LIMITED(error) << name_ << ": handleRead error: " << error.value() << " " << error.message();
  // This reception is the one an abort would wait for: clear it first and do not wait.
  setReading(false);
  abort(false);
}

// The result counts request bytes without the header, and `dialogue` compares it with the request
// length. A 20-byte request makes a 32-byte datagram: 32 bytes sent return 20, 30 return 18, fewer
// than 12 return -1. A length of 1489 exceeds the datagram limit and returns 0, which the caller
// sees as a mismatch.
int UTarvoConnection::iWrite(const std::uint8_t* request, std::uint32_t length) {
  const std::size_t datagramLength = static_cast<std::size_t>(length) + kHeaderLength;
  if (datagramLength > kMaxDatagram) return 0;
  sendBuffer_.fill(0);
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    // Only `dialogue` advances the number, once per dialogue, so a repeated request carries the
    // same one and the answer to any copy is accepted.
    writeLittleEndian32(sendBuffer_.data() + 4, sequence_);
  }
  if (length > 0) std::memcpy(sendBuffer_.data() + kHeaderLength, request, length);
  TLOG(trace) << name_ << ": Sending " << datagramLength << " bytes to " << deviceEndpoint_ << ":\n"
              << HexDump(sendBuffer_.data(), datagramLength);
  boost::system::error_code error;
  std::size_t sent = 0;
  {
    std::lock_guard<std::mutex> guard(socketMutex_);
    sent = socket_.send_to(boost::asio::buffer(sendBuffer_.data(), datagramLength), deviceEndpoint_,
                           0, error);
  }
  if (error) {
    TLOG(error) << name_ << ": send failure (" << error.value() << ") " << error.message();
    return -1;
  }
  if (sent == datagramLength) return static_cast<int>(length);
  TLOG(error) << name_ << ": sending only " << sent << " of " << datagramLength << " bytes";
  return sent < kHeaderLength ? -1 : static_cast<int>(sent - kHeaderLength);
}

int UTarvoConnection::iRead(std::uint8_t* buffer, std::uint32_t capacity, bool& exception) {
  exception = false;
  if (state_.load() != kOpen) {
    TLOG(warn) << "Tried to read from closed connection";
    return -1;
  }
  const std::uint32_t length = receivedLength_.load(std::memory_order_acquire);
  if (length == 0) return 0;
  int result = 0;
  if (length >= kHeaderLength) {
    // A 16-byte datagram carries 4 answer bytes; one of exactly 12 carries none and gives 0 with
    // `exception` still false.
    const std::uint32_t responseLength = length - static_cast<std::uint32_t>(kHeaderLength);
    if (responseLength > capacity) {
      // A cut answer is not the device's answer: report a failure instead of a short success.
      TLOG_LIMITED(warn) << name_ << ": Data lost, room for " << capacity << " bytes of "
                         << responseLength;
      result = -1;
    } else if (responseLength > 0) {
      std::memcpy(buffer, receiveBuffer_.data() + kHeaderLength, responseLength);
      exception = (receiveBuffer_[1] & kExceptionBit) != 0;
      result = static_cast<int>(responseLength);
    }
  } else {
    TLOG_LIMITED(error) << name_ << ": Received short (" << length << ") discarded";
  }
  TLOG(trace) << name_ << ": Received " << length << " bytes from " << deviceEndpoint_
              << (exception ? " (error!)" : "") << ":\n"
              << HexDump(receiveBuffer_.data(), length);
  // Has to come after the copy and the dump, because the new reception may overwrite
  // `receiveBuffer_` at once. It runs for an answer that did not fit as well, so reception never
  // stays paused.
  startRead();
  return result;
}

UTarvoConnection::DialogueResult UTarvoConnection::dialogue(
    std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t requestLength,
    std::uint32_t& responseLength, std::int32_t timeoutMs, std::int32_t retransmitMs) {
  std::lock_guard<std::mutex> dialogueGuard(lock_);
  responseLength = 0;
  // With 1000 ms and a 300 ms interval the request goes out at about 0, 300, 600 and 900 ms. With
  // an interval of 0 it becomes 1000, and since the overall limit is tested before the resend
  // time, the request is sent once.
  if (retransmitMs <= 0 || retransmitMs > timeoutMs) retransmitMs = timeoutMs;
  const Clock::time_point overall = Clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    // Number and waiting flag change together and before the send, so an answer that arrives
    // before `iWrite` returns is already accepted.
    ++sequence_;
    awaiting_ = true;
  }

  DialogueResult result = DLG_RECEIVE_FAILURE;
  if (buffer == nullptr || iWrite(buffer, requestLength) != static_cast<int>(requestLength)) {
    result = DLG_SEND_FAILURE;
  } else {
    Clock::time_point xmitAt = Clock::now() + std::chrono::milliseconds(retransmitMs);
    for (;;) {
      if (state_.load() != kOpen) {
        TLOG(trace) << "dialogue: Receive error";
        result = DLG_RECEIVE_FAILURE;
        break;
      }
      // Tested before the deadline, so an answer that is already there when time runs out still
      // counts.
      if (receivedLength_.load(std::memory_order_acquire) >= kHeaderLength) {
        bool exception = false;
        const int read = iRead(buffer, capacity, exception);
        if (read < 0) {
          TLOG(trace) << "iRead() indicated failure";
          result = DLG_RECEIVE_FAILURE;
        } else {
          responseLength = static_cast<std::uint32_t>(read);
          result = exception ? DLG_DEVICE_ERROR : DLG_OK;
        }
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= overall) {
        TLOG(trace) << "dialogue: timeout";
        result = DLG_RECEIVE_FAILURE;
        break;
      }
      if (now >= xmitAt) {
        // `buffer` still holds the request here, since only `iRead` writes answer bytes into it
        // and the loop ends after that.
        if (iWrite(buffer, requestLength) != static_cast<int>(requestLength)) {
          result = DLG_SEND_FAILURE;
          break;
        }
        xmitAt = Clock::now() + std::chrono::milliseconds(retransmitMs);
        continue;
      }
      // The receive side signals an accepted answer and the stop; no polling.
      std::unique_lock<std::mutex> guard(rxMutex_);
      rxCondition_.wait_until(guard, std::min(overall, xmitAt), [this] {
        return state_.load() != kOpen ||
               receivedLength_.load(std::memory_order_acquire) >= kHeaderLength;
      });
    }
  }

  // An answer accepted but not read (the dialogue ended first) must not keep reception
  // paused.
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    awaiting_ = false;
    // With the waiting flag cleared under the same lock, no further answer can be accepted, so
    // this test is final. Idle with a non-zero length means an unread answer; idle with length
    // zero means reception has ended and must not be restarted.
    restart = !reading_.load() && receivedLength_.load() != 0;
  }
  if (restart && state_.load() == kOpen) startRead();
  return result;
}

void UTarvoConnection::abort(bool wait) {
  TLOG(trace) << name_ << ": abort()";
  {
    std::lock_guard<std::mutex> guard(rxMutex_);
    // Stopped is set before the socket closes, so the completion caused by the close finds it and
    // starts no new reception.
    state_.store(kStopped);
  }
  rxCondition_.notify_all();
  {
    std::lock_guard<std::mutex> guard(socketMutex_);
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.shutdown(udp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }
  if (!wait) return;
  std::unique_lock<std::mutex> guard(rxMutex_);
  // `handleRead` clears the flag when the cancelled reception completes. If none is pending, the
  // condition already holds and this returns at once.
  rxCondition_.wait_for(guard, std::chrono::seconds(1), [this] { return !reading_.load(); });
}

}  // namespace tarvo
