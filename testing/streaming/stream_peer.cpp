/*
 * Plays the device end of framed streams, and links such a peer to a client framing inside one
 * process. StreamPeer sorts packets by tag, opens a session for a new SYN and starts the session's
 * behaviour once its stream is open: echo, greet, send, swallow data or relay to a local TCP
 * service. StreamFramingPair encrypts what either side sends, applies loss, duplication and delay,
 * then decrypts it and hands it to the other side. Work continues in completion handlers on I/O
 * threads, so each session keeps itself alive through them and guards its results with a mutex,
 * while a tunnel's socket belongs to a strand.
 */
#include "streaming/stream_peer.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

#include "base/nsi.h"
#include "comm/framing/framingstreammanager.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/streaming/streamc.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

namespace tarvo::testing {

const char kPeerGreeting[] = "hello from the device\n";

// ---- the source of Source streams

namespace {
// The mutex and the function are local statics, built on first use, so they are ready even when
// called during the initialisation of other statics.
std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
std::function<PeerSourcePlan()>& sourceFunction() {
  static std::function<PeerSourcePlan()> f;
  return f;
}
PeerSourcePlan takeSource() {
  std::function<PeerSourcePlan()> f;
  {
    std::lock_guard<std::mutex> guard(sourceMutex());
    // Copied under the lock and called without it, so the source may take its time or install
    // another source. With none installed the plan is a default one.
    f = sourceFunction();
  }
  return f ? f() : PeerSourcePlan{};
}
}  // namespace

void setPeerStreamSource(std::function<PeerSourcePlan()> source) {
  std::lock_guard<std::mutex> guard(sourceMutex());
  sourceFunction() = std::move(source);
}

// ---- CallbackFraming

CallbackFraming::CallbackFraming(const std::string& id, Sender sender)
    : Framing("CallbackFraming", id), sender_(std::move(sender)) {}

CallbackFraming::~CallbackFraming() = default;

FramingResult CallbackFraming::framingClose() {
  // Only the first caller tears the streams down; later or concurrent calls return OK at once.
  if (closed_.exchange(true)) return FramingResult::OK;
  if (std::shared_ptr<FramingStreamManager> manager = getStreamManager()) {
    // The acceptor goes before the streams are aborted, so that it is out of the way while they
    // end.
    manager->clearAcceptor();
    manager->abortAll();
  }
  return FramingResult::OK;
}

FramingResult CallbackFraming::sendWithPayloads(
    Buffer& out, std::uint16_t tag, bool, const std::vector<std::shared_ptr<Payload>>& extra) {
  // Closed takes precedence over refusing. `sent` counts attempts that pass both checks, whatever
  // the sender then answers, and also when there is no sender.
  if (closed_.load()) return FramingResult::CLOSED;
  if (refuseSends.load()) return FramingResult::SEND_FAIL;
  ++sent;
  return sender_ ? sender_(tag, out.begin(), out.used(), extra) : FramingResult::SEND_FAIL;
}

// ---- StreamPeer

namespace {

// Decides whether `start` expects an opening line. A tunnel kind missing here would fall to the
// default of the switch in `start` and behave as an echo.
bool isTunnelKind(PeerBehaviour behaviour) {
  return behaviour == PeerBehaviour::Tunnel || behaviour == PeerBehaviour::TunnelRefuse ||
         behaviour == PeerBehaviour::TunnelGreeting || behaviour == PeerBehaviour::TunnelCloseFirst;
}

// Host and port of an opening line ("tunnel version=0 type=tcp[ host=H][ port=P]"), without
// its line feed; empty when the line has another form. No host means the loopback address.
std::optional<boost::asio::ip::tcp::endpoint> tunnelTarget(const std::string& line) {
  std::istringstream fields(line);
  std::string word;
  std::string host = "127.0.0.1";
  long port = 0;
  if (!(fields >> word) || word != "tunnel") return std::nullopt;
  if (!(fields >> word) || word != "version=0") return std::nullopt;
  if (!(fields >> word) || word != "type=tcp") return std::nullopt;
  while (fields >> word) {
    if (word.rfind("host=", 0) == 0) {
      host = word.substr(5);
    } else if (word.rfind("port=", 0) == 0) {
      try {
        // stol throws both for text without a number and for one too large for a long; both make
        // the line invalid.
        port = std::stol(word.substr(5));
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  // make_address parses numeric addresses only and looks up no names, so this one name is
  // translated by hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  // Only loopback: no test reaches beyond this machine through the device.
  if (error || !address.is_loopback()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

namespace {
std::mutex g_finishedMutex;
std::function<void(const StreamBytes&)> g_finishedHook;

void streamFinished(const StreamBytes& bytes) {
  std::function<void(const StreamBytes&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_finishedMutex);
    // Copied out so that the hook runs unlocked and may itself replace the hook.
    hook = g_finishedHook;
  }
  if (hook) hook(bytes);
}
}  // namespace

void setStreamFinishedHook(std::function<void(const StreamBytes&)> hook) {
  std::lock_guard<std::mutex> guard(g_finishedMutex);
  g_finishedHook = std::move(hook);
}

// One accepted stream and what its behaviour has done so far. `mutex` guards the flags and byte
// counts that tests read from other threads. `buffer` serves one operation at a time: a new read
// into it begins only when the write that uses its contents has completed. Handlers capture a
// shared pointer to the session, so it outlives its removal from the peer's map until the last of
// them has run.
struct StreamPeer::Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<StreamC> stream;
  PeerBehaviour behaviour = PeerBehaviour::Echo;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
  std::mutex mutex;
  bool started = false;
  bool finished = false;
  bool closed = false;
  StreamBytes received;
  std::size_t discarded = 0;  // Discard: bytes read and dropped
  // Tunnel kinds.
  std::shared_ptr<TunnelRecord> record;
  std::string line;
  // The TCP side of a tunnel is touched only on this strand: its own completions run there,
  // and the stream's completions and `shutdown` post their socket work to it, so a close never
  // meets a read handler's shutdown on another thread. It is on the stream's context (set with
  // the stream), so that passing work between the two wakes no other thread.
  boost::asio::strand<boost::asio::io_context::executor_type> strand =
      boost::asio::make_strand(TarvoIoService::getIoService());
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;  // on the strand
  bool socketClosed = false;                             // on the strand
  std::vector<std::uint8_t> tcpBuffer;

  // Runs `work` on the strand, unless the TCP side was closed before it got there.
  void onSocket(std::function<void()> work) {
    auto self = shared_from_this();
    boost::asio::post(strand, [self, work = std::move(work)] {
      if (!self->socketClosed) work();
    });
  }

  // Collects the opening line over as many reads as it takes. If "tunnel version=0 ty" arrives
  // first, it is kept in `line` and another read starts; when "pe=tcp port=80\nabc" follows, the
  // line is complete and "abc" is kept for the service.
  void startTunnel() {
    auto self = shared_from_this();
    stream->asyncReadSome(
        buffer.data(), buffer.size(),
        [self](const boost::system::error_code& error, std::size_t n) {
          if (error || n == 0) {
            self->refuse();
            return;
          }
          {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->received.insert(self->received.end(), self->buffer.begin(),
                                  self->buffer.begin() + static_cast<std::ptrdiff_t>(n));
          }
          const char* bytes = reinterpret_cast<const char*>(self->buffer.data());
          const char* end = bytes + n;
          const char* feed = std::find(bytes, end, '\n');
          // Appends up to and including the line feed, or the whole chunk when there is none.
          self->line.append(bytes, feed == end ? end : feed + 1);
          if (feed == end) {
            if (self->line.size() > kTunnelLineLimit) {
              self->refuse();
            } else {
              self->startTunnel();
            }
            return;
          }
          // Checked again for a complete line, because the chunk that brought the line feed may
          // also have carried it past the limit.
          if (self->line.size() > kTunnelLineLimit) {
            self->refuse();
            return;
          }
          {
            std::lock_guard<std::mutex> guard(self->record->mutex);
            // Recorded before the line is judged, so openingLines also shows refused lines, each
            // with its line feed.
            self->record->lines.push_back(self->line);
          }
          const StreamBytes rest(feed + 1, end);
          const auto target = tunnelTarget(self->line.substr(0, self->line.size() - 1));
          // TunnelRefuse is tested only here, so the client's full line has been read and recorded
          // before the stream is cut.
          if (!target || self->behaviour == PeerBehaviour::TunnelRefuse) {
            self->refuse();
            return;
          }
          self->connect(*target, rest);
        });
  }

  void refuse() {
    record->refused += 1;
    stream->forceClose();
    std::lock_guard<std::mutex> guard(mutex);
    // A forced close has no completion to wait for here, so the flag is set directly.
    closed = true;
  }

  void connect(const boost::asio::ip::tcp::endpoint& target, const StreamBytes& rest) {
    auto self = shared_from_this();
    // This runs in a completion of the stream, so the socket is created over on the strand. The
    // lambda holds copies of target and rest, as the caller's objects are gone by then.
    onSocket([self, target, rest] { self->connectOnStrand(target, rest); });
  }

  void connectOnStrand(const boost::asio::ip::tcp::endpoint& target, const StreamBytes& rest) {
    auto self = shared_from_this();
    // Built on the strand, which makes the socket's own completion handlers run there without
    // further posting.
    socket = std::make_unique<boost::asio::ip::tcp::socket>(strand);
    tcpBuffer.resize(64 * 1024);
    socket->async_connect(target, [self, rest](const boost::system::error_code& error) {
      if (error) {
        self->refuse();
        return;
      }
      // Starts the direction from service to client. TunnelCloseFirst closes the stream right away
      // but keeps reading the socket.
      auto relay = [self] {
        self->readTcp();
        if (self->behaviour == PeerBehaviour::TunnelCloseFirst) {
          self->stream->asyncClose([](const boost::system::error_code&) {});
        }
      };
      // Bytes that came in the same read as the opening line must reach the service before later
      // ones, so reading from the stream starts only when they are written. The opposite direction
      // need not wait and starts at once.
      auto afterGreeting = [self, rest, relay] {
        if (rest.empty()) {
          self->readStreamToTcp();
          relay();
          return;
        }
        // Shared with the handler, since an asynchronous write needs its bytes to stay in place
        // until it completes.
        auto copy = std::make_shared<StreamBytes>(rest);
        boost::asio::async_write(*self->socket, boost::asio::buffer(*copy),
                                 [self, copy](const boost::system::error_code&, std::size_t) {
                                   self->readStreamToTcp();
                                 });
        relay();
      };
      if (self->behaviour != PeerBehaviour::TunnelGreeting) {
        afterGreeting();
        return;
      }
      // The socket is not read until the greeting is written, so the client gets the greeting
      // ahead of anything the service says. The completion belongs to the stream, hence the step
      // back to the strand.
      self->stream->asyncWriteAll(
          reinterpret_cast<const std::uint8_t*>(kPeerGreeting), std::strlen(kPeerGreeting),
          [self, afterGreeting](const boost::system::error_code&, std::size_t) {
            self->onSocket(afterGreeting);
          });
    });
  }

  // Client -> service.
  void readStreamToTcp() {
    auto self = shared_from_this();
    stream->asyncReadSome(
        buffer.data(), buffer.size(),
        [self](const boost::system::error_code& error, std::size_t n) {
          if (error || n == 0) {
            {
              std::lock_guard<std::mutex> guard(self->mutex);
              self->finished = true;
            }
            // The client has finished sending, so only the sending half is shut down: the service
            // sees the end of input, and its remaining answer still flows through `readTcp`.
            self->onSocket([self] {
              boost::system::error_code ignored;
              self->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            });
            return;
          }
          {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->received.insert(self->received.end(), self->buffer.begin(),
                                  self->buffer.begin() + static_cast<std::ptrdiff_t>(n));
          }
          // The next stream read waits for this write, because both use `buffer`. It also means
          // that a slow service slows the client down and no data piles up here.
          self->onSocket([self, n] {
            boost::asio::async_write(*self->socket, boost::asio::buffer(self->buffer.data(), n),
                                     [self](const boost::system::error_code& e, std::size_t) {
                                       if (e) {
                                         self->stream->forceClose();
                                         return;
                                       }
                                       self->readStreamToTcp();
                                     });
          });
        });
  }

  // Service -> client.
  void readTcp() {
    auto self = shared_from_this();
    socket->async_read_some(
        boost::asio::buffer(tcpBuffer),
        [self](const boost::system::error_code& error, std::size_t n) {
          // The end of the service's data also arrives as an error (eof), so an ordinary finish
          // takes this path and closes the stream. TunnelCloseFirst has already asked for that
          // close in `relay`.
          if (error) {
            if (self->behaviour != PeerBehaviour::TunnelCloseFirst) self->closeNow();
            return;
          }
          if (self->behaviour == PeerBehaviour::TunnelCloseFirst) {
            // Goes on reading so that the service can write to its end without being blocked by a
            // full socket.
            self->readTcp();  // the client reads nothing of it
            return;
          }
          // `tcpBuffer` is in use until this write completes, so the next socket read is started
          // only from its handler.
          self->stream->asyncWriteAll(
              self->tcpBuffer.data(), n, [self](const boost::system::error_code& e, std::size_t) {
                self->onSocket([self, e] {
                  if (!e) {
                    self->readTcp();
                    return;
                  }
                  boost::system::error_code ignored;
                  // The stream takes no more data, so receiving from the service ends; the other
                  // direction is left to finish by itself.
                  self->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_receive, ignored);
                });
              });
        });
  }

  // Ends the TCP side for good, on its strand.
  void closeSocket() {
    auto self = shared_from_this();
    // Posted directly and not through `onSocket`, as the flag must be set even when no socket
    // exists yet: a connect queued behind this then finds it set and opens nothing.
    boost::asio::post(strand, [self] {
      self->socketClosed = true;
      if (!self->socket) return;
      boost::system::error_code ignored;
      self->socket->close(ignored);
    });
  }

  bool isStarted() {
    std::lock_guard<std::mutex> guard(mutex);
    return started;
  }

  void start() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      // StreamPeer::handle calls this for each packet that finds the stream open; only the first
      // call starts the behaviour.
      if (started) return;
      started = true;
    }
    auto self = shared_from_this();
    if (isTunnelKind(behaviour)) {
      startTunnel();
      return;
    }
    switch (behaviour) {
      case PeerBehaviour::CloseFirst:
        closeNow();
        return;
      case PeerBehaviour::Source: {
        // Held by shared pointer, so the bytes stay in place until the write completes. The source
        // is asked once per stream, at its start.
        auto plan = std::make_shared<PeerSourcePlan>(takeSource());
        // With nothing to send there is no write completion to continue from, so the next step is
        // taken here.
        if (plan->bytes.empty()) {
          if (plan->closeAfter)
            closeNow();
          else
            readMore();
          return;
        }
        stream->asyncWriteAll(plan->bytes.data(), plan->bytes.size(),
                              [self, plan](const boost::system::error_code& error, std::size_t) {
                                if (error || plan->closeAfter)
                                  self->closeNow();
                                else
                                  self->readMore();
                              });
        return;
      }
      case PeerBehaviour::Greeting:
      case PeerBehaviour::GreetingThenClose:
        stream->asyncWriteAll(reinterpret_cast<const std::uint8_t*>(kPeerGreeting),
                              std::strlen(kPeerGreeting),
                              [self](const boost::system::error_code& error, std::size_t) {
                                if (error || self->behaviour == PeerBehaviour::GreetingThenClose) {
                                  self->closeNow();
                                } else {
                                  self->readMore();
                                }
                              });
        return;
      case PeerBehaviour::Sink:
      case PeerBehaviour::Discard:
        drain();  // and after every packet that follows
        return;
      // Echo comes here: it sends nothing until it has read something.
      default:
        readMore();
    }
  }

  // The read loop of the echoing and greeting kinds, and of Source once its bytes are out. Each
  // completion starts the next read, directly or after the echo is written, so there is never more
  // than one read pending. An error or zero bytes ends the loop.
  void readMore() {
    auto self = shared_from_this();
    stream->asyncReadSome(
        buffer.data(), buffer.size(),
        [self](const boost::system::error_code& error, std::size_t n) {
          if (error || n == 0) {
            StreamBytes all;
            {
              std::lock_guard<std::mutex> guard(self->mutex);
              self->finished = true;
              all = self->received;
            }
            // Reported from a copy without the lock, and before the close, so a hook may query
            // this peer. Discard keeps no bytes and so reports nothing.
            if (self->behaviour != PeerBehaviour::Discard) streamFinished(all);
            self->closeNow();
            return;
          }
          {
            std::lock_guard<std::mutex> guard(self->mutex);
            if (self->behaviour == PeerBehaviour::Discard) {
              self->discarded += n;
            } else {
              self->received.insert(self->received.end(), self->buffer.begin(),
                                    self->buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
          }
          if (self->behaviour == PeerBehaviour::Sink || self->behaviour == PeerBehaviour::Source ||
              self->behaviour == PeerBehaviour::Discard) {
            self->readMore();
            return;
          }
          // The echo writes straight from `buffer`, so reading into it again has to wait for the
          // completion.
          self->stream->asyncWriteAll(self->buffer.data(), n,
                                      [self](const boost::system::error_code& e, std::size_t) {
                                        if (e) {
                                          self->closeNow();
                                        } else {
                                          self->readMore();
                                        }
                                      });
        });
  }

  // Sink and discard: read what the last packet made ready on the thread that handled it, as a
  // device's receive loop does, instead of a read completion on an IO worker per segment.
  static bool drains(PeerBehaviour kind) {
    return kind == PeerBehaviour::Sink || kind == PeerBehaviour::Discard;
  }
  void drain() {
    for (;;) {
      std::size_t n = 0;
      const StreamResult result = stream->read(buffer.data(), buffer.size(), &n);
      // Nothing more is ready; the next packet handled for this stream calls `drain` again.
      if (result == streamWouldBlock) return;
      if (result == streamOk) {
        std::lock_guard<std::mutex> guard(mutex);
        if (behaviour == PeerBehaviour::Discard) {
          discarded += n;
        } else {
          received.insert(received.end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        continue;
      }
      StreamBytes all;
      {
        std::lock_guard<std::mutex> guard(mutex);
        // Any other result means the stream has ended. Since each later packet leads here again,
        // the flag makes the report and the close happen once.
        if (finished) return;
        finished = true;
        all = received;
      }
      if (behaviour != PeerBehaviour::Discard) streamFinished(all);
      closeNow();
      return;
    }
  }

  // The orderly close, in contrast to forceClose. `closed` becomes true only when the stream
  // reports completion, so a test that waits for it waits for the whole close.
  void closeNow() {
    auto self = shared_from_this();
    stream->asyncClose([self](const boost::system::error_code&) {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->closed = true;
    });
  }
};

StreamPeer::StreamPeer(const std::string& id, CallbackFraming::Sender send, PeerBehaviour behaviour,
                       const FramingStreamConfig& config)
    : framing_(std::make_shared<CallbackFraming>(id, std::move(send))),
      config_(config),
      behaviour_(behaviour) {}

StreamPeer::~StreamPeer() { shutdown(); }

void StreamPeer::shutdown() {
  std::map<std::uint16_t, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    // The sessions are taken out of the map first, so the calls below run without `mutex_`, which
    // a reaction to them might need. A second call, such as the destructor's after an explicit
    // shutdown, finds the map empty. From here on the accessors by tag answer as for an unknown
    // stream, and `accepted` returns 0.
    sessions.swap(sessions_);
  }
  for (auto& entry : sessions) {
    entry.second->stream->forceClose();
    entry.second->stream->cancel();
    entry.second->closeSocket();
  }
}

void StreamPeer::setBehaviour(PeerBehaviour behaviour) {
  // Affects streams accepted from now on; existing sessions keep the behaviour copied at their
  // creation.
  std::lock_guard<std::mutex> guard(mutex_);
  behaviour_ = behaviour;
}

// Passes a packet to the session of its tag, and creates that session when the tag is new and the
// packet is a SYN. Other segments with an unknown tag are dropped. Looking up and creating happen
// under one lock, so two threads handling the same SYN, for instance a duplicate, end up with one
// session.
void StreamPeer::handle(const std::shared_ptr<Packet>& packet) {
  if (!packet) return;
  const std::uint16_t tag = packet->tag();
  std::shared_ptr<Session> current;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    auto found = sessions_.find(tag);
    if (found != sessions_.end()) {
      current = found->second;
    } else {
      std::shared_ptr<Payload> enclosing;
      std::shared_ptr<Payload> window = packet->findPayload(PayloadType::WINDOW, 0, enclosing);
      const std::uint8_t* bytes = nullptr;
      std::size_t size = 0;
      stream_window_header header;
      if (!window || !window->window(bytes, size) ||
          !tarvo_stream_tcb_read_window(bytes, size, header) || header.type != STREAM_TYPE_SYN) {
        return;
      }
      current = std::make_shared<Session>();
      current->behaviour = behaviour_;
      current->record = tunnels_;
      current->stream = StreamC::create(framing_, tag);
      // Replaces the default strand before any work is posted to it; changing it later would split
      // the socket's work over two strands.
      current->strand = boost::asio::make_strand(current->stream->context());
      // The stream has to be listening before the SYN is passed to it below.
      current->stream->listen(config_);
      sessions_[tag] = current;
    }
  }
  // Called without `mutex_`, because handling a packet may send an answer through the framing's
  // callback, which is free to call this peer.
  current->stream->handlePacket(packet);
  // The SYN alone need not open the stream, so this is asked after each packet.
  if (current->stream->isOpen()) current->start();
  // Asks whether the session was started, not whether the stream is open, so data and the end of
  // stream are still read after the packet that ends the open state. Right after `start`, which
  // drains too, this usually finds nothing left.
  if (Session::drains(current->behaviour) && current->isStarted()) current->drain();
}

std::vector<std::string> StreamPeer::openingLines() const {
  std::lock_guard<std::mutex> guard(tunnels_->mutex);
  return tunnels_->lines;
}

std::shared_ptr<StreamPeer::Session> StreamPeer::session(std::uint16_t tag) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = sessions_.find(tag);
  // The caller gets its own reference, so it can lock the session after `mutex_` is released, even
  // if a shutdown empties the map meanwhile.
  return found == sessions_.end() ? nullptr : found->second;
}

std::size_t StreamPeer::accepted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}

StreamBytes StreamPeer::received(std::uint16_t tag) const {
  std::shared_ptr<Session> s = session(tag);
  if (!s) return {};
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->received;
}

std::size_t StreamPeer::receivedCount(std::uint16_t tag) const {
  std::shared_ptr<Session> s = session(tag);
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(s->mutex);
  // A session fills one of the two: Discard only counts, the others keep their bytes.
  return s->received.size() + s->discarded;
}

bool StreamPeer::finished(std::uint16_t tag) const {
  std::shared_ptr<Session> s = session(tag);
  if (!s) return false;
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->finished;
}

bool StreamPeer::closed(std::uint16_t tag) const {
  std::shared_ptr<Session> s = session(tag);
  if (!s) return false;
  std::lock_guard<std::mutex> guard(s->mutex);
  return s->closed;
}

std::size_t StreamPeer::closedCount() const {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The sessions are copied first so that no session's mutex is taken while `mutex_` is held,
    // which leaves no lock order to respect.
    for (const auto& entry : sessions_) all.push_back(entry.second);
  }
  std::size_t count = 0;
  for (const auto& s : all) {
    std::lock_guard<std::mutex> guard(s->mutex);
    if (s->closed) ++count;
  }
  return count;
}

// ---- StreamFramingPair

namespace {

std::shared_ptr<CryptoHelper> nullDataCrypto() {
  // One value for both ends, while each call makes its own context. The two helpers have to match,
  // because `deliver` opens with one what `send` sealed with the other.
  static const Nsi nsi{5151, 9, 0x0102030405060708ULL};
  auto context = makeCryptoContext();
  context->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
  return std::make_shared<CryptoHelper>(context, nsi, 2);
}

// Copies exactly the packet's length out of its encoding buffer. A missing packet or buffer gives
// an empty result, which `send` turns into SEND_FAIL.
StreamBytes wire(const std::shared_ptr<Packet>& packet) {
  if (!packet) return {};
  std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
  if (!buffer) return {};
  return StreamBytes(buffer->begin(), buffer->begin() + packet->length());
}

}  // namespace

// The link itself. A packet goes through `send`, waits on a timer if it is delayed, joins its
// direction's lane in `due`, and is taken out by `drain` and opened in `deliver`. Timers and
// posted drains hold a shared pointer to this object, so it can outlive the StreamFramingPair for
// a while; `stopped` makes such late work end without effect.
struct StreamFramingPair::State : std::enable_shared_from_this<State> {
  Options options;
  // Both directions draw from the one generator, possibly on different threads, and it has no
  // locking of its own.
  std::mutex randomMutex;
  std::mt19937 random;
  std::shared_ptr<CryptoHelper> clientCrypto = nullDataCrypto();
  std::shared_ptr<CryptoHelper> peerCrypto = nullDataCrypto();
  std::shared_ptr<CallbackFraming> client;
  std::unique_ptr<StreamPeer> peer;
  std::atomic<bool> stopped{false};
  std::atomic<long> toPeer{0};
  std::atomic<long> toClient{0};
  // The one context of the link's timers and deliveries: timers of one delay on one
  // single-threaded context fire in the order they were set, so a delay alone never reorders.
  boost::asio::io_context& io = TarvoIoService::getIoService();

