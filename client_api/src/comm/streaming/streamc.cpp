/*
 * Connects the stream engine, which works on the control block tcb_, to framing, timers and
 * callbacks. User calls, received packets and timer ticks each run the engine under mutex_, and
 * the engine calls back through the glue table to send segments and allocate buffers. Afterwards
 * the raised events complete a stored read, write or close, with callbacks posted so that they run
 * without the mutex. A started stream is kept alive by its timer wait until cancel() ends the
 * cycle, and its release goes through destroy(), which removes it from both tables.
 */
#include "comm/streaming/streamc.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <string>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadstream.h"
#include "comm/streaming/framingstreammanagerc.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

// Counts constructed streams that are not yet destroyed, whether or not a table still lists them.
std::atomic<long> g_live{0};

// Gives texts to the integers the engine reports through its error arguments; other values yield a
// generic text with the number.
class StreamCErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "Stream errors"; }
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "Ok";
      case 1:
        return "Stream Closed";
      case 2:
        return "Invalid Stream";
      case 3:
        return "Read or write error";
      case 4:
        return "Argument Error";
      case 5:
        return "Unable to acknowledge data";
      case 6:
        return "Acknowledging too much data";
      default:
        return "default stream error message " + std::to_string(value);
    }
  }
};

}  // namespace

const boost::system::error_category& streamCErrorCategory() {
  // One shared instance, because error codes compare equal only when their categories are the same
  // object.
  static const StreamCErrorCategory category;
  return category;
}

boost::system::error_code makeStreamCError(int value) {
  return boost::system::error_code(value, streamCErrorCategory());
}

