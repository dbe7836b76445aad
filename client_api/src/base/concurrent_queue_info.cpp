/*
 * Keeps the process-wide set of live queue records and turns it into JSON for diagnostics. Records
 * enter in their constructor and leave in their destructor; one registry lock guards both the set
 * and the names, while the counters are atomics.
 */
#include <atomic>
#include <mutex>
#include <set>

#include <boost/thread/mutex.hpp>

#include "base/concurrent_queue_boost.h"

namespace tarvo {

namespace {

struct Registry {
  boost::mutex lock;
  std::set<ConcurrentQueueInfo*> queues;
};

// Made with the first record and never destroyed: queues may outlive static destruction.
std::atomic<Registry*> g_registry{nullptr};
std::mutex g_registryCreation;

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished Registry. The second load finds one made while this thread
// waited for the lock.
Registry& registry() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  std::lock_guard<std::mutex> guard(g_registryCreation);
  r = g_registry.load();
  if (r == nullptr) {
    r = new Registry;
    g_registry.store(r, std::memory_order_release);
  }
  return *r;
}

}  // namespace

ConcurrentQueueInfo::ConcurrentQueueInfo(std::string name, std::atomic<std::uint32_t>& sizeSlot)
    : name_(std::move(name)), size_(sizeSlot) {
  Registry& r = registry();
  std::lock_guard<boost::mutex> guard(r.lock);
  r.queues.insert(this);
}

ConcurrentQueueInfo::~ConcurrentQueueInfo() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::lock_guard<boost::mutex> guard(r->lock);
  // Erased under the lock before the members go, so toJson cannot meet a half-destroyed record.
  r->queues.erase(this);
}

void ConcurrentQueueInfo::appendToName(std::string text) {
  Registry& r = registry();
  std::lock_guard<boost::mutex> guard(r.lock);
  name_ += text;
}

std::string ConcurrentQueueInfo::name() const {
  Registry& r = registry();
  std::lock_guard<boost::mutex> guard(r.lock);
  return name_;
}

Json::Value ConcurrentQueueRegistry::toJson() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return Json::Value();
  std::lock_guard<boost::mutex> guard(r->lock);
  Json::Value list(Json::arrayValue);
  for (const ConcurrentQueueInfo* info : r->queues) {
    Json::Value item(Json::objectValue);
    // Reads name_ directly: name() would take the registry lock, already held here, a second time.
    item["name"] = info->name_;
    item["type"] = "boost";
    item["suspensions"] = info->suspensions();
    item["notify_one"] = info->notifyOne();
    item["size"] = info->size();
    list.append(item);
  }
  return list;
}

const LogHandle& defaultQueueLogHandle() {
  static LogHandle handle(__FILE__, __LINE__, LogModule::DEFAULT);
  return handle;
}

}  // namespace tarvo
