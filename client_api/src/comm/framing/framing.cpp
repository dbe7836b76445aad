/*
 * Runs the request/response exchange of a connection over a queue of received units. Pushes and
 * stops of the queue, and notifyReceiveEvent, raise one shared signal; sendRecv sends through the
 * virtual sendRequest, then looks for notifications and units and sleeps on that signal until the
 * next deadline. recv, waitForData and sendRecv all read through takeNextUnit, which keeps one
 * current unit and a read offset without locking, so they must not run at the same time. The
 * stream manager is made on demand by a process-wide factory under locks of its own.
 */
#include "comm/framing/framing.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/configuration.h"
#include "base/log.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(FRAMING)

namespace tarvo {

namespace {

// The receive queue wakes a waiting exchange on every push and on stop, so the exchange never
// has to poll the queue.
class FramingReceiveQueue : public concurrent_queue_boost<FramingBuffer> {
 public:
  FramingReceiveQueue(std::string name, std::shared_ptr<FramingReceiveSignal> signal)
      : concurrent_queue_boost<FramingBuffer>(std::move(name), &tarvoLogHandle_),
        signal_(std::move(signal)) {}

  // The signal follows the push, so a woken exchange finds the unit already queued.
  void push(const FramingBuffer& item) override {
    concurrent_queue_boost<FramingBuffer>::push(item);
    signal_->notify();
  }
  void stop() override {
    concurrent_queue_boost<FramingBuffer>::stop();
    signal_->notify();
  }

 private:
  // Shared ownership keeps the signal alive for a queue that outlives its framing, as
  // getReceiveQueue hands the queue out.
  std::shared_ptr<FramingReceiveSignal> signal_;
};

// The mutex and the slot are function-local statics, built on first call, so a factory can be
// installed even during the static initialisation of another source file.
std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

FramingStreamManagerFactory& factorySlot() {
  static FramingStreamManagerFactory factory;
  return factory;
}

}  // namespace

// The swap leaves the previous factory in the parameter; returning it lets the caller put it back
// later.
FramingStreamManagerFactory setFramingStreamManagerFactory(FramingStreamManagerFactory factory) {
  std::lock_guard<std::mutex> guard(factoryMutex());
  std::swap(factorySlot(), factory);
  return factory;
}

const char* framingResultName(FramingResult result) {
  switch (result) {
    case FramingResult::OK:
      return "OK";
    case FramingResult::APP_EXCEPTION:
      return "APP_EXCEPTION";
    case FramingResult::NONE_AVAIL:
      return "NONE_AVAIL";
    case FramingResult::RECV_FAIL:
      return "RECV_FAIL";
    case FramingResult::SEND_BUSY:
      return "SEND_BUSY";
    case FramingResult::SEND_FAIL:
      return "SEND_FAIL";
    case FramingResult::CLOSED:
      return "CLOSED";
    case FramingResult::ERR:
      return "ERR";
    case FramingResult::INV_OP:
      return "INV_OP";
  }
  // Reached only by a number outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& out, FramingResult result) {
  return out << static_cast<int>(result);
}

std::uint64_t FramingReceiveSignal::generation() {
  std::lock_guard<std::mutex> guard(mutex_);
  return generation_;
}

// The counter moves under the mutex, so a waiter cannot miss the change between its test and its
// sleep. Notifying after the unlock spares the woken thread from blocking on the mutex at once.
void FramingReceiveSignal::notify() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++generation_;
  }
  condition_.notify_all();
}

void FramingReceiveSignal::waitUntil(std::uint64_t seen,
                                     std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate covers spurious wake-ups and returns at once when the counter moved after the
  // caller read it.
  condition_.wait_until(guard, until, [&] { return generation_ != seen; });
}

Framing::Framing(const std::string& kind, const std::string& id)
    : id_(id),
      signal_(std::make_shared<FramingReceiveSignal>()),
      receiveQueue_(std::make_shared<FramingReceiveQueue>(kind + id, signal_)) {}

Framing::~Framing() {
  if (streamManager_) streamManager_->stop();
}

FramingResult Framing::send(Buffer& out, std::uint16_t tag, bool anyTag,
                            std::shared_ptr<Payload> extra) {
  std::vector<std::shared_ptr<Payload>> payloads;
  if (extra) payloads.push_back(std::move(extra));
  return sendWithPayloads(out, tag, anyTag, payloads);
}

// A framing that does not override this cannot run an exchange: sendRecv ends on the first
// transmission with INV_OP.
FramingResult Framing::sendRequest(OBufferOwner&, std::uint16_t, const std::uint16_t*, std::int32_t,
                                   std::uint16_t*) {
  return FramingResult::INV_OP;
}

bool Framing::takeNotification(std::uint32_t*, std::uint16_t*) { return false; }

FramingResult Framing::setLastSendResult(FramingResult result) {
  lastSendResult_.store(result);
  return result;
}

