// The device request controller: the web server's command for a device URL (one per request,
// made by the request handler). It finds the device's HTML driver, classifies the URL and
// either runs the device query and renders its result, or shows a page of the driver, or an
// error page with the failure's code.
#pragma once

#include <memory>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class SessionInterface;
class UTarvoControllerImpl;

class UTarvoController : public MagicCommand {
 public:
  // Its only creator passes the two further references empty; execute uses the context's
  // session.
  UTarvoController(std::shared_ptr<SessionInterface> session, std::shared_ptr<void> first = {},
                   std::shared_ptr<void> second = {});
  ~UTarvoController() override;

  // True when a page, data or an error page was produced; false for a URL without host and
  // for the commands' own failures.
  bool execute(MagicContext& context) override;

 private:
  std::unique_ptr<UTarvoControllerImpl> impl_;
};

// Registers the controller as the web UI's command for device URLs and the HTML device driver
// manager as every session's driver manager (called from the web UI's one registration).
void registerDeviceWebUi();

}  // namespace tarvo
