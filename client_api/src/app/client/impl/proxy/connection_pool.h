// The session's cache of device connections for streams and tunnels, by device name (compared
// byte by byte). `getConnection` hands out an open cached connection or makes one through the
// session's connection factory; attempts for one name run one after the other (a second caller
// then gets the first one's connection), different names in parallel. Only connections to a
// micro device are kept. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

class AbstractConnection;
class SessionInterface;

class UTarvoTunnelManager {
 public:
  UTarvoTunnelManager() = default;
  UTarvoTunnelManager(const UTarvoTunnelManager&) = delete;
  UTarvoTunnelManager& operator=(const UTarvoTunnelManager&) = delete;

  // Stores the connection under the name, replacing one stored there.
  void add(const std::string& name, std::shared_ptr<AbstractConnection> connection);
  // The name's cached connection when it is open; a closed one is dropped. Empty otherwise.
  std::shared_ptr<AbstractConnection> get(const std::string& name);
  // The cached connection, or a new one made through `session`'s connection factory (blocks
  // meanwhile). Empty on failure with `error` set: the factory's code, NOT_LOGGED_IN without a
  // factory, or UNSUPPORTED_OBJECT_TYPE when the peer is not a micro device (that connection is
  // dropped). `error` is not written when a cached connection is returned.
  std::shared_ptr<AbstractConnection> getConnection(
      const std::string& name, const std::shared_ptr<SessionInterface>& session,
      std::int32_t& error);

 private:
  std::mutex lock_;  // taken after a name's connect lock, never before
  std::map<std::string, std::shared_ptr<AbstractConnection>> cache_;
  std::map<std::string, std::shared_ptr<std::mutex>> hostLocks_;
};

}  // namespace tarvo
