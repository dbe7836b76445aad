/*
 * Maps each host to one shared connection wrapper, with every access to the map under a single
 * mutex. The methods move wrappers out of the map into locals that outlive the lock, so that
 * dropping a last reference, which may tear down a connection, does not keep other threads
 * waiting.
 */
#include "app/client/impl/utarvo/utarvo_connection_manager.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "base/log.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

class UTarvoConnectionManagerImpl {
 public:
  std::map<std::string, std::shared_ptr<UTarvoConnectionWrapperInterface>> connections;
  std::mutex lock;
};

UTarvoConnectionManager::UTarvoConnectionManager()
    : impl_(std::make_unique<UTarvoConnectionManagerImpl>()) {}

UTarvoConnectionManager::~UTarvoConnectionManager() = default;

void UTarvoConnectionManager::addConnection(
    const std::string& host, std::shared_ptr<UTarvoConnectionWrapperInterface> wrapper) {
  std::shared_ptr<UTarvoConnectionWrapperInterface> replaced;
  {
    const std::lock_guard<std::mutex> guard(impl_->lock);
    // operator[] creates an empty slot for a new host, in which case replaced stays null and
    // nothing is released.
    std::shared_ptr<UTarvoConnectionWrapperInterface>& slot = impl_->connections[host];
    replaced = std::move(slot);
    slot = std::move(wrapper);
    TLOG(trace) << "Added micro connection to " << host << " to cache";
  }
  // `replaced` goes here, outside the lock: when it was the last holder it closes.
}

void UTarvoConnectionManager::removeConnection(const std::string& host) {
  // Declared before the guard and so destroyed after it: the reference is released once the mutex
  // is free. The close() below still runs under the lock.
  std::shared_ptr<UTarvoConnectionWrapperInterface> removed;
  const std::lock_guard<std::mutex> guard(impl_->lock);
  const auto found = impl_->connections.find(host);
  if (found != impl_->connections.end()) {
    removed = std::move(found->second);
    if (removed && removed->isOpen()) {
      TLOG(trace) << "Closing micro connection to " << host;
      // An explicit close reaches every holder: a request still using this wrapper shares the same
      // connection.
      removed->close();
    }
  }
  TLOG(trace) << "Removing micro connection to " << host << " from cache";
  // The iterator is still valid, as the lock has been held since the lookup and nothing else
  // changed the map.
  if (found != impl_->connections.end()) impl_->connections.erase(found);
}

std::shared_ptr<UTarvoConnectionWrapperInterface> UTarvoConnectionManager::getConnection(
    const std::string& host) {
  const std::lock_guard<std::mutex> guard(impl_->lock);
  const auto found = impl_->connections.find(host);
  if (found == impl_->connections.end()) {
    TLOG(trace) << "No cached micro connection to " << host;
    return nullptr;
  }
  TLOG(trace) << "Re-using cached micro connection to " << host;
  return found->second;
}

void UTarvoConnectionManager::clear() {
  std::map<std::string, std::shared_ptr<UTarvoConnectionWrapperInterface>> dropped;
  {
    const std::lock_guard<std::mutex> guard(impl_->lock);
    // The swap empties the map in one short step. No close() is called, so requests holding a
    // wrapper can finish with it.
    dropped.swap(impl_->connections);
  }
}

}  // namespace tarvo