// Holds the timer behind a pointer, so that it can be released in the destructor body before the
// control block's buffers.
struct StreamC::Timer {
  explicit Timer(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
};

// ---- creation and release

namespace {

// The framing's own context when it has one (its received packets are handled there), else one
// of the pool's.
boost::asio::io_context& streamContext(const std::shared_ptr<Framing>& framing) {
  if (framing) {
    if (boost::asio::io_context* context = framing->ioContext()) return *context;
  }
  return TarvoIoService::getIoService();
}

}  // namespace

StreamC::StreamC(const std::shared_ptr<Framing>& framing, std::uint16_t tag)
    : tag_(tag), framing_(framing), io_(streamContext(framing)), timer_(new Timer(io_)) {
  utarvo_stream_init(&tcb_);
  tcb_.tag = tag;
  // The engine passes only the control block to the glue, which finds the stream again through
  // this pointer.
  tcb_.owner = this;
  g_live.fetch_add(1);
}

StreamC::~StreamC() {
  // Stored completions are dropped without being called; the timer has no pending wait (a
  // wait holds the stream).
  readDone_ = nullptr;
  writeDone_ = nullptr;
  closeDone_ = nullptr;
  timer_.reset();
  // Done while the slot vectors still exist, since the control block points into them; the vectors
  // themselves go after this body.
  tarvo_stream_tcb_free_buffers(&tcb_);
  tcb_.xmitBuffers = nullptr;
  tcb_.recvBuffers = nullptr;
  g_live.fetch_sub(1);
}

// The deleter of the shared pointer, run by whichever thread drops the last reference. It takes
// the registry's and the manager's table locks, so that reference must not be dropped while either
// is held. The tag becomes free again only here, shortly before the object is deleted.
void StreamC::destroy(StreamC* stream) {
  StreamSingleton::instance().remove(stream->controlBlock());
  if (std::shared_ptr<Framing> framing = stream->framing_.lock()) {
    if (std::shared_ptr<FramingStreamManager> manager = framing->getStreamManager()) {
      manager->removeStream(stream->tag_);
    }
  }
  delete stream;
}

std::shared_ptr<StreamC> StreamC::create(const std::shared_ptr<Framing>& framing,
                                         std::uint16_t tag) {
  TLOG(trace) << "Creating streamc with tag " << tag;
  // The stream must be owned by a shared pointer before it is started, because the timer and the
  // posted handlers call shared_from_this.
  std::shared_ptr<StreamC> stream(new StreamC(framing, tag), &StreamC::destroy);
  StreamSingleton::instance().add(stream);
  if (framing) {
    if (std::shared_ptr<FramingStreamManager> manager = framing->getStreamManager()) {
      manager->addStream(stream);
    }
  }
  return stream;
}

long StreamC::liveCount() { return g_live.load(); }

void StreamC::open(const FramingStreamConfig& config) {
  TLOG(trace) << "StreamC::open";
  start(config, true);
}

void StreamC::listen(const FramingStreamConfig& config) { start(config, false); }

// Configures the engine and starts the timer cycle; only an active start also begins the opening
// handshake. The first wait expires at once, and its handler computes the first real deadline.
void StreamC::start(const FramingStreamConfig& config, bool active) {
  std::lock_guard<std::mutex> guard(mutex_);
  tcb_.cfgRequested = config;
  // The three configured times must fit in 16 bits.
  tcb_.synInterval = static_cast<std::uint16_t>(Configuration::streamDefaultTimeoutMsec());
  tcb_.minRetrans = static_cast<std::uint16_t>(Configuration::streamMinRetrans());
  tcb_.maxRetransmissionTime =
      static_cast<std::uint16_t>(Configuration::streamMaxRetransmissionTime());
  if (active) utarvo_stream_open(&tcb_);
  nextTimeout_ = utarvo_stream_now_ms();
  timer_->timer.expires_after(std::chrono::milliseconds(0));
  startWait();
}

// ---- timer cycle

void StreamC::startWait() {
  std::shared_ptr<StreamC> self = shared_from_this();
  timer_->timer.async_wait(
      [self](const boost::system::error_code& error) { self->onTimeout(error); });
}

// Accepts waits from 0 to kLongestWaitMs, both included, and replaces others with a short
// fallback, so a bad deadline neither stalls the stream nor makes the timer spin.
std::int64_t StreamC::clampWait(std::int64_t remaining) {
  if (remaining < 0) {
    TLOG(error) << "negative timeout " << remaining << "ms changing timeout to 100ms";
    return kFallbackWaitMs;
  }
  if (remaining > kLongestWaitMs) {
    TLOG(error) << "timeout too large " << remaining << " setting timeout to 100ms";
    return kFallbackWaitMs;
  }
  return remaining;
}

void StreamC::rearmTimer() {
  // Both times are made signed before subtracting: a deadline 5 ms in the past gives -5 instead of
  // a huge unsigned number.
  const std::int64_t remaining =
      static_cast<std::int64_t>(nextTimeout_) - static_cast<std::int64_t>(utarvo_stream_now_ms());
  // Setting the expiry cancels a pending wait; its handler waits again for the new time.
  timer_->timer.expires_after(std::chrono::milliseconds(clampWait(remaining)));
}

// Only brings the timer forward. If it is due at 1000 and the engine next needs 1200, nothing
// changes: the handler at 1000 computes the later time. If the engine needs 700, the timer is
// moved there.
void StreamC::deadlineStep() {
  std::uint64_t deadline = utarvo_stream_now_ms() + kIdleTickMs;
  utarvo_stream_next_event(&tcb_, deadline);
  if (deadline < nextTimeout_) {
    nextTimeout_ = deadline;
    rearmTimer();
  }
}

// To be called under the mutex after an operation ran the engine, as the engine may have set an
// earlier deadline or raised events that stored callbacks wait for.
void StreamC::afterEngine() {
  deadlineStep();
  processEvents();
}

void StreamC::processEvents() {
  constexpr std::uint8_t kClosing =
      STREAM_EVENT_READ_CLOSED | STREAM_EVENT_WRITE_CLOSED | STREAM_EVENT_CLOSED;
  if ((tcb_.events & kClosing) == 0) {
    // Data and acknowledgements, the events of every segment: the waiting read and write are
    // tried here, under the mutex already held, and only their completions are posted. Event
    // bits the attempts raise wait for the next operation, as they would after a posted one.
    const std::uint8_t events = tcb_.events;
    // Cleared before the attempts, since clearing afterwards would lose the bits they raise.
    tcb_.events = 0;
    if ((events & STREAM_EVENT_DATA_READY) != 0) attemptRead();
    if ((events & STREAM_EVENT_ACKED) != 0) attemptWrite();
    return;
  }
  // Closing: the attempts are posted, so the close completion is queued ahead of them.
  // Clears one event flag; true when it was set.
  const auto take = [this](std::uint8_t event) {
    const bool set = (tcb_.events & event) != 0;
    tcb_.events &= static_cast<std::uint8_t>(~event);
    return set;
  };
  // Several flags may post the same attempt twice; the second finds no stored callback, or tries
  // again, and does no harm.
  if (take(STREAM_EVENT_DATA_READY)) postRead();
  if (take(STREAM_EVENT_ACKED)) postWrite();
  if (take(STREAM_EVENT_READ_CLOSED)) postRead();
  if (take(STREAM_EVENT_WRITE_CLOSED)) postWrite();
  if (take(STREAM_EVENT_CLOSED)) {
    postWrite();
    postRead();
    // The attempts posted above queue their own completions only when they run, which is why this
    // one comes first.
    if (closeDone_) {
      CloseCompletion done = std::move(closeDone_);
      closeDone_ = nullptr;
      boost::asio::post(io_, [done = std::move(done)] { done(makeTarvoErrorCode(0)); });
    }
  }
}

void StreamC::onTimeout(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The engine is ticked on aborted waits too, and its events are processed before cancelled_ is
  // checked, so a cancelled stream still passes on what it raised.
  utarvo_stream_tick(&tcb_, true, false);
  processEvents();
  if (cancelled_) return;  // the timer cycle ends; its reference goes with this handler
  // An aborted wait means that rearmTimer or cancel changed the timer. A re-arm has already set
  // the new expiry, so only an expired wait computes the next one here, replacing nextTimeout_
  // even with a later time.
  if (error != boost::asio::error::operation_aborted) {
    std::uint64_t deadline = utarvo_stream_now_ms() + kIdleTickMs;
    utarvo_stream_next_event(&tcb_, deadline);
    nextTimeout_ = deadline;
    rearmTimer();
  }
  // Under the mutex: the timer object is not safe against a concurrent re-arm.
  startWait();
}

// ---- posted attempts

void StreamC::postRead() {
  // The strong reference keeps the stream alive until the posted attempt has run.
  std::shared_ptr<StreamC> self = shared_from_this();
  boost::asio::post(io_, [self] { self->tryCompleteRead(); });
}

void StreamC::postWrite() {
  std::shared_ptr<StreamC> self = shared_from_this();
  boost::asio::post(io_, [self] { self->tryCompleteWrite(); });
}

void StreamC::tryCompleteRead() {
  std::lock_guard<std::mutex> guard(mutex_);
  attemptRead();
}

void StreamC::tryCompleteWrite() {
  std::lock_guard<std::mutex> guard(mutex_);
  attemptWrite();
}

// Needs the mutex. Tries the stored read once and leaves it stored when there is neither data nor
// an error, so the next event can try again.
void StreamC::attemptRead() {
  if (!readDone_) return;
  int error = 0;
  const std::size_t n = utarvo_stream_read_into(&tcb_, readBuffer_, readLength_, &error);
  if (error == 0 && n == 0) return;  // a later event tries again
  IoCompletion done = std::move(readDone_);
  // A moved-from callback is not certain to be empty, and the test at the top relies on an empty
  // one.
  readDone_ = nullptr;
  // Posted so that the callback runs without the mutex and may start the next read itself.
  boost::asio::post(io_, [done = std::move(done), error, n] { done(makeStreamCError(error), n); });
}

// Needs the mutex. A plain write completes with the first bytes the engine accepts, while a write
// of all bytes stays stored until nothing is left or an error occurs.
void StreamC::attemptWrite() {
  if (!writeDone_) return;
  int error = 0;
  const std::size_t n = utarvo_stream_write(&tcb_, writeData_, writeLength_, &error);
  if (error == 0 && n == 0) return;
  // For 1000 bytes of which the engine takes 600, the pointer moves on by 600, 400 remain and the
  // total is 600. When a later attempt takes the 400, the callback reports 1000.
  if (writeAll_ && error == 0 && n < writeLength_) {
    // Part of an asyncWriteAll queued: the rest waits for the next acknowledgement.
    writeData_ += n;
    writeLength_ -= n;
    writeTotal_ += n;
    return;
  }
  const std::size_t total = writeTotal_ + n;
  writeAll_ = false;
  writeTotal_ = 0;
  IoCompletion done = std::move(writeDone_);
  writeDone_ = nullptr;
  boost::asio::post(
      io_, [done = std::move(done), error, total] { done(makeStreamCError(error), total); });
}

// ---- operations

StreamResult StreamC::write(const std::uint8_t* data, std::size_t length, std::size_t* written) {
  std::lock_guard<std::mutex> guard(mutex_);
  int error = 0;
  const std::size_t n = utarvo_stream_write(&tcb_, data, length, &error);
  StreamResult result = streamFailed;
  switch (error) {
    case 0:
      if (written != nullptr) *written = n;
      result = streamOk;
      break;
    case 1:
    case 3:
      result = streamClosed;
      break;
    case 2:
      break;
    default:
      TLOG(error) << "invalid error code returned";
      break;
  }
  afterEngine();
  return result;
}

StreamResult StreamC::read(std::uint8_t* buffer, std::size_t length, std::size_t* read) {
  std::lock_guard<std::mutex> guard(mutex_);
  int error = 0;
  const std::size_t n = utarvo_stream_read_into(&tcb_, buffer, length, &error);
  StreamResult result = streamFailed;
  switch (error) {
    case 0:
      if (read != nullptr) *read = n;
      // Unlike write, a read of 0 bytes without an error has its own result, telling the caller to
      // try again later.
      result = n > 0 ? streamOk : streamWouldBlock;
      break;
    case 1:
    case 3:
      result = streamClosed;
      break;
    case 2:
    case 4:
    case 5:
      break;
    default:
      TLOG(error) << "invalid error code returned";
      break;
  }
  afterEngine();
  return result;
}

// Tries at once and otherwise stores the request for a later event. The buffer must stay valid
// until the callback runs, and there is room for one stored read only.
void StreamC::asyncReadSome(std::uint8_t* buffer, std::size_t length, IoCompletion done) {
  std::lock_guard<std::mutex> guard(mutex_);
  readBuffer_ = buffer;
  readLength_ = length;
  readDone_ = std::move(done);
  attemptRead();
}

void StreamC::asyncWriteSome(const std::uint8_t* data, std::size_t length, IoCompletion done) {
  startWrite(data, length, std::move(done), false);
}

// One completion for all the bytes (or the first error, with the bytes queued before it): the
// stored write goes on with the rest at every acknowledgement instead of completing each part.
void StreamC::asyncWriteAll(const std::uint8_t* data, std::size_t length, IoCompletion done) {
  startWrite(data, length, std::move(done), true);
}

void StreamC::startWrite(const std::uint8_t* data, std::size_t length, IoCompletion done,
                         bool all) {
  // Completed directly: a stored write of length 0 would accept 0 bytes without an error, which
  // attemptWrite takes as a reason to keep waiting.
  if (length == 0) {
    boost::asio::post(io_, [done = std::move(done)] { done(makeStreamCError(0), 0); });
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Only the pointer is stored, so the caller must keep the data unchanged until the completion.
  writeData_ = data;
  writeLength_ = length;
  writeDone_ = std::move(done);
  writeAll_ = all;
  writeTotal_ = 0;
  attemptWrite();
}

void StreamC::asyncClose(CloseCompletion done) {
  {
    // The callback is stored before close() runs, since close() may raise the closed event at
    // once. The lock ends first because close() locks the same mutex, which is not recursive.
    std::lock_guard<std::mutex> guard(mutex_);
    if (utarvo_stream_is_closed(&tcb_)) {
      boost::asio::post(io_, [done = std::move(done)] { done(makeTarvoErrorCode(0)); });
    } else {
      closeDone_ = std::move(done);
    }
  }
  close();
}

bool StreamC::hasData() {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::uint8_t* data = nullptr;
  int error = 0;
  // Asks for a pointer to readable bytes instead of copying them; an error counts as no data.
  const std::size_t n = utarvo_stream_read(&tcb_, &data, &error);
  return error == 0 && n > 0;
}

bool StreamC::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  utarvo_stream_close(&tcb_);
  afterEngine();
  // False means that the closing is still under way, not that it failed.
  return utarvo_stream_is_closed(&tcb_);
}

bool StreamC::shutdown() { return close(); }

// Aborts without waiting for the peer; the timer cycle goes on until cancel() is called as well.
bool StreamC::forceClose() {
  std::lock_guard<std::mutex> guard(mutex_);
  utarvo_stream_abort(&tcb_);
  afterEngine();
  return true;
}

// A shallow copy: its buffer pointers still refer to the stream's own storage and are of use only
// while that exists unchanged.
tcb StreamC::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  return tcb_;
}