  // One direction of the link: packets due for delivery, handed over one at a time in the
  // order they became due. Posting each packet on its own would let the I/O threads deliver
  // two of them in either order, so that a busy machine reordered a link meant to keep order
  // (a handshake ACK overtaken by the FIN sent after it, say).
  struct Lane {
    std::mutex mutex;
    std::deque<std::shared_ptr<const StreamBytes>> due;
    bool draining = false;
  };
  Lane toPeerLane;
  Lane toClientLane;

  bool chance(double p) {
    if (p <= 0) return false;
    if (p >= 1) return true;
    std::lock_guard<std::mutex> guard(randomMutex);
    return std::uniform_real_distribution<double>(0, 1)(random) < p;
  }
  int extraDelay(const LinkImpairment& link) {
    // With `reorderMs` at 30 the result is 1 to 30 ms, or 0 for a packet not chosen. `chance` has
    // released the mutex again before it is taken below, which matters because a std::mutex cannot
    // be locked twice by one thread.
    if (link.reorderMs <= 0 || !chance(link.reorder)) return 0;
    std::lock_guard<std::mutex> guard(randomMutex);
    return 1 + static_cast<int>(random() % static_cast<unsigned>(link.reorderMs));
  }

  FramingResult send(bool fromClient, std::uint16_t tag, const std::uint8_t* body,
                     std::size_t length, const std::vector<std::shared_ptr<Payload>>& extra) {
    if (stopped.load()) return FramingResult::CLOSED;
    CryptoHelper& seal = fromClient ? *clientCrypto : *peerCrypto;
    std::uint16_t used = 0;
    auto bytes = std::make_shared<StreamBytes>(
        wire(seal.encrypt(body, length, tag, extra, std::nullopt, 0, used)));
    // Nothing could be encoded, so the packet is not counted either.
    if (bytes->empty()) return FramingResult::SEND_FAIL;
    (fromClient ? toPeer : toClient) += 1;
    const LinkImpairment& link = fromClient ? options.toPeer : options.toClient;
    // A drop is reported as success, as a sender on a real network would not learn of it. It was
    // counted above, so the packet totals include lost packets but count a duplicated one once.
    if (chance(link.drop)) return FramingResult::OK;
    const int copies = chance(link.duplicate) ? 2 : 1;
    std::shared_ptr<State> self = shared_from_this();
    // Both copies share the same encrypted bytes, as a network would repeat them, but each draws
    // its own extra delay, so they can arrive apart.
    for (int c = 0; c < copies; ++c) {
      const int delay = link.delayMs + extraDelay(link);
      if (delay <= 0) {
        // Even without delay the packet is queued and not delivered inside this call, so the
        // sending stream is not entered again from within its own send.
        due(!fromClient, bytes);
        continue;
      }
      auto timer = std::make_shared<boost::asio::steady_timer>(io);
      timer->expires_after(std::chrono::milliseconds(delay));
      // The handler holds the timer itself; otherwise the last reference would go when this loop
      // turn ends, and destroying the timer would cancel the wait.
      timer->async_wait([self, bytes, fromClient, timer](const boost::system::error_code&) {
        self->due(!fromClient, bytes);
      });
    }
    return FramingResult::OK;
  }

