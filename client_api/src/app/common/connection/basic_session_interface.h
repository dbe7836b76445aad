// What the connection layer needs of a login session: its client peer, and the abort of one
// connect on it. The client API's session implements it; the connection factory holds it.
#pragma once

#include <cstdint>
#include <memory>

namespace tarvo {

class ClientPeer;

class BasicSessionInterface {
 public:
  virtual ~BasicSessionInterface() = default;

  // True when the session holds a client peer (read under the session's lock). Any thread.
  virtual bool isActive() = 0;
  // The session's client peer; empty when it holds none.
  virtual std::shared_ptr<ClientPeer> getClientPeer() = 0;
  // Aborts the connect with this id through the client peer; false (after logging "Abort
  // invoked on inactive session") when there is no client peer.
  virtual bool abortPendingConnection(std::uint32_t connectId) = 0;
};

}  // namespace tarvo
