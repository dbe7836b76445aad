// What a framing needs of the stream manager that carries the connection's streams.
//
// The stream manager itself belongs to the stream layer, above the transport; the transport
// only knows this interface and asks a factory installed by the stream layer to make one. A
// framing creates its manager on first use and keeps it until the framing is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarvo {

class Framing;
class Packet;
class StreamingInterface;
struct FramingStreamConfig;

class FramingStreamManager {
 public:
  virtual ~FramingStreamManager() = default;

  // Stops the manager's packet queue: later packets are dropped. Called when the framing that
  // owns the manager is destroyed.
  virtual void stop() = 0;
  // Clears the accepting flag; the framing calls it first when it closes.
  virtual void clearAcceptor() = 0;
  // Aborts every stream of the manager, each in a task posted to the IO service; the framing
  // calls it when it closes, after `clearAcceptor`.
  virtual void abortAll() = 0;
  // Takes a stream packet (tag 0x1000 to 0x1FFF) and handles it later on the IO service. It
  // never sends through `framing` before it returns, so the framing may hold its send lock.
  virtual void deliverPacket(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) = 0;

  // The stream layer's side (the transport never calls these).
  // Registers `stream` under its tag (weakly), replacing an entry with the same tag.
  virtual void addStream(const std::shared_ptr<StreamingInterface>& stream) = 0;
  virtual void removeStream(std::uint16_t tag) = 0;
  // Marks the manager as accepting and keeps the two objects; nothing reads them yet.
  virtual void setAcceptor(std::shared_ptr<void> first, std::shared_ptr<void> second) = 0;
  // A stream the peer opened; this side never accepts, so always empty.
  virtual std::shared_ptr<StreamingInterface> acceptStream() = 0;
  // Allocates a tag, creates a stream on `framing` and starts its opening handshake; empty
  // when no tag is free. The stream is not open yet when this returns.
  virtual std::shared_ptr<StreamingInterface> openStream(const std::shared_ptr<Framing>& framing,
                                                         const FramingStreamConfig& config) = 0;
  // `openStream`, then waits at most `timeoutMs` for the stream to open; empty (and the
  // stream aborted and released) when it did not.
  virtual std::shared_ptr<StreamingInterface> openStreamAndWait(
      const std::shared_ptr<Framing>& framing, const FramingStreamConfig& config,
      std::int32_t timeoutMs) = 0;
};

// Makes and initialises the stream manager of `framing`; empty when none can be made.
using FramingStreamManagerFactory =
    std::function<std::shared_ptr<FramingStreamManager>(Framing& framing)>;

// Installs the process-wide factory (an empty function removes it) and returns the previous
// one. The stream layer installs its own at start-up. Thread-safe.
FramingStreamManagerFactory setFramingStreamManagerFactory(FramingStreamManagerFactory factory);

}  // namespace tarvo
