// The per-session manager of device requests by URL: the interface documents loaded for the
// session's devices (one default, and one per host that overrides it) and the requests run
// through them. Made together with the session's record in the session container.
//
//   RpcManager manager(session);
//   std::string error;
//   if (!manager.setDefaultInterface(document, error)) ...            // error: readable text
//   std::string reply; std::int32_t code = 0;
//   if (!manager.invoke("tarvo://dev/ping.json?json={}", reply, code, error)) ...
//
// Thread-safe: the interfaces sit under a small lock of the manager's own and are handed to
// each invocation as shared pointers, so an invocation and a setter may overlap and a model in
// use survives its interface being replaced. `invoke` blocks for the whole device exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/utarvo/query_model.h"

namespace tarvo {

class SessionInterface;

class RpcManager {
 public:
  explicit RpcManager(std::shared_ptr<SessionInterface> session);
  RpcManager(const RpcManager&) = delete;
  RpcManager& operator=(const RpcManager&) = delete;

  const std::shared_ptr<SessionInterface>& session() const { return session_; }

  // Loads the document as the interface of every host without one of its own. False with a
  // readable `error` (the previous interface stays) when the document does not load.
  bool setDefaultInterface(const std::string& document, std::string& error);
  // The same for `host` alone (inserted or replaced); the default is not touched.
  bool setInterface(const std::string& host, const std::string& document, std::string& error);
  // Runs the request the URL names (tarvo://host/name?query). True with the JSON reply
  // ({"request": ..., "response": ...}); false with an internal error code and a detail:
  // INVALID_URL (the URL), RPC_INTERFACE_NOT_SET (the host), QUERY_MODEL_NO_SUCH_REQUEST (the
  // name) or the invoker's code and message.
  bool invoke(const std::string& url, std::string& reply, std::int32_t& errorCode,
              std::string& errorText);
  // The host's own interface, else the default (null when neither was set).
  std::shared_ptr<const QueryModelMap> interfaceForHost(const std::string& host);

  // The map of a document, or null with the error text the setters report.
  static std::shared_ptr<const QueryModelMap> loadDocument(const std::string& document,
                                                           std::string& error);

 private:
  std::shared_ptr<SessionInterface> session_;
  std::mutex lock_;  // the two fields below; never held while loading or invoking
  std::map<std::string, std::shared_ptr<const QueryModelMap>> interfaces_;
  std::shared_ptr<const QueryModelMap> defaultInterface_;
};

}  // namespace tarvo
