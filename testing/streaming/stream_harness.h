// A lossy in-memory channel between two stream window engines, on a clock the caller drives.
//
// The harness installs its own glue table for its lifetime (one harness at a time per
// process): the engine reads the harness's millisecond clock, its segments are encoded into
// wire bytes (window header, selective acknowledgement pairs, data) and either captured or put
// on the channel, which drops, duplicates, delays and reorders them per direction from one
// seeded random source, so a run is the same for the same seed. Endpoint 0 opens actively;
// endpoint 1 waits in wIDLE for a SYN, as a device does. With `connected` false there is no
// channel: the test plays the peer itself with fixed segment bytes (`feed`) and reads what
// the engine sent (`sent`).
//
// Each endpoint has a small application: it writes `outgoing` as fast as the engine takes it,
// closes once everything was accepted (when asked), reads everything readable into `received`
// and notes the end of the peer's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "comm/streaming/utarvo_stream.h"
#include "comm/streaming/utarvo_stream_glue.h"

namespace tarvo::testing {

// One segment as the owner puts it on the wire.
struct StreamSegment {
  std::vector<std::uint8_t> window;  // the window header bytes
  stream_sack_list sack;
  std::vector<std::uint8_t> data;
  std::uint64_t sentAt = 0;

  // The parsed header (the segment was written by us, so it always parses).
  stream_window_header header() const;
};

// One direction of the channel.
struct StreamLink {
  double drop = 0;       // probability that a segment is lost
  double duplicate = 0;  // probability that it arrives twice
  double reorder = 0;    // probability that it is held back by up to `reorderMs` more
  std::uint32_t delayMs = 5;
  std::uint32_t reorderMs = 30;
};

// The parameters a client builds from the default configuration.
FramingStreamConfig defaultStreamConfig();

class StreamHarness;

class StreamEndpoint {
 public:
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;
  ~StreamEndpoint();

  tcb t;

  // The application.
  std::vector<std::uint8_t> outgoing;
  std::size_t written = 0;
  bool closeAfterWrite = false;
  bool closeRequested = false;
  bool autoRead = true;
  std::vector<std::uint8_t> received;
  bool eof = false;
  std::uint8_t seenEvents = 0;  // every event bit the engine reported

  // Segments sent, when the harness captures them.
  std::vector<StreamSegment> sent;
  // Send results: refused sends fail as a full transport would.
  bool refuseSends = false;
  bool reliable = false;

  bool done() const { return written == outgoing.size(); }

 private:
  friend class StreamHarness;
  StreamEndpoint(StreamHarness& harness, const FramingStreamConfig& config, std::uint16_t tag);
  void allocate();

  StreamHarness& harness_;
  std::vector<x_buffer> xmit_;
  std::vector<r_buffer> recv_;
  std::vector<std::uint8_t> recvStorage_;
  std::uint64_t lastTick_ = 0;
};

class StreamHarness {
 public:
  struct Options {
    std::uint64_t seed = 1;
    StreamLink aToB;
    StreamLink bToA;
    FramingStreamConfig configA = defaultStreamConfig();
    FramingStreamConfig configB = defaultStreamConfig();
    bool connected = true;
    bool capture = false;  // keep every sent segment in the endpoint's `sent`
    int logMask = 0x0F;    // engine levels kept in `logLines` (fatal..info)
    std::uint16_t maxRetransmissionTime = 16000;
  };

  explicit StreamHarness(const Options& options);
  StreamHarness() : StreamHarness(Options()) {}
  ~StreamHarness();
  StreamHarness(const StreamHarness&) = delete;
  StreamHarness& operator=(const StreamHarness&) = delete;

  StreamEndpoint& a() { return *endpoints_[0]; }
  StreamEndpoint& b() { return *endpoints_[1]; }
  StreamEndpoint& endpoint(int i) { return *endpoints_[i]; }
  std::uint64_t now() const { return now_; }
  StreamLink& link(int from) { return from == 0 ? options_.aToB : options_.bToA; }

  // Starts the active open of endpoint 0 (its first tick sends the SYN).
  void open();
  // Runs events until `done` holds or `maxMs` of simulated time have passed; whether it holds.
  bool runUntil(const std::function<bool()>& done, std::uint64_t maxMs);
  // Runs every event of the next `ms` milliseconds, then sets the clock to their end.
  void runFor(std::uint64_t ms);
  // Moves the clock without running anything.
  void setClock(std::uint64_t now) { now_ = now; }
  // Ticks endpoint i now as its timer would.
  void tick(int i, bool timerFired = true, bool force = false);
  // Hands endpoint i one segment as the owner does: parse the header (false when refused), then
  // the engine, then the application.
  bool feed(int i, const std::vector<std::uint8_t>& window,
            const std::vector<std::uint8_t>& data = {},
            const std::vector<stream_sack_pair>& pairs = {});
  bool feed(int i, const stream_window_header& h, const std::vector<std::uint8_t>& data = {},
            const std::vector<stream_sack_pair>& pairs = {});
  // Runs endpoint i's application once.
  void pump(int i);

  // The earliest time endpoint i wants a tick.
  std::uint64_t deadline(int i) const;
  std::size_t inFlight() const { return queue_.size(); }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t dataSegmentsDelivered() const { return dataDelivered_; }

  // Log lines (engine level, text) at the levels of `logMask`.
  std::vector<std::pair<int, std::string>> logLines;
  int countLog(const std::string& text) const;
  void setLogMask(int mask) { options_.logMask = mask; }
  // Allocations through the glue that still succeed; below 0 without limit.
  long allocationsLeft = -1;

  // Glue entry points (public for the table's plain functions).
  bool send(tcb* t, std::uint8_t type, std::uint32_t seq, const std::uint8_t* options,
            std::size_t optionsLength, const std::uint8_t* data, std::size_t length,
            const stream_sack_list& sack);
  void opened(tcb* t);
  bool reliable(tcb* t);
  bool logEnabled(int level) const { return (options_.logMask & level) != 0; }
  void log(int level, const char* text) { logLines.emplace_back(level, text); }

 private:
  struct Flight {
    std::uint64_t at;
    std::uint64_t order;
    int to;
    std::size_t segment;
    bool operator>(const Flight& other) const {
      return at != other.at ? at > other.at : order > other.order;
    }
  };

  int indexOf(const tcb* t) const;
  bool chance(double p);
  std::size_t takeSlot();
  void deliver(const Flight& f);
  bool step(std::uint64_t limit);

  Options options_;
  std::uint64_t now_ = 1000000;
  std::unique_ptr<StreamEndpoint> endpoints_[2];
  std::mt19937_64 random_;
  std::priority_queue<Flight, std::vector<Flight>, std::greater<Flight>> queue_;
  std::deque<StreamSegment> pool_;  // stable while the engine sends during a delivery
  std::vector<std::size_t> freeSlots_;
  std::uint64_t order_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t dataDelivered_ = 0;
  std::vector<std::uint8_t> readBuffer_;
  utarvo_stream_glue_table table_;
  const utarvo_stream_glue_table* previous_ = nullptr;
};

}  // namespace tarvo::testing
