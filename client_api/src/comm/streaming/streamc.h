// The client side of one reliable byte stream over a connection's framing.
//
// A StreamC owns one window control block and is the only code that touches it, always under
// its mutex: it feeds the engine the segments that arrive, runs the engine's tick from a timer,
// carries the segments the engine emits to the framing as stream packets, and turns the
// engine's event bits into the completions of asynchronous reads, writes and closes.
//
// Each stream has one context: its framing's when the framing has one (the thread that handles
// the framing's received packets), else one of the IO service's. Its timer and every completion
// it posts run there. A packet is handled on the thread that receives it when the stream is
// free, else posted there. A waiting read or write is tried as soon as an event (data,
// acknowledgement) or the call itself makes it possible, under the mutex already held; only its
// completion is posted, and an asyncWriteAll completes once, when all its bytes are queued.
//
// Lifetime: held by shared pointers only (`create`). From `open` on, the timer cycle holds the
// stream, so a stream is freed only after `cancel` and the last other holder letting go. The
// release removes the stream from the registry and from its framing's stream manager.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/streaming/streaminginterface.h"
#include "comm/streaming/utarvo_stream.h"
#include "comm/streaming/utarvo_stream_glue.h"

namespace boost::asio {
class io_context;
}

namespace tarvo {

class Framing;
class Packet;
class Payload;

// The category of the stream completions' errors ("Stream errors"); the values are the engine's
// error numbers.
const boost::system::error_category& streamCErrorCategory();
boost::system::error_code makeStreamCError(int value);

class StreamC : public StreamingInterface, public std::enable_shared_from_this<StreamC> {
 public:
  // Timer cycle bounds: the engine ticks at least every kIdleTickMs, and an armed time outside
  // 0..kLongestWaitMs is replaced by kFallbackWaitMs.
  static constexpr std::int64_t kIdleTickMs = 5000;
  static constexpr std::int64_t kLongestWaitMs = 5500;
  static constexpr std::int64_t kFallbackWaitMs = 100;

  // A stream of `tag` on `framing`, registered with the registry and the framing's manager.
  static std::shared_ptr<StreamC> create(const std::shared_ptr<Framing>& framing,
                                         std::uint16_t tag);
  ~StreamC() override;
  StreamC(const StreamC&) = delete;
  StreamC& operator=(const StreamC&) = delete;

  // Starts the active open with the requested parameters (the control retransmission settings
  // come from the configuration) and the timer cycle. Does not wait for the handshake.
  void open(const FramingStreamConfig& config);
  // The passive side (a peer that accepts streams, such as the test devices): the same, but
  // the stream waits in wIDLE for the peer's SYN instead of sending one.
  void listen(const FramingStreamConfig& config);

  StreamResult write(const std::uint8_t* data, std::size_t length, std::size_t* written) override;
  StreamResult read(std::uint8_t* buffer, std::size_t length, std::size_t* read) override;
  void asyncReadSome(std::uint8_t* buffer, std::size_t length, IoCompletion done) override;
  void asyncWriteSome(const std::uint8_t* data, std::size_t length, IoCompletion done) override;
  void asyncWriteAll(const std::uint8_t* data, std::size_t length, IoCompletion done) override;
  void asyncClose(CloseCompletion done) override;
  bool hasData() override;
  bool close() override;
  bool forceClose() override;
  bool shutdown() override;
  bool isOpen() override;
  bool isClosed() override;
  bool isWritable() override;
  void cancel() override;
  std::uint16_t getTag() override { return tag_; }

  // One received packet of this stream's tag, handled at once.
  void handlePacket(const std::shared_ptr<Packet>& packet);
  // One received packet of this stream's tag (from the stream manager): handled at once on the
  // caller's thread when the stream is free and no packet posted before waits, else posted to
  // the stream's context; the packets of one caller keep their order.
  void deliver(std::shared_ptr<Packet> packet);

  // Called by the engine's glue while the engine runs under this stream's mutex.
  bool sendSegment(std::uint8_t type, std::uint32_t seq, const std::uint8_t* options,
                   std::size_t optionsLength, const std::uint8_t* data, std::size_t length,
                   const stream_sack_list& sack);
  bool allocateBuffers();
  bool isReliableTransport();
  void notify() {}

  // The stream's context (its timer and completions run there).
  boost::asio::io_context& context() const { return io_; }
  // A copy of the control block, taken under the mutex (state, counters).
  tcb snapshot();
  // The registry key of this stream.
  const tcb* controlBlock() const { return &tcb_; }
  // The wait armed for a deadline `remainingMs` ahead: out-of-range values become
  // kFallbackWaitMs, with an error line.
  static std::int64_t clampWait(std::int64_t remainingMs);
  // Streams alive in the process.
  static long liveCount();

 private:
  struct Timer;
  StreamC(const std::shared_ptr<Framing>& framing, std::uint16_t tag);
  static void destroy(StreamC* stream);

  // After every operation that drives the engine, under the mutex.
  void start(const FramingStreamConfig& config, bool active);
  void afterEngine();
  void deadlineStep();
  void processEvents();
  void rearmTimer();
  void startWait();
  void onTimeout(const boost::system::error_code& error);
  void postRead();
  void postWrite();
  void tryCompleteRead();
  void tryCompleteWrite();
  // The same under the mutex already held.
  void attemptRead();
  void attemptWrite();
  // Stores a write (all: asyncWriteAll's one completion for every byte) and tries it at once.
  void startWrite(const std::uint8_t* data, std::size_t length, IoCompletion done, bool all);
  // `lock` is taken here unless the caller holds it already.
  void handlePacket(const std::shared_ptr<Packet>& packet, std::unique_lock<std::mutex>& lock);

  const std::uint16_t tag_;
  tcb tcb_;
  std::mutex mutex_;
  std::vector<x_buffer> xmitSlots_;
  std::vector<r_buffer> recvSlots_;
  std::vector<std::uint8_t> recvData_;
  std::weak_ptr<Framing> framing_;
  std::vector<std::shared_ptr<Payload>> extra_;  // the payloads of the segment being sent
  bool cancelled_ = false;
  // The stream's one context: its timer and every completion it posts, so they run in order.
  boost::asio::io_context& io_;
  std::unique_ptr<Timer> timer_;
  IoCompletion readDone_;
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
  IoCompletion writeDone_;
  const std::uint8_t* writeData_ = nullptr;
  std::size_t writeLength_ = 0;
  bool writeAll_ = false;              // the stored write completes only when all is queued
  std::size_t writeTotal_ = 0;         // bytes of the stored asyncWriteAll queued so far
  std::atomic<int> postedPackets_{0};  // delivered packets posted and not yet handled
  CloseCompletion closeDone_;
  std::uint64_t nextTimeout_ = 0;
};

// The process-wide registry from a stream's control block to the stream; the engine's glue
// finds the owner of a block through it.
class StreamSingleton {
 public:
  static StreamSingleton& instance();
  void add(const std::shared_ptr<StreamC>& stream);
  // Empty when there is no entry or the stream is being released.
  std::shared_ptr<StreamC> find(const tcb* block);
  void remove(const tcb* block);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<const tcb*, std::weak_ptr<StreamC>> streams_;
};

// The engine's glue bound to the registry (send, opened, reliability and notice go to the
// owning StreamC; clock, log and memory are the library's).
const utarvo_stream_glue_table& streamCGlue();

// Installs the stream layer: the glue above and the factory that gives every framing a
// FramingStreamManagerC. `uninstallStreamLayer` puts the defaults back.
void installStreamLayer();
void uninstallStreamLayer();

}  // namespace tarvo
