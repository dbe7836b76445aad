/*
 * Routes stream packets by tag and opens new streams under free tags. openStream reserves a tag in
 * the table, then creates the stream, which registers itself through addStream; deliverPacket
 * looks the tag up and passes the packet on, or answers with a reset when there is no entry. The
 * table holds weak references, so it keeps no stream alive, and a stream's release removes its
 * entry through removeStream. Because that release takes tableMutex_, the last reference to a
 * stream must not be dropped while the mutex is held.
 */
#include "comm/streaming/framingstreammanagerc.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadstream.h"
#include "comm/streaming/streamc.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

// ---- manager

std::shared_ptr<FramingStreamManagerC> FramingStreamManagerC::create(Framing&) {
  return std::shared_ptr<FramingStreamManagerC>(new FramingStreamManagerC());
}

// Only deliverPacket looks at this flag; streams already open are neither closed nor removed here.
void FramingStreamManagerC::stop() { stopped_.store(true); }

void FramingStreamManagerC::addStream(const std::shared_ptr<StreamingInterface>& stream) {
  if (!stream) return;
  const std::uint16_t tag = stream->getTag();
  std::lock_guard<std::mutex> guard(tableMutex_);
  streams_[tag] = stream;
}

void FramingStreamManagerC::removeStream(std::uint16_t tag) {
  std::lock_guard<std::mutex> guard(tableMutex_);
  streams_.erase(tag);
}

void FramingStreamManagerC::setAcceptor(std::shared_ptr<void> first, std::shared_ptr<void> second) {
  std::lock_guard<std::mutex> guard(acceptorMutex_);
  acceptorFirst_ = std::move(first);
  acceptorSecond_ = std::move(second);
  accepting_ = true;
}

void FramingStreamManagerC::clearAcceptor() {
  std::lock_guard<std::mutex> guard(acceptorMutex_);
  accepting_ = false;
}

bool FramingStreamManagerC::accepting() {
  std::lock_guard<std::mutex> guard(acceptorMutex_);
  return accepting_;
}

void FramingStreamManagerC::abortAll() {
  std::lock_guard<std::mutex> guard(tableMutex_);
  for (const auto& entry : streams_) {
    std::weak_ptr<StreamingInterface> weak = entry.second;
    // Posted, not called here: the loop holds tableMutex_, and a stream released after its abort
    // needs that mutex to remove its entry. The weak reference lets a stream go before the handler
    // runs, and a mere reservation locks to null and is skipped.
    boost::asio::post(TarvoIoService::getIoService(), [weak] {
      if (std::shared_ptr<StreamingInterface> stream = weak.lock()) stream->forceClose();
    });
  }
}

// No incoming stream is handed out here: a packet for an unknown tag draws a reset whatever
// accepting_ says.
std::shared_ptr<StreamingInterface> FramingStreamManagerC::acceptStream() { return nullptr; }

std::size_t FramingStreamManagerC::streamCount() {
  std::lock_guard<std::mutex> guard(tableMutex_);
  return streams_.size();
}

// Also true for a tag that is only reserved or whose stream is already being released.
bool FramingStreamManagerC::hasEntry(std::uint16_t tag) {
  std::lock_guard<std::mutex> guard(tableMutex_);
  return streams_.count(tag) != 0;
}

// Searches upward from the last tag given out and wraps from 8191 to 4096, so the first tag of a
// new manager is 4097. The loop makes at most 4096 tries, one for each tag in the range. A tag
// just freed is not reused until the search comes round to it.
bool FramingStreamManagerC::allocateTag(std::uint16_t& tag) {
  std::uint16_t candidate = nextTag_;
  for (int tries = 0; tries <= kLastTag - kFirstTag; ++tries) {
    candidate = candidate >= kLastTag ? kFirstTag : static_cast<std::uint16_t>(candidate + 1);
    if (streams_.find(candidate) == streams_.end()) {
      nextTag_ = candidate;
      tag = candidate;
      return true;
    }
  }
  // Every tag is in use: two streams under one tag would receive each other's packets.
  return false;
}

