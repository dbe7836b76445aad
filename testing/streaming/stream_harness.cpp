/*
 * Runs two stream engines against each other in simulated time, with no threads or sockets. Each
 * step takes the earliest of the next delivery and the endpoints' timers, moves the clock there
 * and handles that one event. What an engine sends comes back through the glue table into `send`,
 * which copies the segment into a pool slot and queues a flight for the other endpoint. After each
 * tick or delivered segment `pump` runs the endpoint's small application, which may make the
 * engine send again.
 */
#include "streaming/stream_harness.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/buffer.h"

namespace tarvo::testing {
namespace {

// Larger than any real time, so a source without an event never wins the minimum in `step`.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kOwnerTimer = 5000;  // the owner's own wake-up when nothing is pending

StreamHarness* self(void* context) { return static_cast<StreamHarness*>(context); }

}  // namespace

stream_window_header StreamSegment::header() const {
  stream_window_header h;
  tarvo_stream_tcb_read_window(window.data(), window.size(), h);
  return h;
}

FramingStreamConfig defaultStreamConfig() {
  FramingStreamConfig c;
  c.recvPacketSize = 1400;
  c.recvWinSize = 1000;
  c.xmitPacketSize = 1400;
  c.xmitWinSize = 1000;
  c.maxRetrans = 12;
  c.timeoutMsec = 1000;
  c.enableWSRF = 1;
  c.enableSACK = 1;
  return c;
}

// --- Endpoint ---

StreamEndpoint::StreamEndpoint(StreamHarness& harness, const FramingStreamConfig& config,
                               std::uint16_t tag)
    : harness_(harness) {
  utarvo_stream_init(&t);
  // What the owner sets after creating the block.
  t.tag = tag;
  // Only the request: `allocate` later sizes the buffers from `t.cfg`, the values in force when
  // the engine reports the stream open.
  t.cfgRequested = config;
  t.synInterval = config.timeoutMsec;
  t.minRetrans = 6;
}

StreamEndpoint::~StreamEndpoint() {
  // Must run while `xmit_` and `recv_` still exist, because the block's buffer pointers lead into
  // those vectors.
  tarvo_stream_tcb_free_buffers(&t);
  t.xmitBuffers = nullptr;
  t.recvBuffers = nullptr;
}

// Called from the glue's `opened` entry. A second call returns at once, since assigning the
// vectors again would wipe buffers in use.
void StreamEndpoint::allocate() {
  if (t.xmitBuffers != nullptr) return;
  xmit_.assign(t.cfg.xmitWinSize, x_buffer{});
  recv_.assign(t.cfg.recvWinSize, r_buffer{});
  // One block serves all receive slots: with a window of 1000 and packets of 1400 it has 1,400,000
  // bytes, and slot 3 begins at byte 4200. The cast makes the product be computed in size_t.
  recvStorage_.assign(static_cast<std::size_t>(t.cfg.recvWinSize) * t.cfg.recvPacketSize, 0);
  for (std::size_t i = 0; i < recv_.size(); ++i) {
    recv_[i].data = recvStorage_.data() + i * t.cfg.recvPacketSize;
  }
  t.xmitBuffers = xmit_.data();
  t.recvBuffers = recv_.data();
}

// --- Harness ---

StreamHarness::StreamHarness(const Options& options)
    : options_(options), random_(options.seed), readBuffer_(64 * 1024) {
  // Starts from the default table, so entries not replaced below keep their default behaviour.
  table_ = utarvo_stream_default_glue();
  table_.context = this;
  table_.now_ms = [](void* c) { return self(c)->now(); };
  table_.log_enabled = [](void* c, int level) { return self(c)->logEnabled(level); };
  table_.log = [](void* c, int level, const char*, int, const char* text) {
    self(c)->log(level, text);
  };
  table_.malloc = [](void* c, std::size_t size) -> void* {
    // A value of 2 lets two allocations succeed and fails those after them. A negative value is
    // never counted down and so sets no limit.
    long& left = self(c)->allocationsLeft;
    if (left == 0) return nullptr;
    if (left > 0) --left;
    return std::malloc(size);
  };
  table_.free = [](void*, void* p) { std::free(p); };
  table_.send_window = [](void* c, tcb* t, std::uint8_t type, std::uint32_t seq,
                          const std::uint8_t* opts, std::size_t optsLength,
                          const std::uint8_t* data, std::size_t length,
                          const stream_sack_list& sack) {
    return self(c)->send(t, type, seq, opts, optsLength, data, length, sack);
  };
  table_.opened = [](void* c, tcb* t) { self(c)->opened(t); };
  table_.is_reliable = [](void* c, tcb* t) { return self(c)->reliable(t); };
  // No wake-up is needed, because `pump` looks at the endpoint after each event anyway.
  table_.notify = [](void*, tcb*) {};
  // Installed before the endpoints are made, as their constructors already call the engine.
  previous_ = utarvo_stream_set_glue(&table_);
  endpoints_[0].reset(new StreamEndpoint(*this, options_.configA, 4097));
  endpoints_[1].reset(new StreamEndpoint(*this, options_.configB, 4097));
  for (auto& e : endpoints_) e->t.maxRetransmissionTime = options_.maxRetransmissionTime;
}

StreamHarness::~StreamHarness() {
  // The endpoints go first, so that the engine calls in their destructors still find this
  // harness's table and not the previous one.
  endpoints_[0].reset();
  endpoints_[1].reset();
  utarvo_stream_set_glue(previous_);
}

int StreamHarness::indexOf(const tcb* t) const { return t == &endpoints_[0]->t ? 0 : 1; }

bool StreamHarness::chance(double p) {
  // The certain cases draw no random number, so a link without impairments leaves the random
  // sequence untouched.
  if (p <= 0) return false;
  if (p >= 1) return true;
  return std::uniform_real_distribution<double>(0, 1)(random_) < p;
}

std::size_t StreamHarness::takeSlot() {
  if (!freeSlots_.empty()) {
    const std::size_t i = freeSlots_.back();
    freeSlots_.pop_back();
    return i;
  }
  pool_.emplace_back();
  return pool_.size() - 1;
}

void StreamHarness::open() { utarvo_stream_open(&a().t); }

bool StreamHarness::send(tcb* t, std::uint8_t type, std::uint32_t seq, const std::uint8_t* opts,
                         std::size_t optsLength, const std::uint8_t* data, std::size_t length,
                         const stream_sack_list& sack) {
  const int from = indexOf(t);
  StreamEndpoint& e = *endpoints_[from];
  // As the owner does before every segment.
  t->ackTimer = now_ + 2u * t->cfg.timeoutMsec;
  // A refusal leaves `ackSent` and `segmentsSent` as they were and captures nothing; only the
  // acknowledgement timer has moved.
  if (e.refuseSends) return false;
  stream_window_header h;
  h.type = type;
  h.version = 1;
  h.idCP = t->idCP;
  h.idSP = t->idSP;
  h.seq = seq;
  h.ack = utarvo_stream_ack_number(t);
  h.window = utarvo_stream_advertised_window(t);
  std::uint8_t header[kStreamSynHeaderSize];
  OBuffer out(header, sizeof header);
  const std::uint8_t* rawOptions =
      opts != nullptr && optsLength == kStreamOptionsSize ? opts : nullptr;
  if (!tarvo_stream_tcb_encode_header(h, out, rawOptions)) return false;
  const std::size_t headerLength = out.used();

  // Everything is copied, since the engine's pointers are good only for this call and each
  // duplicate needs a slot of its own.
  auto fill = [&](StreamSegment& s) {
    s.window.assign(header, header + headerLength);
    s.sack = sack;
    s.data.assign(data, data + (data != nullptr ? length : 0));
    s.sentAt = now_;
  };
  if (options_.capture) {
    e.sent.emplace_back();
    fill(e.sent.back());
  }
  if (options_.connected) {
    const StreamLink& l = link(from);
    // A lost segment is still captured and still reported as sent: the engine has to discover the
    // loss by itself.
    if (!chance(l.drop)) {
      const int copies = chance(l.duplicate) ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        const std::size_t slot = takeSlot();
        fill(pool_[slot]);
        std::uint64_t at = now_ + l.delayMs;
        if (chance(l.reorder) && l.reorderMs > 0) {
          // Adds 1 to `reorderMs` milliseconds. With the default delay of 5 and 30 for reordering,
          // a held segment arrives after 6 to 35 ms and can be overtaken by later ones.
          at += 1 + random_() % l.reorderMs;
        }
        // The running number breaks ties, so segments due in the same millisecond arrive in the
        // order they were sent.
        queue_.push(Flight{at, order_++, 1 - from, slot});
      }
    }
  }
  // As the owner does after a successful send.
  t->ackSent = static_cast<std::int32_t>(h.ack);
  t->segmentsSent += 1;
  return true;
}

