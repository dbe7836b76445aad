#include "util/discovery/local_discovery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "util/discovery/discovery_utility.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

namespace tarvo {

bool discoverLocalDevices(LocalDeviceMap& devices) {
  devices.clear();
  auto discovery =
      makeDiscoveryUtility(TarvoIoService::getIoService(), Configuration::uDevicePort(), "*");
  LocalDiscoveredPeers found;
  const bool result = discovery->discover(found);
  for (const LocalDiscoveredPeer& peer : found) devices.emplace(peer.id, peer.info);
  return result;
}

LocalDiscoveryHandle discoverLocalDeviceAsync(const std::string& deviceId, std::uint16_t port,
                                              LocalDiscoveryCallback callback) {
  boost::asio::io_context& io = TarvoIoService::getIoService();
  auto discovery = makeDiscoveryUtility(io, port, deviceId);
  // The discovery calls its completion itself, so it is alive there.
  DiscoveryUtility* running = discovery.get();
  discovery->start(
      [&io, running, callback = std::move(callback)](const LocalDiscoveredPeers& found) {
        boost::system::error_code result;
        std::pair<std::string, MicroInfo> device;
        if (found.empty()) {
          // No socket at all is the system's error, not a device that did not answer.
          result = running->socketError();
          if (!result) result = makeTarvoErrorCode(tarvoerr::device_not_found);
        } else {
          device = {found.begin()->id, found.begin()->info};
          result = boost::system::error_code(0, boost::system::system_category());
        }
        // Never from inside the completion: the discovery may still hold its own state here.
        boost::asio::post(io, [callback, result, device] {
          if (callback) callback(result, device);
        });
      });
  return discovery;
}

void cancelLocalDiscovery(const LocalDiscoveryHandle& handle) {
  if (handle) handle->finish();
}

}  // namespace tarvo
