// The unencrypted local connect: U_CONNECT requests to the discovered device at a fixed
// interval, up to `maxAttempts`, until the device answers with its status, its part of the
// connection id and its capabilities. The outcome goes once to the callback; a success hands
// over the socket of the exchange, so the device keeps seeing the same source port.
// Destroying the handle cancels the attempt (TarvoError 18 when it had not reported yet).
#pragma once

#include <functional>
#include <memory>

#include "comm/local_connection/local_connection_types.h"
#include "util/discovery/discovery_utility.h"

namespace tarvo {

class LocalUnencryptedConnectionImpl;

class LocalUnencryptedConnection {
 public:
  using Callback = std::function<void(LocalUnencryptedOutcome)>;

  // Starts the exchange at once; the callback is called on the connection's strand.
  static std::unique_ptr<LocalUnencryptedConnection> create(const LocalConnectionOptions& options,
                                                            const LocalDiscoveredPeer& peer,
                                                            Callback callback);
  ~LocalUnencryptedConnection();
  LocalUnencryptedConnection(const LocalUnencryptedConnection&) = delete;
  LocalUnencryptedConnection& operator=(const LocalUnencryptedConnection&) = delete;

 private:
  explicit LocalUnencryptedConnection(std::shared_ptr<LocalUnencryptedConnectionImpl> impl);
  std::shared_ptr<LocalUnencryptedConnectionImpl> impl_;
};

}  // namespace tarvo
