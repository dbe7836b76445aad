// Stopping and dropping an owner's private IO service from any thread.
#pragma once

#include <memory>

namespace tarvo {
class TarvoIoService;
}

namespace framework_detail {

// Stops `service` (waiting for its pending work) and drops the reference. When the caller runs
// on one of the service's own workers, which cannot join itself (an owner whose last reference
// went inside one of its completions), a short-lived thread does both instead.
void releaseIoService(std::shared_ptr<tarvo::TarvoIoService> service);

// True when the calling thread is one of the service's workers.
bool runsOnIoService(tarvo::TarvoIoService& service);

}  // namespace framework_detail