// A unit that still has unread bytes stays current and no wait takes place. Negative times become
// 0, a plain look into the queue.
bool Framing::takeNextUnit(std::int32_t msec) {
  if (remainingBytes() > 0) return true;
  FramingBuffer next;
  if (!receiveQueue_->timedPop(next, std::max<std::int32_t>(msec, 0))) return false;
  current_ = std::move(next);
  readOffset_ = 0;
  return true;
}

FramingResult Framing::waitForData(std::int32_t msec) {
  // Closing does not discard received data: with 5 unread bytes this test falls through and the
  // call can still return OK.
  if (isClosed() && !takeNextUnit(msec)) return FramingResult::CLOSED;
  if (receiveQueue_->isStopped() && !takeNextUnit(msec)) return FramingResult::CLOSED;
  // A failure stored by setLastSendResult takes precedence over received data; with SEND_FAIL
  // stored, an open framing returns it without waiting.
  const FramingResult last = lastSendResult_.load();
  if (last != FramingResult::OK && last != FramingResult::NONE_AVAIL) return last;
  return takeNextUnit(msec) ? FramingResult::OK : FramingResult::NONE_AVAIL;
}

FramingResult Framing::recv(Buffer& out, std::uint16_t* tag, std::int32_t msec,
                            std::uint16_t* sequence) {
  if ((isClosed() || receiveQueue_->isStopped()) && !takeNextUnit(0)) {
    return FramingResult::CLOSED;
  }
  if (!takeNextUnit(msec)) return FramingResult::NONE_AVAIL;
  if (tag != nullptr) *tag = current_.tag;
  if (sequence != nullptr) *sequence = current_.sequence;
  // A 10-byte unit read through a 4-byte buffer takes three calls giving 4, 4 and 2 bytes, each
  // with the same tag and sequence number.
  const std::size_t count = std::min(out.size(), remainingBytes());
  if (count > 0) std::memcpy(out.begin(), current_.data.data() + readOffset_, count);
  out.goTo(out.begin() + count);
  readOffset_ += static_cast<std::uint32_t>(count);
  return FramingResult::OK;
}

FramingResult Framing::sendRecv(std::uint8_t* data, unsigned capacity, unsigned requestLength,
                                unsigned* recvLen, std::int32_t msecWait,
                                std::int32_t millisecXmit) {
  FramingResult result = FramingResult::SEND_FAIL;
  Buffer buf(data, capacity);
  std::uint16_t tag = kTagUserData;
  // A null array or a request longer than the capacity is refused with SEND_FAIL before anything
  // is sent. Otherwise the position after the request tells the other overload how much to send.
  if (data != nullptr && requestLength <= capacity && buf.goTo(data + requestLength)) {
    result = sendRecv(buf, &tag, msecWait, millisecXmit);
  }
  unsigned length = 0;
  if (result == FramingResult::OK || result == FramingResult::APP_EXCEPTION) {
    length = static_cast<unsigned>(buf.used());
  }
  if (recvLen != nullptr) *recvLen = length;
  TLOG(trace) << id_ << " Framing::sendRecv() res == " << result << "  recvLen=" << length;
  return result;
}

