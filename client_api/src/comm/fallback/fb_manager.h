// The client peer's owner of its relay connections: the IO service the TCP relays run on
// (`name` + "_FB"), the set of TCP relays in use, and the web-socket client through which
// web-socket relays are made.
//
// The IO service outlives every worker-side use: `stop` (also run by the destructor) joins its
// workers before this manager drops its reference, so a relay that still holds the service
// never releases the last reference on one of the service's own workers. `stop` must not be
// called from a worker of this service or from the web-socket client thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

class FallbackConnection;
class FallbackConnectionManager;
struct FallbackConnectionContext;
class TarvoIoService;
class WebsocketClientManager;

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
