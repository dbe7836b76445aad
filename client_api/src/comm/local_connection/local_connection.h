// One attempt to reach a device on the local network without the base station: discovery of
// the device, then the kind of connection chosen by what it advertises (key 6 when a
// pre-shared key is configured, else key 4 for the unencrypted connect, else the legacy
// dialogue), and exactly one result per discovery outcome, delivered on the attempt's strand
// of the shared IO service (never from the constructor or the destructor). Deleting the handle
// cancels a running connection (TarvoError 18) and drops the discovery, which then reports its
// error, or 18 for a device it found; no connection starts after the deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "comm/local_connection/local_connection_types.h"
#include "util/discovery/discovery_utility.h"

namespace tarvo {

class LocalConnectionImpl;

using LocalConnectionCallback = std::function<void(LocalConnectionResult)>;
// Reports the device found (or the error) once; may call from any thread.
using LocalDiscoveryHandler =
    std::function<void(const boost::system::error_code&, const LocalDiscoveredPeer&)>;
// Starts finding `deviceId` on `port`; the returned object keeps what the search needs and is
// only dropped, never asked to stop. The default searches the network by UDP broadcast.
using LocalDiscoveryStarter = std::function<std::shared_ptr<void>(
    const std::string& deviceId, std::uint16_t port, LocalDiscoveryHandler handler)>;

class LocalConnection {
 public:
  LocalConnection(LocalConnectionOptions options, LocalConnectionCallback callback);
  // The same with another way of finding the device.
  LocalConnection(LocalConnectionOptions options, LocalConnectionCallback callback,
                  LocalDiscoveryStarter discovery);
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

 private:
  std::shared_ptr<LocalConnectionImpl> impl_;
};

// The broadcast discovery over the shared IO service: "Device not found" (TarvoError 16) when
// no device answered, else the answering device. Dropping the returned object ends the search
// at once (its sockets closed); it reports what it found until then.
std::shared_ptr<void> startNetworkDiscovery(const std::string& deviceId, std::uint16_t port,
                                            LocalDiscoveryHandler handler);

}  // namespace tarvo
