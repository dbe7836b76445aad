// A device window connected to the simulated logger of a LoggerWorldSuite.
#pragma once

#include <memory>

#include "logger_world_suite.h"
#include "ui/tarvodriver.h"

namespace brannic::test {

// A device window on the world's logger, its `init` done through `portal` with real timing;
// null with the window's status text in `error` when it did not initialise.
inline std::unique_ptr<TTarvoDevice> connectWindow(LoggerWorldSuite& suite, WorldPortal& portal,
                                                   QString& error) {
  suite.tarvo->setTiming(TarvoTiming::real());
  portal.creds = {suite.world.email, "pw"};
  portal.SetAccessToken("token");
  auto window = std::make_unique<TTarvoDevice>(*suite.tarvo, suite.systemFile(), QString());
  window->setInitialized(suite.sessionStarted);
  if (window->init(suite.world.spId, &portal) != 0 || !window->isInitialized()) {
    error = window->LblTarvo->text();
    return nullptr;
  }
  suite.sessionStarted = true;
  return window;
}

}  // namespace brannic::test
