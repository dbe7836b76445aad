/*
 * Creates relay connections over TCP or web-socket, keeps track of them and shuts them down in a
 * fixed order. FallbackManager hands its IO service and its TCP set to each TCP connection it
 * creates, while web-socket connections come from a client that is started on construction. The
 * process-wide registry is independent of that set: it holds raw pointers under its own mutex, and
 * the JSON dump calls into each registered connection while holding it.
 */
#include "comm/fallback/fb_manager.h"

#include <chrono>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include <json/value.h>
#include <boost/asio/ip/address_v4.hpp>

#include "base/log.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_tcp.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

void FallbackConnectionManager::add(const std::shared_ptr<FallbackConnection>& connection) {
  if (!connection) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The set compares by ownership, so adding the same connection twice leaves one entry.
  connections_.insert(connection);
}

void FallbackConnectionManager::remove(const std::shared_ptr<FallbackConnection>& connection) {
  if (!connection) return;
  bool member = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The erase count decides who closes: when two threads remove the same connection, one gets 1
    // and closes it, the other gets 0 and does nothing.
    member = connections_.erase(connection) > 0;
  }
  if (member) connection->close();
}

void FallbackConnectionManager::stopAll() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Closed from a copy: a close that removes its connection must not disturb the iteration.
  std::vector<std::shared_ptr<FallbackConnection>> members(connections_.begin(),
                                                           connections_.end());
  for (const auto& connection : members) connection->close();
  // The copy is destroyed before the guard, so a connection whose last reference it holds is
  // destroyed with the lock still held.
  connections_.clear();
}

std::size_t FallbackConnectionManager::size() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return connections_.size();
}

bool FallbackConnectionManager::contains(
    const std::shared_ptr<FallbackConnection>& connection) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return connections_.count(connection) > 0;
}

namespace {

struct Registration {
  bool webTransport = false;
  // Wall-clock time, which can be set back while the connection lives; the dump allows for a
  // negative age.
  std::chrono::system_clock::time_point created;
};

struct Registry {
  std::mutex mutex;
  std::map<const FallbackConnection*, Registration> entries;
};

// Never destroyed: connections may unregister from static destructors of other units.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

std::string endpointText(const Endpoint& endpoint) {
  return endpoint.body() != nullptr ? endpoint.body()->toString() : std::string();
}

}  // namespace

bool registerFallbackConnection(const FallbackConnection* connection, bool webTransport) {
  if (connection == nullptr) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  // Registering the same pointer again overwrites its entry, so its age restarts from zero.
  r.entries[connection] = Registration{webTransport, std::chrono::system_clock::now()};
  return true;
}

void unregisterFallbackConnection(const FallbackConnection* connection) {
  if (connection == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.entries.erase(connection);
}

Json::Value dumpFallbackConnections(Json::Value& json) {
  Registry& r = registry();
  // Held for the whole loop: a connection unregistering on another thread waits here, so its
  // pointer stays valid while it is read. This mutex is not recursive, so the connection methods
  // called below must not register or unregister.
  std::lock_guard<std::mutex> guard(r.mutex);
  const auto now = std::chrono::system_clock::now();
  // Earlier content of the argument is discarded, and an empty registry gives an empty array
  // rather than null.
  json = Json::Value(Json::arrayValue);
  for (const auto& [connection, record] : r.entries) {
    const TrafficCounters counters = connection->statistics();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - record.created).count();
    std::ostringstream nsi;
    nsi << connection->nsi();
    Json::Value item(Json::objectValue);
    item["name"] = connection->name();
    item["type"] = record.webTransport ? "HTTP" : "TCP";
    item["numread"] = Json::UInt(counters.numRead);
    item["readbytes"] = Json::UInt(counters.readBytes);
    item["numwrite"] = Json::UInt(counters.numWrite);
    item["writebytes"] = Json::UInt(counters.writeBytes);
    // Whole milliseconds, rounded down: 1999 microseconds gives 1. A negative age gives 0 instead
    // of wrapping to a huge unsigned value.
    item["ms"] = Json::UInt64(micros > 0 ? micros / 1000 : 0);
    item["state"] = connection->stateName();
    item["local"] = endpointText(connection->localEndpoint());
    item["remote"] = endpointText(connection->remoteEndpoint());
    item["nsi"] = nsi.str();
    json.append(item);
  }
  return json;
}

FallbackManagerWebsocket::FallbackManagerWebsocket() {
  auto client = std::make_shared<WebsocketClientManager>();
  if (client->start()) {
    // Stored only after a successful start, so a non-null member means the client did start. It is
    // not reset by stop, so hasClient stays true afterwards.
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
    // Copied so that the client is called without the mutex, and making a connection does not hold
    // up stop or hasClient.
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
  // Built from the member because the parameter has already been moved from.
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
  // Held until the workers are joined, so a second caller returns only once the first has finished
  // stopping.
  std::lock_guard<std::mutex> guard(stopLock_);
  if (stopped_) return;
  stopped_ = true;
  websocketManager_->stop();
  // Connections are closed while the workers still run, before the service is stopped.
  tcpManager_->stopAll();
  ioService_->stop();
}

std::shared_ptr<FallbackConnection> FallbackManager::createTcpConnection(
    const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context) return nullptr;
  const auto& gateway = context->gatewayEndpoint;
  // Both parts must be unset: the any-address with port 443 still goes on to create a connection.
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
