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
};

// Makes and initialises the stream manager of `framing`; empty when none can be made.
using FramingStreamManagerFactory =
    std::function<std::shared_ptr<FramingStreamManager>(Framing& framing)>;

// Installs the process-wide factory (an empty function removes it) and returns the previous
// one. The stream layer installs its own at start-up. Thread-safe.
FramingStreamManagerFactory setFramingStreamManagerFactory(FramingStreamManagerFactory factory);

}  // namespace tarvo
