// The library's two local-discovery entry points over DiscoveryUtility: the blocking listing
// of every device on the local network (the API's device list), and the asynchronous search
// for one device by id that the local connections use before connecting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "util/micro_info.h"

namespace tarvo {

class DiscoveryUtility;

// Device id to what the device told about itself, in byte order of the ids.
using LocalDeviceMap = std::map<std::string, MicroInfo>;
// Keeps a running search alive; pass it to cancelLocalDiscovery to end it early.
using LocalDiscoveryHandle = std::shared_ptr<DiscoveryUtility>;
// Success and the device (smallest id when several answered), or "Device not found"
// (TarvoError 16) with an empty id and record.
using LocalDiscoveryCallback =
    std::function<void(const boost::system::error_code&, const std::pair<std::string, MicroInfo>&)>;

// Empties `devices`, runs one blocking discovery for "*" on port `uDevicePort` over the
// process IO service and stores every device that answered. True when at least one did.
// Blocks for the whole discovery (`localDiscoveryTimeout`); not on an IO-service thread.
bool discoverLocalDevices(LocalDeviceMap& devices);

// Starts a search for `deviceId` on `port` over the process IO service and returns at once.
// `callback` is called once, posted to an IO-service thread after the search ended (it is
// dropped unrun when the IO service is shut down first).
LocalDiscoveryHandle discoverLocalDeviceAsync(const std::string& deviceId, std::uint16_t port,
                                              LocalDiscoveryCallback callback);

// Ends the search of `handle` now; its callback still runs once, with what was found. Nothing
// for an empty handle or a search that already ended.
void cancelLocalDiscovery(const LocalDiscoveryHandle& handle);

}  // namespace tarvo