  // Queues a packet on its direction; the first packet of an idle direction starts its drain.
  void due(bool toClientSide, std::shared_ptr<const StreamBytes> bytes) {
    Lane& lane = toClientSide ? toClientLane : toPeerLane;
    {
      std::lock_guard<std::mutex> guard(lane.mutex);
      lane.due.push_back(std::move(bytes));
      // A drain is already posted or running and will find this packet. When three packets become
      // due together, the first posts the drain and the other two only join the queue.
      if (lane.draining) return;
      lane.draining = true;
    }
    std::shared_ptr<State> self = shared_from_this();
    boost::asio::post(io, [self, toClientSide] { self->drain(toClientSide); });
  }

  // Delivers a direction's packets in order, without its lock held (a delivery may send).
  void drain(bool toClientSide) {
    Lane& lane = toClientSide ? toClientLane : toPeerLane;
    for (;;) {
      std::shared_ptr<const StreamBytes> bytes;
      {
        std::lock_guard<std::mutex> guard(lane.mutex);
        if (lane.due.empty()) {
          // Cleared under the same lock that found the queue empty. Were the lock released in
          // between, `due` could add a packet, see a drain still marked as running and leave the
          // packet lying there.
          lane.draining = false;
          return;
        }
        bytes = std::move(lane.due.front());
        lane.due.pop_front();
      }
      deliver(toClientSide, *bytes);
    }
  }

