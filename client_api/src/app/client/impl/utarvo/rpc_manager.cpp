/*
 * Keeps the loaded interface maps and runs requests by URL through them. A setter parses its
 * document first and then swaps the finished map in under the lock. An invocation takes a shared
 * pointer to the map under the same lock, finds the model by the URL's path and leaves the rest to
 * an RpcInvoker.
 */
#include "app/client/impl/utarvo/rpc_manager.h"

#include <utility>

#include "app/client/impl/utarvo/formatted_error_handler.h"
#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/rpc_invoker.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/error_pages.h"
#include "util/http_utils.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

RpcManager::RpcManager(std::shared_ptr<SessionInterface> session) : session_(std::move(session)) {}

std::shared_ptr<const QueryModelMap> RpcManager::loadDocument(const std::string& document,
                                                              std::string& error) {
  FormattedErrorHandler handler;
  std::int32_t code = QUERY_MODEL_PARSE_ERROR;
  std::shared_ptr<const QueryModelMap> map = QueryModelFactory(document, &handler).load(code);
  if (map) return map;
  // Reader messages are preferred because they tell what is wrong in the document. One message "x"
  // gives the heading line and then "   x" on its own line. Without any, the general error page
  // text for the code is used.
  if (!handler.isEmpty()) {
    error = "The following error(s) occurred: \n";
    for (const std::string& message : handler.messages) error += "   " + message + "\n";
    return nullptr;
  }
  std::string title;
  std::string text;
  errorPageTexts(code, title, text, std::string(), Configuration::urlSupport(), std::string());
  error = title + ": " + text;
  return nullptr;
}

bool RpcManager::setDefaultInterface(const std::string& document, std::string& error) {
  std::shared_ptr<const QueryModelMap> map = loadDocument(document, error);
  if (!map) return false;
  // Taken only after the load succeeded, so a slow or failing document neither holds up requests
  // nor disturbs the current interface.
  const std::lock_guard<std::mutex> guard(lock_);
  defaultInterface_ = std::move(map);
  return true;
}

bool RpcManager::setInterface(const std::string& host, const std::string& document,
                              std::string& error) {
  std::shared_ptr<const QueryModelMap> map = loadDocument(document, error);
  if (!map) return false;
  const std::lock_guard<std::mutex> guard(lock_);
  interfaces_[host] = std::move(map);
  return true;
}

std::shared_ptr<const QueryModelMap> RpcManager::interfaceForHost(const std::string& host) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = interfaces_.find(host);
  // The pointer is copied while the lock is held, so a setter cannot replace it halfway through
  // the copy.
  return found != interfaces_.end() ? found->second : defaultInterface_;
}

bool RpcManager::invoke(const std::string& url, std::string& reply, std::int32_t& errorCode,
                        std::string& errorText) {
  std::string host;
  std::string path;
  if (!splitUrl(url, nullptr, &host, nullptr, &path, nullptr)) {
    errorCode = INVALID_URL;
    errorText = url;
    return false;
  }
  // Model names carry no leading slash, so exactly one is cut: "/ping.json" becomes "ping.json". A
  // path without a slash is used as it is.
  const std::string name = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  TLOG(trace) << "Invoking [" << name << "] on " << host;
  const std::shared_ptr<const QueryModelMap> models = interfaceForHost(host);
  if (!models) {
    errorCode = RPC_INTERFACE_NOT_SET;
    errorText = host;
    return false;
  }
  const auto found = models->find(name);
  // Only the chosen map is searched. A host with its own interface does not fall back to the
  // default for a request its document lacks.
  if (found == models->end()) {
    errorCode = QUERY_MODEL_NO_SUCH_REQUEST;
    errorText = name;
    return false;
  }
  // Gets the whole URL because the invoker splits it again for host and query.
  RpcInvoker invoker(session_, found->second, url);
  const std::shared_ptr<QueryInstance> instance = invoker.execute();
  if (!instance) {
    errorCode = invoker.error();
    errorText = invoker.message();
    return false;
  }
  // The reply is written on success only, and errorCode and errorText are then left as the caller
  // passed them.
  reply = instance->toJSONString();
  return true;
}

}  // namespace tarvo
