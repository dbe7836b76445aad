// The client peer's owner of its relay connections: the IO service the TCP relays run on
// (`name` + "_FB"), the set of TCP relays in use, and the web-socket client through which
// web-socket relays are made. Also the bookkeeping of the TCP relay connections: the set a
// fall-back manager closes when it stops, and the process-wide registry of live relay
// connections that diagnostics print as JSON.
//
// The IO service outlives every worker-side use: `stop` (also run by the destructor) joins its
// workers before this manager drops its reference, so a relay that still holds the service
// never releases the last reference on one of the service's own workers. `stop` must not be
// called from a worker of this service or from the web-socket client thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Json {
class Value;
}

namespace tarvo {

class FallbackConnection;
struct FallbackConnectionContext;
class TarvoIoService;
class WebsocketClientManager;

// The TCP relay connections in use. Thread-safe; the lock is recursive because `close` may
// come back through `remove`.
class FallbackConnectionManager {
 public:
  // Adds the connection (a connection adds itself when created).
  void add(const std::shared_ptr<FallbackConnection>& connection);
  // Erases it; when it was a member, closes it once after the lock is released.
  void remove(const std::shared_ptr<FallbackConnection>& connection);
  // Closes every member (under the lock) and empties the set.
  void stopAll();
  // Members now (diagnostics and tests).
  std::size_t size() const;
  bool contains(const std::shared_ptr<FallbackConnection>& connection) const;

 private:
  mutable std::recursive_mutex lock_;
  std::set<std::shared_ptr<FallbackConnection>,
           std::owner_less<std::shared_ptr<FallbackConnection>>>
      connections_;
};

// Records the connection as live (now, the given transport); false for a null pointer. The
// registry holds no reference: the connection unregisters itself before it is deleted.
bool registerFallbackConnection(const FallbackConnection* connection, bool webTransport);
// Forgets the connection; nothing for a null pointer.
void unregisterFallbackConnection(const FallbackConnection* connection);
// Makes `json` an array of one object per live connection ("name", "type", "numread",
// "readbytes", "numwrite", "writebytes", "ms", "state", "local", "remote", "nsi") and returns it.
// Callers include <json/value.h>.
Json::Value dumpFallbackConnections(Json::Value& json);

class FallbackManagerWebsocket {
 public:
  // Starts a web-socket client; holds none when it cannot be started (logged).
  FallbackManagerWebsocket();
  ~FallbackManagerWebsocket();
  FallbackManagerWebsocket(const FallbackManagerWebsocket&) = delete;
  FallbackManagerWebsocket& operator=(const FallbackManagerWebsocket&) = delete;

  bool start() { return true; }
  // A relay over a new web-socket connection to context.websocketUrl; empty without a client,
  // without a context, or when the client makes no connection (stopped, bad URL).
  std::shared_ptr<FallbackConnection> createConnection(
      const std::shared_ptr<FallbackConnectionContext>& context);
  // Stops the client (its connections are closed); nothing without a client. Idempotent.
  void stop();
  bool hasClient() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<WebsocketClientManager> client_;
};

class FallbackManager {
 public:
  FallbackManager(std::string name, unsigned threadCount);
  ~FallbackManager();
  FallbackManager(const FallbackManager&) = delete;
  FallbackManager& operator=(const FallbackManager&) = delete;

  // Stops the web-socket side, closes the TCP relays in use, joins the IO service's workers.
  void stop();
  // A TCP relay to context.gatewayEndpoint; empty when that is 0.0.0.0 port 0 (no TCP relay
  // offered), for a null context, or after `stop`.
  std::shared_ptr<FallbackConnection> createTcpConnection(
      const std::shared_ptr<FallbackConnectionContext>& context);
  std::shared_ptr<FallbackConnection> createWebsocketConnection(
      const std::shared_ptr<FallbackConnectionContext>& context);

  const std::string& name() const { return name_; }
  const std::shared_ptr<TarvoIoService>& ioService() const { return ioService_; }
  const std::shared_ptr<FallbackConnectionManager>& tcpManager() const { return tcpManager_; }
  const std::shared_ptr<FallbackManagerWebsocket>& websocketManager() const {
    return websocketManager_;
  }

 private:
  const std::string name_;
  std::shared_ptr<TarvoIoService> ioService_;
  std::shared_ptr<FallbackConnectionManager> tcpManager_;
  std::shared_ptr<FallbackManagerWebsocket> websocketManager_;
  std::mutex stopLock_;
  bool stopped_ = false;
};

}  // namespace tarvo