  void deliver(bool toClientSide, const StreamBytes& bytes) {
    if (stopped.load()) return;
    // Each delivery builds its own packet from the bytes, so the in-place work of decrypting one
    // copy cannot touch a duplicate.
    auto packet = std::make_shared<Packet>(bytes.data(), bytes.size(), Endpoint());
    CryptoHelper& open = toClientSide ? *clientCrypto : *peerCrypto;
    // A packet that fails verification just disappears, which to the streams looks like a loss.
    if (!open.decryptAndVerify(packet)) return;
    if (toClientSide) {
      // Without a stream manager on the client framing the packet is dropped.
      if (std::shared_ptr<FramingStreamManager> manager = client->getStreamManager()) {
        manager->deliverPacket(client, packet);
      }
    } else {
      peer->handle(packet);
    }
  }
};

StreamFramingPair::StreamFramingPair(const Options& options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->random.seed(options.seed);
  // The state owns both ends and each end owns its sender, so a shared pointer in the senders
  // would form a cycle and nothing would be freed. When the state is gone, a sender still held
  // elsewhere answers CLOSED.
  std::weak_ptr<State> weak = state_;
  state_->client = std::make_shared<CallbackFraming>(
      "pair-client", [weak](std::uint16_t tag, const std::uint8_t* body, std::size_t length,
                            const std::vector<std::shared_ptr<Payload>>& extra) {
        std::shared_ptr<State> s = weak.lock();
        return s ? s->send(true, tag, body, length, extra) : FramingResult::CLOSED;
      });
  state_->peer = std::make_unique<StreamPeer>(
      "pair-peer",
      [weak](std::uint16_t tag, const std::uint8_t* body, std::size_t length,
             const std::vector<std::shared_ptr<Payload>>& extra) {
        std::shared_ptr<State> s = weak.lock();
        return s ? s->send(false, tag, body, length, extra) : FramingResult::CLOSED;
      },
      options.behaviour, options.peerConfig);
}

StreamFramingPair::~StreamFramingPair() {
  // Set before the peer shuts down, so whatever its streams send while being cut off is refused at
  // once and packets still under way are not delivered.
  state_->stopped = true;
  state_->peer->shutdown();
}

const std::shared_ptr<CallbackFraming>& StreamFramingPair::client() const { return state_->client; }
StreamPeer& StreamFramingPair::peer() { return *state_->peer; }
long StreamFramingPair::packetsToPeer() const { return state_->toPeer.load(); }
long StreamFramingPair::packetsToClient() const { return state_->toClient.load(); }

// Uses the same packet size and window for sending and receiving. A short `timeoutMsec` lets tests
// with losses get to their retransmissions quickly.
FramingStreamConfig streamTestConfig(std::uint16_t packetSize, std::uint16_t window,
                                     std::uint16_t timeoutMsec) {
  FramingStreamConfig config;
  config.recvPacketSize = packetSize;
  config.recvWinSize = window;
  config.xmitPacketSize = packetSize;
  config.xmitWinSize = window;
  config.maxRetrans = 12;
  config.timeoutMsec = timeoutMsec;
  config.enableWSRF = 1;
  config.enableSACK = 1;
  return config;
}

}  // namespace tarvo::testing
