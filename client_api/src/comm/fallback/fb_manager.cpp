#include "comm/fallback/fb_manager.h"

#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_manager.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

FallbackManagerWebsocket::FallbackManagerWebsocket() {
  auto client = std::make_shared<WebsocketClientManager>();
  if (client->start()) {
    client_ = std::move(client);
  } else {
    TLOG(error) << "FallbackManagerWebsocket: the web-socket client could not be started.";
    client->stop();
  }
}

FallbackManagerWebsocket::~FallbackManagerWebsocket() { stop(); }

bool FallbackManagerWebsocket::hasClient() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(client_);
}

std::shared_ptr<FallbackConnection> FallbackManagerWebsocket::createConnection(
    const std::shared_ptr<FallbackConnectionContext>& context) {
  std::shared_ptr<WebsocketClientManager> client;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    client = client_;
  }
  if (!client || !context) return nullptr;
  std::shared_ptr<WebsocketClientConnection> websocket =
      client->createConnection(context->websocketUrl);
  if (!websocket) return nullptr;
  return std::make_shared<FallbackConnectionWebsocket>(context, std::move(websocket));
}

void FallbackManagerWebsocket::stop() {
  std::shared_ptr<WebsocketClientManager> client;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    client = client_;
  }
  if (client) client->stop();
}

FallbackManager::FallbackManager(std::string name, unsigned threadCount)
    : name_(std::move(name)),
      tcpManager_(std::make_shared<FallbackConnectionManager>()),
      websocketManager_(std::make_shared<FallbackManagerWebsocket>()) {
  ioService_ = std::make_shared<TarvoIoService>(name_ + "_FB");
  TLOG(debug) << "Starting FallbackManager " << name_;
  ioService_->start(threadCount);
  websocketManager_->start();
}

FallbackManager::~FallbackManager() {
  stop();
  // The workers are joined: relays that still hold the service release it on other threads.
  websocketManager_.reset();
  tcpManager_.reset();
  ioService_.reset();
}

void FallbackManager::stop() {
  std::lock_guard<std::mutex> guard(stopLock_);
  if (stopped_) return;
  stopped_ = true;
  websocketManager_->stop();
  tcpManager_->stopAll();
  ioService_->stop();
}

std::shared_ptr<FallbackConnection> FallbackManager::createTcpConnection(
    const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context) return nullptr;
  const auto& gateway = context->gatewayEndpoint;
  if (gateway.address() == boost::asio::ip::address(boost::asio::ip::address_v4::any()) &&
      gateway.port() == 0) {
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    if (stopped_) return nullptr;
  }
  return FallbackConnectionTCP::create(ioService_, context, tcpManager_);
}

std::shared_ptr<FallbackConnection> FallbackManager::createWebsocketConnection(
    const std::shared_ptr<FallbackConnectionContext>& context) {
  return websocketManager_->createConnection(context);
}

}  // namespace tarvo