bool StreamC::isOpen() {
  std::lock_guard<std::mutex> guard(mutex_);
  return utarvo_stream_is_open(&tcb_);
}

bool StreamC::isClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return utarvo_stream_is_closed(&tcb_);
}

bool StreamC::isWritable() {
  std::lock_guard<std::mutex> guard(mutex_);
  return utarvo_stream_can_write(&tcb_);
}

// Ends the timer cycle and with it the reference that keeps the stream alive. The flag is set
// before the wait is cancelled, so the aborted handler sees it and does not wait again.
void StreamC::cancel() {
  std::lock_guard<std::mutex> guard(mutex_);
  cancelled_ = true;
  boost::system::error_code error;
  timer_->timer.cancel(error);
  if (error) TLOG(error) << "cancel: " << error.message();
  afterEngine();
}

// ---- packets

void StreamC::deliver(std::shared_ptr<Packet> packet) {
  // At once on the caller's thread when no packet posted before is still waiting and nothing
  // else holds the stream; else behind the posted ones. A posted packet counts as waiting until
  // it has been handled, so the packets of one caller never overtake each other.
  if (postedPackets_.load(std::memory_order_acquire) == 0) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      handlePacket(packet, lock);
      return;
    }
  }
  postedPackets_.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<StreamC> self = shared_from_this();
  boost::asio::post(io_, [self, packet = std::move(packet)] {
    self->handlePacket(packet);
    self->postedPackets_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

// The posted route: the lock is passed unlocked and is taken only after the payloads have been
// picked out.
void StreamC::handlePacket(const std::shared_ptr<Packet>& packet) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  handlePacket(packet, lock);
}

// Takes a lock that is either held already or still to be taken. A packet without window bytes is
// ignored; one without decrypted data is still handled, as a segment of length 0 such as a bare
// acknowledgement.
void StreamC::handlePacket(const std::shared_ptr<Packet>& packet,
                           std::unique_lock<std::mutex>& lock) {
  if (!packet) return;
  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> window = packet->findPayload(PayloadType::WINDOW, 0, enclosing);
  const std::uint8_t* windowBytes = nullptr;
  std::size_t windowSize = 0;
  if (!window || !window->window(windowBytes, windowSize)) return;
  std::shared_ptr<Payload> sackPayload = packet->findPayload(PayloadType::SACK, 0, enclosing);
  std::shared_ptr<Payload> cryptoPayload = packet->findPayload(PayloadType::CRYPTO, 0, enclosing);
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  if (auto* crypto = dynamic_cast<PayloadCrypto*>(cryptoPayload.get())) {
    if (crypto->hasPlain()) {
      // The pointer leads into the payload, which stays alive through the shared pointers of this
      // call.
      data = crypto->plainData();
      length = crypto->plainSize();
    }
  }
  stream_sack_pair pairs[kStreamMaxSackPairs];
  std::size_t pairCount = 0;
  if (auto* sack = dynamic_cast<PayloadSack*>(sackPayload.get())) {
    for (const PayloadSack::Pair& pair : sack->pairs()) {
      if (pairCount == kStreamMaxSackPairs) break;
      pairs[pairCount++] = pair;
    }
  }
  // From here on the control block is used, which needs the mutex on both routes.
  if (!lock.owns_lock()) lock.lock();
  stream_window_header header;
  if (!tarvo_stream_tcb_read_window(windowBytes, windowSize, header)) {
    TLOG(error) << "cannot read window";
    return;
  }
  // A mismatch of the ids is only logged here; the segment still goes to the engine. Segments with
  // SYN are exempt from the comparison.
  if ((header.type & STREAM_TYPE_SYN) == 0 &&
      (header.idCP != tcb_.idCP || header.idSP != tcb_.idSP)) {
    TLOG(trace) << "type: " << int(header.type) << ", illegal stream id (" << header.idCP << ","
                << header.idSP << ", expect (" << tcb_.idCP << "," << tcb_.idSP << ")";
  }
  utarvo_stream_handle_window(&tcb_, header, data, length, pairs, pairCount);
  afterEngine();
}

// ---- engine callbacks (under the mutex)

bool StreamC::sendSegment(std::uint8_t type, std::uint32_t seq, const std::uint8_t* options,
                          std::size_t optionsLength, const std::uint8_t* data, std::size_t length,
                          const stream_sack_list& sack) {
  // With a timeout of 1000 ms this is 2000 ms from now; it is set even when the send then fails.
  tcb_.ackTimer = utarvo_stream_now_ms() + 2u * tcb_.cfg.timeoutMsec;
  stream_window_header h;
  h.type = type;
  h.version = 1;
  h.idCP = tcb_.idCP;
  h.idSP = tcb_.idSP;
  h.seq = seq;
  h.ack = utarvo_stream_ack_number(&tcb_);
  h.window = utarvo_stream_advertised_window(&tcb_);
  std::uint8_t header[128];
  OBuffer out(header, sizeof header);
  // Options are passed on only in their exact full size; otherwise the header is encoded without
  // them.
  const std::uint8_t* rawOptions =
      options != nullptr && optionsLength == kStreamOptionsSize ? options : nullptr;
  if (!tarvo_stream_tcb_encode_header(h, out, rawOptions)) return false;
  std::shared_ptr<Framing> framing = framing_.lock();
  if (!framing) {
    TLOG(trace) << "Framing is gone.";
    return false;
  }
  // The list is the stream's own, emptied after each send, so it keeps its room.
  std::vector<std::shared_ptr<Payload>>& extra = extra_;
  extra.clear();
  extra.push_back(std::make_shared<PayloadWindow>(header, out.used()));
  if (sack.count > 0) {
    std::vector<PayloadSack::Pair> pairs(sack.pairs, sack.pairs + sack.count);
    extra.push_back(std::make_shared<PayloadSack>(pairs));
  }
  // The destructor empties the list on both the failing and the successful return, so the payloads
  // do not outlive the send.
  struct Emptied {
    std::vector<std::shared_ptr<Payload>>& list;
    ~Emptied() { list.clear(); }
  } emptied{extra};
  // The framing only reads the body.
  std::uint8_t none[1];
  std::uint8_t* bytes = data != nullptr && length > 0 ? const_cast<std::uint8_t*>(data) : none;
  Buffer body(bytes, data != nullptr ? length : 0);
  // The position is moved behind the data, as if the bytes had just been written into the buffer.
  body.goTo(bytes + (data != nullptr ? length : 0));
  if (framing->sendWithPayloads(body, tag_, true, extra) != FramingResult::OK) {
    TLOG(trace) << "Could not send packet, probably because of network congestion";
    return false;
  }
  // Recorded only after a successful send, so a refused segment neither counts as sent nor marks
  // its acknowledgement as delivered to the framing.
  tcb_.ackSent = static_cast<std::int32_t>(h.ack);
  tcb_.segmentsSent += 1;
  return true;
}

bool StreamC::allocateBuffers() {
  // The transmit blocks themselves come from the engine's allocator as it queues data.
  tarvo_stream_tcb_free_buffers(&tcb_);
  xmitSlots_.assign(tcb_.cfg.xmitWinSize, x_buffer{});
  recvSlots_.assign(tcb_.cfg.recvWinSize, r_buffer{});
  // One block serves all receive slots: with 4 slots of 1000 bytes it has 4000 bytes, and slot 2
  // starts at offset 2000. It must not be resized while slots point into it.
  recvData_.assign(static_cast<std::size_t>(tcb_.cfg.recvWinSize) * tcb_.cfg.recvPacketSize, 0);
  for (std::size_t i = 0; i < recvSlots_.size(); ++i) {
    recvSlots_[i].data = recvData_.data() + i * tcb_.cfg.recvPacketSize;
  }
  tcb_.xmitBuffers = xmitSlots_.data();
  tcb_.recvBuffers = recvSlots_.data();
  return true;
}

// A framing that is already gone counts as unreliable.
bool StreamC::isReliableTransport() {
  std::shared_ptr<Framing> framing = framing_.lock();
  return framing && framing->isReliable();
}

// ---- registry

StreamSingleton& StreamSingleton::instance() {
  // Never deleted, so a stream released during static destruction can still remove itself.
  static StreamSingleton* registry = new StreamSingleton();  // lives until the process ends
  return *registry;
}

void StreamSingleton::add(const std::shared_ptr<StreamC>& stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  streams_[stream->controlBlock()] = stream;
}

// Null for an unknown block and for a stream whose last reference is gone but which has not
// removed itself yet.
std::shared_ptr<StreamC> StreamSingleton::find(const tcb* block) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = streams_.find(block);
  return found == streams_.end() ? nullptr : found->second.lock();
}

