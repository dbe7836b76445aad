#include "util/io_service_registry.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/thread/shared_mutex.hpp>

#include "util/tarvo_io_service.h"

namespace tarvo {
namespace {

struct Registry {
  boost::shared_mutex lock;
  std::map<TarvoIoService*, std::string> services;
};

// Set once, by the first registration; never deleted, so services destroyed during process
// exit can still unregister.
std::atomic<Registry*> g_registry{nullptr};

Registry& createRegistry() {
  // A function-local static is initialised exactly once even when two services are
  // constructed at the same time.
  static Registry* const registry = [] {
    auto* made = new Registry();
    g_registry.store(made, std::memory_order_release);
    return made;
  }();
  return *registry;
}

Registry* existingRegistry() { return g_registry.load(std::memory_order_acquire); }

}  // namespace

int IoServiceRegistry::registerService(TarvoIoService* service, const std::string& name) {
  if (service == nullptr) return -1;
  Registry& registry = createRegistry();
  std::unique_lock<boost::shared_mutex> guard(registry.lock);
  registry.services[service] = name;
  return 0;
}

void IoServiceRegistry::unregisterService(TarvoIoService* service) {
  Registry* registry = existingRegistry();
  if (service == nullptr || registry == nullptr) return;
  std::unique_lock<boost::shared_mutex> guard(registry->lock);
  registry->services.erase(service);
}

Json::Value IoServiceRegistry::toJson() {
  Registry* registry = existingRegistry();
  if (registry == nullptr) return Json::Value(Json::nullValue);
  Json::Value list(Json::arrayValue);
  std::unique_lock<boost::shared_mutex> guard(registry->lock);
  for (const auto& [service, name] : registry->services) {
    Json::Value entry(Json::objectValue);
    entry["name"] = name;
    entry["running_threads"] = Json::UInt(service->runningThreads());
    entry["max_threads"] = Json::UInt(service->maxThreads());
    list.append(entry);
  }
  return list;
}

}  // namespace tarvo
