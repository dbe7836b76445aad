// The per-session manager of device requests by URL: the interfaces loaded for the session's
// devices and the requests run through them. Made together with the session's record in the
// session container.
#pragma once

#include <memory>

namespace tarvo {

class SessionInterface;

class RpcManager {
 public:
  explicit RpcManager(std::shared_ptr<SessionInterface> session);
  RpcManager(const RpcManager&) = delete;
  RpcManager& operator=(const RpcManager&) = delete;

  const std::shared_ptr<SessionInterface>& session() const { return session_; }

 private:
  std::shared_ptr<SessionInterface> session_;
};

}  // namespace tarvo