void StreamSingleton::remove(const tcb* block) {
  std::lock_guard<std::mutex> guard(mutex_);
  streams_.erase(block);
}

std::size_t StreamSingleton::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return streams_.size();
}

// ---- glue and installation

namespace {

// The stream whose engine is running: the engine is only run by its stream, under the stream's
// mutex, by a caller that holds the stream.
StreamC* owner(tcb* t) {
  // The callers test for null as well, since the assertion may be disabled in a build.
  auto* stream = static_cast<StreamC*>(t->owner);
  BOOST_ASSERT_MSG(stream != nullptr, "stream control block without its stream");
  return stream;
}

const utarvo_stream_glue_table kStreamCGlue = [] {
  // Starts from the default table, so entries not replaced below keep their default behaviour.
  utarvo_stream_glue_table table = utarvo_stream_default_glue();
  table.send_window = [](void*, tcb* t, std::uint8_t type, std::uint32_t seq,
                         const std::uint8_t* options, std::size_t optionsLength,
                         const std::uint8_t* data, std::size_t length,
                         const stream_sack_list& sack) {
    StreamC* stream = owner(t);
    return stream != nullptr &&
           stream->sendSegment(type, seq, options, optionsLength, data, length, sack);
  };
  table.opened = [](void*, tcb* t) {
    if (StreamC* stream = owner(t)) stream->allocateBuffers();
  };
  table.is_reliable = [](void*, tcb* t) {
    StreamC* stream = owner(t);
    return stream != nullptr && stream->isReliableTransport();
  };
  // Also called while a stream is released, after it left the registry.
  table.notify = [](void*, tcb* t) {
    // Goes through the registry instead of the owner pointer, because a stream being released must
    // not be called; the lookup then gives null.
    if (std::shared_ptr<StreamC> stream = StreamSingleton::instance().find(t)) stream->notify();
  };
  return table;
}();

}  // namespace

const utarvo_stream_glue_table& streamCGlue() { return kStreamCGlue; }

// Sets two process-wide hooks: the engine's glue table and the factory that gives each framing its
// stream manager. The table has static lifetime, so the pointer handed to the engine stays valid.
void installStreamLayer() {
  utarvo_stream_set_glue(&kStreamCGlue);
  setFramingStreamManagerFactory([](Framing& framing) -> std::shared_ptr<FramingStreamManager> {
    return FramingStreamManagerC::create(framing);
  });
}

// Undoes the two steps in reverse order, so no new manager is made by this factory once the glue
// is withdrawn.
void uninstallStreamLayer() {
  setFramingStreamManagerFactory(nullptr);
  utarvo_stream_set_glue(nullptr);
}

}  // namespace tarvo
