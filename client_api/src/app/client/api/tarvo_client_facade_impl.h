// The client facade's state, shared by the units that implement its operations
// (tarvo_client_facade*.cpp). Guarded by `mutex`; see tarvo_client_facade.h for the lock rules.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/client/api/tarvo_client_facade.h"

namespace tarvo {

class SessionContainer;

class TarvoClientFacadeImpl {
 public:
  ~TarvoClientFacadeImpl();

  std::string userDataDir;
  std::shared_ptr<SessionContainer> sessionContainer;
  bool initialized = false;
  std::mutex mutex;
  TarvoClientFacade::Settings settings;
};

}  // namespace tarvo
