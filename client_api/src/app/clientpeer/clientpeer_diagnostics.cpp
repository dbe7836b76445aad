#include "app/clientpeer/clientpeer_diagnostics.h"

#include <utility>

#include "base/concurrent_queue_boost.h"
#include "base/tarvothreadcache.h"
#include "comm/fallback/fb_connection_manager.h"
#include "framework/automatalist.h"
#include "util/io_service_registry.h"

namespace tarvo {

DiagnosticServer::Resources clientPeerDiagnosticResources(
    std::function<std::shared_ptr<AutomataList>()> automata) {
  DiagnosticServer::Resources resources;
  resources.emplace_back("/api/1/stats", [] { return Json::Value(); });
  resources.emplace_back("/api/1/threads", [] { return threadCacheToJson(); });
  resources.emplace_back("/api/1/ioservices", [] { return IoServiceRegistry::toJson(); });
  resources.emplace_back("/api/1/cq", [] { return ConcurrentQueueRegistry::toJson(); });
  resources.emplace_back("/api/1/automatas", [automata = std::move(automata)] {
    const std::shared_ptr<AutomataList> list = automata ? automata() : nullptr;
    return list ? list->toJson() : Json::Value();
  });
  resources.emplace_back("/api/1/client/fallbacks", [] {
    Json::Value json;
    return dumpFallbackConnections(json);
  });
  return resources;
}

}  // namespace tarvo
