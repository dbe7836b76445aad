/*
 * Stops an IO service and gives up the caller's reference to it. Off the service's workers this
 * happens in place; on one of them, a detached thread stops the service and then drops the
 * reference. If that thread cannot start, the service stays alive for good.
 */
#include "framework/io_release.h"

#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace framework_detail {

bool runsOnIoService(tarvo::TarvoIoService& service) { return service.runsInThisThread(); }

void releaseIoService(std::shared_ptr<tarvo::TarvoIoService> service) {
  if (!service) return;
  if (!runsOnIoService(*service)) {
    service->stop();
    return;
  }
  // The lambda and this function share the holder, so the failure branch can still take the
  // reference back.
  auto held = std::make_shared<std::shared_ptr<tarvo::TarvoIoService>>(std::move(service));
  tarvo::TarvoBasicThread thread;
  const bool started = thread.start("IoServiceRelease", [held](const std::string&) {
    try {
      (*held)->stop();
      held->reset();
    } catch (const std::exception& e) {
      TLOG(error) << "Run-away exception in IoServiceRelease: " << e.what();
    }
  });
  if (!started) {
    // Nothing can stop the service now; keeping it alive is safer than destroying it under
    // its own running worker.
    TLOG(error) << "Could not release IO service " << (*held)->name() << "; it is kept";
    new std::shared_ptr<tarvo::TarvoIoService>(std::move(*held));
    return;
  }
  thread.detach();
}

}  // namespace framework_detail
