#include "app/client/impl/utarvo/rpc_manager.h"

#include <utility>

#include "app/common/connection/session_interface.h"

namespace tarvo {

RpcManager::RpcManager(std::shared_ptr<SessionInterface> session) : session_(std::move(session)) {}

}  // namespace tarvo