FramingResult Framing::sendRecv(Buffer& buf, std::uint16_t* tag, std::int32_t msecWait,
                                std::int32_t millisecXmit) {
  using Clock = std::chrono::steady_clock;
  // Held through all waits of the exchange. Time spent queueing here does not count against
  // msecWait, as the deadline is computed later.
  std::lock_guard<std::mutex> guard(lock_);

  // Each transmission is given this one copy of the request; buf itself is written only when the
  // exchange ends.
  OBufferOwner request(buf.used());
  if (buf.used() > 0) request.writeBytes(buf.begin(), buf.used());
  std::uint16_t expected = 0;
  bool reuse = false;
  std::int32_t retransmission = 0;
  int ackRestarts = 0;
  // How often acknowledgements may restart the wait of this exchange (a setting, so that a
  // device that legitimately acknowledges for longer can be served), so that no host can hold a
  // request open for ever. Before the configuration was read its default applies.
  const Configuration* configuration = Configuration::instance();
  const int maxAckRestarts =
      Configuration::maxAckRestarts(configuration == nullptr || !configuration->fileRead());
  // With msecWait 3000 and millisecXmit 1000, and no acknowledgement, the request goes out at
  // about 0, 1000 and 2000 ms and the exchange times out at 3000. With millisecXmit 0 it goes out
  // once.
  if (millisecXmit <= 0 || millisecXmit > msecWait) millisecXmit = msecWait;
  Clock::time_point overall = Clock::now() + std::chrono::milliseconds(msecWait);

  for (;;) {
    if (retransmission == 0) {
      TLOG(trace) << id_ << " transmitting request t=" << *tag << "(" << msecWait << ","
                  << millisecXmit << ")";
    } else {
      TLOG(trace) << id_ << " retransmitting request, s=" << expected << "(" << retransmission
                  << ")";
    }
    const Clock::time_point xmitAt = Clock::now() + std::chrono::milliseconds(millisecXmit);
    // A transmission refused before its packet was built does not write the number, so the
    // expected sequence stays that of the latest packet.
    std::uint16_t used = expected;
    const FramingResult sent =
        sendRequest(request, *tag, reuse ? &expected : nullptr, retransmission, &used);
    if (sent == FramingResult::OK) {
      expected = used;
      // Retransmissions keep the number, so a late response to an earlier transmission still
      // matches.
      reuse = true;
    } else if (sent == FramingResult::SEND_BUSY) {
      // A busy send does not end the exchange: the loop still listens until xmitAt, then tries
      // again with a new number.
      expected = used;
      reuse = false;
    } else {
      TLOG(trace) << id_ << " send() failed, res == " << sent;
      return sent;
    }

    for (;;) {
      // Taken before the tests, so that an event between a test and the wait is not lost.
      const std::uint64_t seen = signal_->generation();

      std::uint32_t code = 0;
      std::uint16_t value = 0;
      if (takeNotification(&code, &value)) {
        *tag = value;
        if (code == kNotificationAck) {
          if (ackRestarts < maxAckRestarts) {
            ++ackRestarts;
            // Only the overall deadline moves; xmitAt stays, so retransmissions go on after an
            // acknowledgement.
            overall = Clock::now() + std::chrono::milliseconds(msecWait);
            TLOG(trace) << id_ << " notification: ACK";
          } else {
            TLOG(trace) << id_ << " notification: ACK ignored, wait restarted " << ackRestarts
                        << " times";
          }
          continue;
        }
        if (buf.size() < 4) {
          TLOG(warn) << id_ << " exception code does not fit into " << buf.size() << " bytes";
          buf.reset();
          return FramingResult::RECV_FAIL;
        }
        OBuffer out(buf.begin(), buf.size());
        out.writeU32(code);
        // The code was written through a separate OBuffer, so the position of buf has to be set
        // here for used() to report 4.
        buf.goTo(buf.begin() + 4);
        return FramingResult::APP_EXCEPTION;
      }

      bool dropped = false;
      // Does not block, because the wait below must also react to notifications. Looking before
      // the closed test delivers a response queued before the framing closed.
      const bool haveUnit = takeNextUnit(0);
      if (!haveUnit && (isClosed() || receiveQueue_->isStopped())) {
        if (*tag != kTagControl) {
          TLOG(trace) << id_ << " recv() failed, res == " << FramingResult::CLOSED;
          return FramingResult::CLOSED;
        }
      } else if (haveUnit) {
        *tag = current_.tag;
        const std::size_t count = remainingBytes();
        const std::uint16_t sequence = current_.sequence;
        if (sequence == expected) {
          if (count > buf.size()) {
            // Cutting the response would hand the caller a truncated answer as a success.
            TLOG(warn) << id_ << " response of " << count << " bytes does not fit into "
                       << buf.size() << " bytes";
            // Marks the whole unit as read, so that the next reader does not receive the rest of
            // this response.
            readOffset_ = static_cast<std::uint32_t>(current_.data.size());
            buf.reset();
            return FramingResult::RECV_FAIL;
          }
          if (count > 0) std::memcpy(buf.begin(), current_.data.data() + readOffset_, count);
          readOffset_ += static_cast<std::uint32_t>(count);
          buf.goTo(buf.begin() + count);
          TLOG(trace) << id_ << " sendRecv() succeeded";
          return FramingResult::OK;
        }
        TLOG(trace) << id_ << " drop received packet with seq: " << sequence
                    << ", expect: " << expected;
        // A late answer to an earlier exchange, say number 7 while 8 is expected, is used up here
        // and cannot block the units behind it.
        readOffset_ = static_cast<std::uint32_t>(current_.data.size());
        dropped = true;
      }

      const Clock::time_point now = Clock::now();
      // Tested after the queue, so a response already there wins over the time-out, and before
      // xmitAt, so nothing is sent again once the time is up.
      if (now >= overall) {
        TLOG(trace) << id_ << " sendRecv() timeout  millisecXmit " << millisecXmit << " msecWait "
                    << msecWait;
        return FramingResult::NONE_AVAIL;
      }
      if (now >= xmitAt) {
        ++retransmission;
        break;
      }
      // More units may be queued behind a dropped one: look again before waiting.
      if (!dropped) signal_->waitUntil(seen, std::min(overall, xmitAt));
    }
  }
}

std::shared_ptr<FramingStreamManager> Framing::getStreamManager() {
  std::lock_guard<std::mutex> guard(streamLock_);
  if (!streamManager_) {
    FramingStreamManagerFactory factory;
    {
      // The factory is copied out and called without the global mutex, so making one manager does
      // not hold up other framings. streamLock_ is still held, so a factory must not call
      // getStreamManager on the same framing.
      std::lock_guard<std::mutex> factoryGuard(factoryMutex());
      factory = factorySlot();
    }
    if (factory) streamManager_ = factory(*this);
    // An empty result is not remembered: the next call asks the factory installed by then.
    if (!streamManager_) TLOG(error) << id_ << " no stream manager can be made";
  }
  return streamManager_;
}

}  // namespace tarvo
