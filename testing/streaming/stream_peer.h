// Doubles for streams over a framing.
//
// `CallbackFraming` is a framing whose packets go to a function: its switches (ready,
// reliable, connection kind, refusing sends) are the ones the stream layer asks about.
//
// `StreamPeer` is the far side of streams, as a device plays it: a SYN on an unknown tag opens
// a passive stream (a listening `StreamC` on the peer's own framing), which then behaves as
// echo, sink, greeting (a fixed line first, then echo) or close-first (closes as soon as it is
// open). It needs the stream layer installed (`installStreamLayer`).
//
// `StreamFramingPair` joins a client framing to a `StreamPeer` through an in-memory link that
// drops, duplicates, delays and reorders packets per direction (seeded); what it does not delay
// it delivers one packet at a time in the order sent, as a plain link does. Packets are real
// protected DATA packets: the sending side seals them, the receiving side opens them, so the
// stream packets travel exactly as the packet framing hands them over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/framing/framing.h"
#include "comm/streaming/utarvo_stream.h"

namespace tarvo {
class Packet;
class Payload;
class StreamC;
}  // namespace tarvo

namespace tarvo::testing {

using StreamBytes = std::vector<std::uint8_t>;

class CallbackFraming : public Framing {
 public:
  using Sender =
      std::function<FramingResult(std::uint16_t tag, const std::uint8_t* body, std::size_t length,
                                  const std::vector<std::shared_ptr<Payload>>& extra)>;

  CallbackFraming(const std::string& id, Sender sender);
  ~CallbackFraming() override;

  int getConnectionType() override { return kind.load(); }
  bool isReady() override { return ready.load(); }
  bool usesTags() override { return true; }
  bool isReliable() override { return reliable.load(); }
  int stateFlags() override { return closed_.load() ? kStateClosed : 0; }
  // As the packet framing closes: the stream manager stops accepting and aborts its streams.
  FramingResult framingClose() override;
  FramingResult sendWithPayloads(Buffer& out, std::uint16_t tag, bool anyTag,
                                 const std::vector<std::shared_ptr<Payload>>& extra) override;

  std::atomic<int> kind{4};
  std::atomic<bool> ready{true};
  std::atomic<bool> reliable{false};
  std::atomic<bool> refuseSends{false};
  std::atomic<long> sent{0};

 private:
  Sender sender_;
  std::atomic<bool> closed_{false};
};

// GreetingThenClose: the greeting line, then the peer's close (its FIN follows the bytes).
// The tunnel kinds play the device's tunnel side: the stream's first line (at most
// kTunnelLineLimit bytes up to its line feed) names host and port; the peer connects there
// over TCP (loopback addresses only; anything else is refused: the stream is reset) and relays
// both ways with half-close. TunnelRefuse resets every stream once its line came;
// TunnelGreeting sends the greeting to the client before relaying; TunnelCloseFirst ends its
// sending side at once (the client reads the end of the data) but still relays what the
// client sends.
enum class PeerBehaviour {
  Echo,
  Sink,
  Greeting,
  CloseFirst,
  GreetingThenClose,
  Tunnel,
  TunnelRefuse,
  TunnelGreeting,
  TunnelCloseFirst,
  Source,
  Discard,
};
// Discard: reads and counts what the client sends without keeping it (for transfers too large
// to hold; `received` stays empty, `receivedCount` counts, the finished hook is not called).
// Sink and Discard read on the thread that handled the packet, as a device's receive loop does.
// Source: the stream sends what the process-wide source gives when it opens (the logger's
// bulk reads), then closes when the source says so, else reads and drops what the client sends.
struct PeerSourcePlan {
  StreamBytes bytes;
  bool closeAfter = false;
};
void setPeerStreamSource(std::function<PeerSourcePlan()> source);
constexpr std::size_t kTunnelLineLimit = 1024;

// Called (from a stream thread) with all a stream received once the client ended its data, for
// the echo and sink kinds, in every peer of the process; empty: none. A device double keeps
// what was written to it this way.
void setStreamFinishedHook(std::function<void(const StreamBytes&)> hook);

// The fixed line a greeting peer writes first.
extern const char kPeerGreeting[];

// What the tunnel kinds saw (shared with their streams, which may outlive the peer).
struct TunnelRecord {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> refused{0};
};

class StreamPeer {
 public:
  StreamPeer(const std::string& id, CallbackFraming::Sender send, PeerBehaviour behaviour,
             const FramingStreamConfig& config);
  // Aborts and releases every stream of the peer.
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  // One opened stream packet (any tag of the stream range).
  void handle(const std::shared_ptr<Packet>& packet);

  const std::shared_ptr<CallbackFraming>& framing() const { return framing_; }
  void setBehaviour(PeerBehaviour behaviour);
  // Streams accepted so far, and the bytes the stream of `tag` received.
  std::size_t accepted() const;
  StreamBytes received(std::uint16_t tag) const;
  std::size_t receivedCount(std::uint16_t tag) const;
  // Whether the stream of `tag` saw the end of the client's data / is closed.
  bool finished(std::uint16_t tag) const;
  bool closed(std::uint16_t tag) const;
  // Streams accepted so far that are closed.
  std::size_t closedCount() const;
  // Tunnel kinds: every opening line received (with its line feed), in arrival order, and the
  // lines refused (bad form, a host that is not loopback, TunnelRefuse, a failed connect).
  std::vector<std::string> openingLines() const;
  int refusedTunnels() const { return tunnels_->refused.load(); }
  // Ends every stream (abort, release); later packets are ignored.
  void shutdown();

  struct Session;

 private:
  std::shared_ptr<Session> session(std::uint16_t tag) const;

  std::shared_ptr<CallbackFraming> framing_;
  FramingStreamConfig config_;
  mutable std::mutex mutex_;
  PeerBehaviour behaviour_;
  bool stopped_ = false;
  std::map<std::uint16_t, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<TunnelRecord> tunnels_ = std::make_shared<TunnelRecord>();
};

struct LinkImpairment {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // chance of an extra random delay of 1..reorderMs
  int reorderMs = 0;
  int delayMs = 0;
};

class StreamFramingPair {
 public:
  struct Options {
    PeerBehaviour behaviour = PeerBehaviour::Echo;
    FramingStreamConfig peerConfig;
    LinkImpairment toPeer;
    LinkImpairment toClient;
    unsigned seed = 1;
  };

  explicit StreamFramingPair(const Options& options);
  ~StreamFramingPair();
  StreamFramingPair(const StreamFramingPair&) = delete;
  StreamFramingPair& operator=(const StreamFramingPair&) = delete;

  const std::shared_ptr<CallbackFraming>& client() const;
  StreamPeer& peer();
  // Packets each way that were put on the link (before loss).
  long packetsToPeer() const;
  long packetsToClient() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A configuration both ends accept (window and packet sizes as given).
FramingStreamConfig streamTestConfig(std::uint16_t packetSize = 1400, std::uint16_t window = 64,
                                     std::uint16_t timeoutMsec = 200);

}  // namespace tarvo::testing