void StreamHarness::opened(tcb* t) { endpoints_[indexOf(t)]->allocate(); }

bool StreamHarness::reliable(tcb* t) { return endpoints_[indexOf(t)]->reliable; }

int StreamHarness::countLog(const std::string& text) const {
  return static_cast<int>(std::count_if(logLines.begin(), logLines.end(), [&](const auto& line) {
    return line.second.find(text) != std::string::npos;
  }));
}

void StreamHarness::pump(int i) {
  StreamEndpoint& e = *endpoints_[i];
  tcb* t = &e.t;
  // Writing comes before the close check, so the pass that hands over the last byte can also
  // close. `closeRequested` prevents both further writes and a second close.
  if (utarvo_stream_can_write(t) && !e.closeRequested && e.written < e.outgoing.size()) {
    int error = 0;
    e.written += utarvo_stream_write(t, e.outgoing.data() + e.written,
                                     e.outgoing.size() - e.written, &error);
  }
  if (e.closeAfterWrite && !e.closeRequested && e.done() && utarvo_stream_can_write(t)) {
    e.closeRequested = true;
    utarvo_stream_close(t);
  }
  if (e.autoRead) {
    // The bound of 65536 reads keeps a read that never runs dry from hanging the test.
    for (int guard = 0; guard < 1 << 16; ++guard) {
      int error = 0;
      const std::size_t n =
          utarvo_stream_read_into(t, readBuffer_.data(), readBuffer_.size(), &error);
      if (error == STREAM_ERROR_READ_WRITE) e.eof = true;
      if (n == 0) break;
      e.received.insert(e.received.end(), readBuffer_.data(), readBuffer_.data() + n);
    }
  }
  // Collected before clearing, so a test can ask later about an event that lasted a single pass.
  e.seenEvents |= t->events;
  t->events = 0;
}

