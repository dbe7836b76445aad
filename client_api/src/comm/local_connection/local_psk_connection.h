// The pre-shared-key local connect: two steps, each with its own retransmission count.
// Step 1 (U_CONNECT_PSK) proves the key: it is protected with handshake keys derived from the
// pre-shared key and the device id, and the device echoes the client nonce inside CRYPTO.
// Step 2 (U_CONNECT_PSK_CONFIRM) returns the device nonce with the client random; the device
// confirms with a status. The data-phase keys come from the four 32-byte values exchanged.
// The outcome goes once to the callback; a success hands over the socket of the exchange.
// Destroying the handle before the outcome tells the device (0x800E) and reports Canceled.
#pragma once

#include <functional>
#include <memory>

#include "comm/local_connection/local_connection_types.h"
#include "util/discovery/discovery_utility.h"

namespace tarvo {

class LocalPskConnectionImpl;

class LocalPskConnection {
 public:
  using Callback = std::function<void(LocalPskOutcome)>;

  // Starts step 1 at once; the callback is called from a handler on the connection's strand.
  static std::unique_ptr<LocalPskConnection> create(const LocalConnectionOptions& options,
                                                    const LocalDiscoveredPeer& peer,
                                                    Callback callback);
  ~LocalPskConnection();
  LocalPskConnection(const LocalPskConnection&) = delete;
  LocalPskConnection& operator=(const LocalPskConnection&) = delete;

 private:
  explicit LocalPskConnection(std::shared_ptr<LocalPskConnectionImpl> impl);
  std::shared_ptr<LocalPskConnectionImpl> impl_;
};

}  // namespace tarvo
