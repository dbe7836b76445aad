// The per-connection transport through which every device request and stream of one
// client-to-device connection travels.
//
// `Framing` is abstract: the packet framing (encrypted packets over a transceiver) and the
// local micro framing (a dialogue with a legacy device) derive from it. The base owns the
// request/response exchange with retransmission (`sendRecv`), the queue of received units
// with its blocking reads (`waitForData`, `recv`), the state tests over the subclass's state
// flags, and the connection's stream manager, made on first use.
//
// Threads: the transport pushes received units from IO threads; the units are consumed by one
// caller at a time (a request/response exchange, or the connection adapter's reads). Exchanges
// on one framing are serialised by the framing lock, which nothing called from inside
// `sendRecv` takes again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/concurrent_queue_boost.h"
#include "comm/framing/framingstreammanager.h"

namespace boost::asio {
class io_context;
}

namespace tarvo {

class Buffer;
class OBufferOwner;
class Payload;

// The status code of every framing operation; the numbers are what callers store and log.
enum class FramingResult : int {
  OK = 0,             // done; for sendRecv the response is in the caller's buffer
  APP_EXCEPTION = 1,  // sendRecv: the device's exception code, 4 bytes big-endian, in the buffer
  NONE_AVAIL = 2,     // nothing arrived in time, or what arrived was unusable
  RECV_FAIL = 3,      // no valid response was received
  SEND_BUSY = 4,      // not sent now; the caller may try again
  SEND_FAIL = 5,      // cannot be sent
  CLOSED = 6,         // the framing is closed and no received data remain
  ERR = 7,            // general error
  INV_OP = 8,         // not supported by this kind of framing
};

// "OK", "APP_EXCEPTION", ... "INV_OP"; "UNKNOWN" for any other value.
const char* framingResultName(FramingResult result);
// Writes the number, as the log lines of the framing show it.
std::ostream& operator<<(std::ostream& out, FramingResult result);

// One received unit of data: the user bytes of one packet, its tag and its sequence number.
struct FramingBuffer {
  std::vector<std::uint8_t> data;
  std::uint16_t tag = 0;
  std::uint16_t sequence = 0;
};

// Wakes a waiting request/response exchange when something it waits for may have changed:
// a unit was queued, the queue stopped, a notification is pending, or the framing closed.
class FramingReceiveSignal {
 public:
  // A counter of events; take it before testing the conditions, then wait for it to move.
  std::uint64_t generation();
  void notify();
  // Waits until the counter differs from `seen` or `until` has passed.
  void waitUntil(std::uint64_t seen, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t generation_ = 0;
};

class Framing : public std::enable_shared_from_this<Framing> {
 public:
  using ReceiveQueue = concurrent_queue_interface<FramingBuffer>;

  // Tags of the units: user data, control messages, and the range of the streams.
  static constexpr std::uint16_t kTagUserData = 0;
  static constexpr std::uint16_t kTagControl = 3;
  static constexpr std::uint16_t kTagStreamFirst = 0x1000;
  static constexpr std::uint16_t kTagStreamLast = 0x1FFF;
  // The notification code that acknowledges a request and restarts the exchange's wait.
  static constexpr std::uint32_t kNotificationAck = 3;
  // State flag bit 0: closed.
  static constexpr int kStateClosed = 1;

  // `kind` names the framing kind ("PacketFraming", "ClientPeer"); the receive queue is
  // registered as kind + id for the diagnostic list of queues.
  Framing(const std::string& kind, const std::string& id);
  // Stops the stream manager when there is one, then releases everything.
  virtual ~Framing();
  Framing(const Framing&) = delete;
  Framing& operator=(const Framing&) = delete;

