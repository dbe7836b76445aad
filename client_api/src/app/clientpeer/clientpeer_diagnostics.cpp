#include "app/clientpeer/clientpeer_diagnostics.h"

#include <utility>

#include <json/value.h>

#include "base/concurrent_queue_boost.h"
#include "base/tarvothreadcache.h"
#include "comm/fallback/fb_manager.h"
#include "framework/automatalist.h"
#include "util/io_service_registry.h"

namespace tarvo {

DiagnosticServer::Resources clientPeerDiagnosticResources(
    std::function<std::shared_ptr<AutomataList>()> automata, DiagnosticSources sources) {
  if (!sources.threads) sources.threads = [] { return threadCacheToJson(); };
  if (!sources.ioServices) sources.ioServices = [] { return IoServiceRegistry::toJson(); };
  if (!sources.queues) sources.queues = [] { return ConcurrentQueueRegistry::toJson(); };
  if (!sources.fallbacks) {
    sources.fallbacks = [] {
      Json::Value json;
      return dumpFallbackConnections(json);
    };
  }
  DiagnosticServer::Resources resources;
  resources.emplace_back("/api/1/stats", [] { return Json::Value(); });
  resources.emplace_back("/api/1/threads", std::move(sources.threads));
  resources.emplace_back("/api/1/ioservices", std::move(sources.ioServices));
  resources.emplace_back("/api/1/cq", std::move(sources.queues));
  resources.emplace_back("/api/1/automatas", [automata = std::move(automata)] {
    const std::shared_ptr<AutomataList> list = automata ? automata() : nullptr;
    return list ? list->toJson() : Json::Value();
  });
  resources.emplace_back("/api/1/client/fallbacks", std::move(sources.fallbacks));
  return resources;
}

}  // namespace tarvo