std::uint64_t StreamHarness::deadline(int i) const {
  const StreamEndpoint& e = *endpoints_[i];
  std::uint64_t d = now_ + kOwnerTimer;
  utarvo_stream_next_event(&e.t, d);
  // At least one millisecond after the last tick: an engine that keeps asking for "now" would
  // otherwise be ticked forever without the clock moving.
  return std::max(d, e.lastTick_ + 1);
}

void StreamHarness::tick(int i, bool timerFired, bool force) {
  endpoints_[i]->lastTick_ = now_;
  utarvo_stream_tick(&endpoints_[i]->t, timerFired, force);
  pump(i);
}

bool StreamHarness::feed(int i, const std::vector<std::uint8_t>& window,
                         const std::vector<std::uint8_t>& data,
                         const std::vector<stream_sack_pair>& pairs) {
  stream_window_header h;
  if (!tarvo_stream_tcb_read_window(window.data(), window.size(), h)) return false;
  utarvo_stream_handle_window(&endpoints_[i]->t, h, data.empty() ? nullptr : data.data(),
                              data.size(), pairs.empty() ? nullptr : pairs.data(), pairs.size());
  pump(i);
  return true;
}

bool StreamHarness::feed(int i, const stream_window_header& h,
                         const std::vector<std::uint8_t>& data,
                         const std::vector<stream_sack_pair>& pairs) {
  std::uint8_t bytes[kStreamSynHeaderSize];
  OBuffer out(bytes, sizeof bytes);
  if (!tarvo_stream_tcb_encode_header(h, out)) return false;
  // Goes through the encoded bytes, so a header built by a test takes the same parsing path as one
  // from the wire.
  return feed(i, std::vector<std::uint8_t>(bytes, bytes + out.used()), data, pairs);
}

void StreamHarness::deliver(const Flight& f) {
  StreamSegment& s = pool_[f.segment];
  stream_window_header h;
  if (tarvo_stream_tcb_read_window(s.window.data(), s.window.size(), h)) {
    utarvo_stream_handle_window(&endpoints_[f.to]->t, h, s.data.empty() ? nullptr : s.data.data(),
                                s.data.size(), s.sack.pairs, s.sack.count);
    ++delivered_;
    if (!s.data.empty()) ++dataDelivered_;
  }
  // The slot is released only after the engine is done with it. Replies sent during the delivery
  // take slots too, and could otherwise overwrite the segment being read.
  freeSlots_.push_back(f.segment);
  pump(f.to);
}

bool StreamHarness::step(std::uint64_t limit) {
  const std::uint64_t atDelivery = queue_.empty() ? kNever : queue_.top().at;
  const std::uint64_t atA = deadline(0);
  const std::uint64_t atB = options_.connected ? deadline(1) : kNever;
  const std::uint64_t next = std::min({atDelivery, atA, atB});
  if (next > limit) return false;
  // A test may have set the clock beyond the next event; such an event runs late, and time does
  // not go back.
  now_ = std::max(now_, next);
  // A delivery wins over a timer due at the same moment, and endpoint 0 wins over endpoint 1.
  // Without a channel endpoint 1 is never ticked from here.
  if (atDelivery <= now_) {
    // Copied before the pop, as delivering may push new flights onto the queue.
    const Flight f = queue_.top();
    queue_.pop();
    deliver(f);
    return true;
  }
  tick(atA <= atB ? 0 : 1);
  return true;
}

bool StreamHarness::runUntil(const std::function<bool()>& done, std::uint64_t maxMs) {
  const std::uint64_t limit = now_ + maxMs;
  while (!done()) {
    if (!step(limit)) {
      now_ = limit;
      // Asked once more because the condition may depend on the clock, which has just moved to the
      // limit.
      return done();
    }
  }
  return true;
}

void StreamHarness::runFor(std::uint64_t ms) {
  const std::uint64_t limit = now_ + ms;
  while (step(limit)) {
  }
  now_ = limit;
}

}  // namespace tarvo::testing