  // Kind of transport: 1 relayed, 2 local micro device, 4 UDP, 5 UDP on the local network,
  // 6 relayed after the unencrypted gateway handshake, 7 packet framing without transport.
  virtual int getConnectionType() = 0;
  virtual bool isReady() { return true; }
  virtual bool usesTags() = 0;
  virtual bool isReliable() { return false; }
  // Bit 0: closed. Bit 1 is never set by the kinds of framing that exist.
  virtual int stateFlags() = 0;
  virtual FramingResult framingClose() = 0;
  // Sends the bytes of `out` from its start to its position with `tag`; `extra` (may be empty)
  // travels as an extra payload. Forwards to sendWithPayloads.
  virtual FramingResult send(Buffer& out, std::uint16_t tag, bool anyTag,
                             std::shared_ptr<Payload> extra);
  virtual FramingResult sendWithPayloads(Buffer& out, std::uint16_t tag, bool anyTag,
                                         const std::vector<std::shared_ptr<Payload>>& extra) = 0;
  // Sends one request packet. `reuseSequence` is the sequence number of an earlier
  // transmission to send again, or null for a new one; `sequenceUsed` receives the number the
  // packet was given. The base refuses with INV_OP.
  virtual FramingResult sendRequest(OBufferOwner& request, std::uint16_t tag,
                                    const std::uint16_t* reuseSequence, std::int32_t retransmission,
                                    std::uint16_t* sequenceUsed);
  // The request/response exchange: sends the bytes of `buf` from its start to its position as
  // one request with `*tag`, sends it again every `millisecXmit` ms (0 or less, or more than
  // `msecWait`: every `msecWait` ms) and waits at most `msecWait` ms for the response with the
  // request's sequence number (an acknowledgement restarts the wait). OK: the response
  // replaces the request (position after it) and `*tag` is its tag. APP_EXCEPTION: `buf`
  // holds the 4-byte exception code. A response longer than `buf` is RECV_FAIL. A send
  // failure other than SEND_BUSY ends the exchange with it; NONE_AVAIL on time-out; CLOSED
  // when the framing closed with nothing left to read. Blocks the calling thread.
  virtual FramingResult sendRecv(Buffer& buf, std::uint16_t* tag, std::int32_t msecWait,
                                 std::int32_t millisecXmit);
  // Hands out a pending notification or device exception: its 32-bit code and a 16-bit value.
  virtual bool takeNotification(std::uint32_t* code, std::uint16_t* value);
  // The IO context on which received packets are handled, when the framing has one: the
  // streams of the framing run their timers and completions there, so that what a packet makes
  // ready completes on the thread that handled it. Null: none (a stream takes a pool context).
  virtual boost::asio::io_context* ioContext() { return nullptr; }

  // The byte-array form of the exchange: `data` holds `capacity` bytes, the first
  // `requestLength` of them the request, and receives the response; `*recvLen` is the number
  // of bytes now in `data` for OK and APP_EXCEPTION, else 0. Tag 0.
  FramingResult sendRecv(std::uint8_t* data, unsigned capacity, unsigned requestLength,
                         unsigned* recvLen, std::int32_t msecWait, std::int32_t millisecXmit);
  // OK when received data can be read, NONE_AVAIL when none arrived within `msec` ms, CLOSED
  // when the framing is closed (or its queue stopped) and nothing remains, or the last send
  // result when that is neither OK nor NONE_AVAIL.
  FramingResult waitForData(std::int32_t msec);
  // Copies received bytes into `out` (as many as fit; the rest stays for the next call) and
  // sets its position after them; `*tag` and `*sequence` (may be null) receive the unit's.
  // CLOSED when closed and nothing remains, NONE_AVAIL when nothing arrives within `msec` ms.
  FramingResult recv(Buffer& out, std::uint16_t* tag, std::int32_t msec, std::uint16_t* sequence);

  bool isOpen() { return stateFlags() == 0; }
  bool isClosed() { return (stateFlags() & 3) == kStateClosed; }

  // The connection's stream manager, made by the installed factory on first use; empty (with
  // an error line) when no factory is installed or it made none.
  std::shared_ptr<FramingStreamManager> getStreamManager();
  std::shared_ptr<ReceiveQueue> getReceiveQueue() const { return receiveQueue_; }
  FramingResult setLastSendResult(FramingResult result);
  FramingResult lastSendResult() const { return lastSendResult_.load(); }
  const std::string& id() const { return id_; }

 protected:
  // Subclasses call this when a notification became pending or the framing closed, so that a
  // waiting exchange looks again at once. Queue pushes and stops signal by themselves.
  void notifyReceiveEvent() { signal_->notify(); }

 private:
  // Makes the next unit current when the current one is used up, waiting at most `msec` ms.
  bool takeNextUnit(std::int32_t msec);
  std::size_t remainingBytes() const { return current_.data.size() - readOffset_; }

  std::string id_;
  std::shared_ptr<FramingReceiveSignal> signal_;
  std::shared_ptr<ReceiveQueue> receiveQueue_;
  FramingBuffer current_;
  std::uint32_t readOffset_ = 0;
  std::atomic<FramingResult> lastSendResult_{FramingResult::OK};
  std::shared_ptr<FramingStreamManager> streamManager_;
  std::mutex lock_;
  // Guards the making of the stream manager apart from `lock_`: a receive path that hands a
  // stream packet over must not wait for a running exchange.
  std::mutex streamLock_;
};

}  // namespace tarvo