std::shared_ptr<StreamingInterface> FramingStreamManagerC::openStream(
    const std::shared_ptr<Framing>& framing, const FramingStreamConfig& config) {
  if (!framing) return nullptr;
  std::uint16_t tag = 0;
  {
    // The lock ends before the stream is created, since the creation calls addStream, which takes
    // the same mutex.
    std::lock_guard<std::mutex> guard(tableMutex_);
    if (!allocateTag(tag)) {
      TLOG(warn) << "No free stream tag on " << framing->id();
      return nullptr;
    }
    // Reserved until the stream registers itself.
    streams_[tag] = std::weak_ptr<StreamingInterface>();
  }
  std::shared_ptr<StreamC> stream = StreamC::create(framing, tag);
  stream->open(config);
  TLOG(trace) << "Stream opened";
  return stream;
}

// Blocks the calling thread and polls every 5 ms until the stream is open, is closed or the time
// is up. The stream's timer runs on its own context, so that context needs another thread to make
// progress meanwhile. With a timeout of 0 the state is still checked once.
std::shared_ptr<StreamingInterface> FramingStreamManagerC::openStreamAndWait(
    const std::shared_ptr<Framing>& framing, const FramingStreamConfig& config,
    std::int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::shared_ptr<StreamingInterface> stream = openStream(framing, config);
  while (stream && !stream->isOpen()) {
    if (stream->isClosed() || std::chrono::steady_clock::now() >= deadline) {
      if (!stream->isClosed()) {
        TLOG(warn) << "Can't open stream within " << timeoutMs << " ms";
      }
      // Released: otherwise its timer keeps it alive and its handshake retries for ever.
      stream->forceClose();
      stream->cancel();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return stream;
}

namespace {

// Answers a segment for a tag without a stream with a reset; nothing for a reset, a packet
// without a window or a header that does not parse.
void answerWithReset(Framing& framing, const Packet& packet) {
  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> window = packet.findPayload(PayloadType::WINDOW, 0, enclosing);
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (!window || !window->window(bytes, size)) return;
  stream_window_header received;
  if (!tarvo_stream_tcb_read_window(bytes, size, received)) return;
  // Answering a reset with a reset could make the two sides reply to each other endlessly.
  if ((received.type & STREAM_TYPE_RST) != 0) return;
  const stream_window_header reply = tarvo_stream_tcb_make_reset_reply(received);
  std::uint8_t header[kStreamSynHeaderSize];
  OBuffer out(header, sizeof header);
  if (!tarvo_stream_tcb_encode_header(reply, out)) return;
  std::vector<std::shared_ptr<Payload>> extra{std::make_shared<PayloadWindow>(header, out.used())};
  // The segment has no data: the body buffer has size 0 and only needs a valid address.
  std::uint8_t none[1];
  OBuffer body(none, 0);
  framing.sendWithPayloads(body, packet.tag(), true, extra);
}

}  // namespace

void FramingStreamManagerC::deliverPacket(std::shared_ptr<Framing> framing,
                                          std::shared_ptr<Packet> packet) {
  if (!framing || !packet || stopped_.load()) return;
  const std::uint16_t tag = packet->tag();
  std::shared_ptr<StreamingInterface> stream;
  {
    std::lock_guard<std::mutex> guard(tableMutex_);
    auto found = streams_.find(tag);
    if (found == streams_.end()) {
      answerWithReset(*framing, *packet);
      return;
    }
    TLOG(trace) << "Found stream with tag " << tag;
    // The strong reference is taken under the lock and keeps the stream alive during the delivery
    // that follows outside it.
    stream = found->second.lock();
  }
  // A tag reserved for a stream not registered yet, or one being released: dropped.
  if (auto* client = dynamic_cast<StreamC*>(stream.get())) client->deliver(std::move(packet));
  // The last holder may go here, outside the table lock (its release takes it).
  stream.reset();
}

}  // namespace tarvo
