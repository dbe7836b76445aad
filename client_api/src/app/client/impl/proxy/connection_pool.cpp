/*
 * Keeps one connection per device name and makes a missing one on demand. getConnection picks the
 * name's own mutex under lock_, then holds that mutex through lookup, connect and store, while
 * lock_ is taken only briefly inside get and add. A slow connect therefore delays callers of the
 * same name but not of others.
 */
#include "app/client/impl/proxy/connection_pool.h"

#include <utility>

#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/session_interface.h"
#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(CONNECTION)

namespace tarvo {

void UTarvoTunnelManager::add(const std::string& name,
                              std::shared_ptr<AbstractConnection> connection) {
  // Declared before the guard, so it is destroyed after the unlock: if it holds the last
  // reference, the connection's destructor runs without lock_.
  std::shared_ptr<AbstractConnection> replaced;
  const std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<AbstractConnection>& slot = cache_[name];
  replaced = std::move(slot);
  slot = std::move(connection);
  TLOG(trace) << "Added micro tunnel to " << name << " to cache";
}

std::shared_ptr<AbstractConnection> UTarvoTunnelManager::get(const std::string& name) {
  std::shared_ptr<AbstractConnection> dropped;
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = cache_.find(name);
  if (found == cache_.end()) return nullptr;
  if (found->second && found->second->isOpen()) return found->second;
  TLOG(trace) << "Removing closed micro tunnel to " << name << " from cache";
  dropped = std::move(found->second);
  cache_.erase(found);
  return nullptr;
}

std::shared_ptr<AbstractConnection> UTarvoTunnelManager::getConnection(
    const std::string& name, const std::shared_ptr<SessionInterface>& session,
    std::int32_t& error) {
  std::shared_ptr<std::mutex> hostLock;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Entries are not removed, so callers of one name meet on the same mutex as long as this
    // object lives.
    std::shared_ptr<std::mutex>& slot = hostLocks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    hostLock = slot;
  }
  const std::lock_guard<std::mutex> connectGuard(*hostLock);
  // The lookup needs the name's mutex: if two threads ask for a new name, the second waits above
  // and then finds the first one's connection here.
  if (std::shared_ptr<AbstractConnection> cached = get(name)) return cached;

  std::shared_ptr<ConnectionFactory> factory =
      session ? session->createConnectionFactory() : nullptr;
  std::shared_ptr<AbstractConnection> connection;
  if (!factory) {
    error = NOT_LOGGED_IN;
    TLOG(error) << "The baseConnection was closed.";
    return nullptr;
  }
  if (!factory->createConnection(connection, name, error) || !connection) {
    if (error == OK) error = UNSPECIFIED_ERROR;  // a failure is never reported as success
    TLOG(error) << "The baseConnection was closed.";
    return nullptr;
  }
  if (!connection->isOtherPeerMicroDevice()) {
    TLOG(error) << "Make a uTarvo stream on something not a utarvo connection";
    error = UNSUPPORTED_OBJECT_TYPE;
    return nullptr;
  }
  add(name, connection);
  return connection;
}

}  // namespace tarvo
