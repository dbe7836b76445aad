// The web-socket client: plain "ws" URIs only (no TLS). It owns the web-socket library's
// client endpoint, the event loop's own IO service and the client thread ("WsClientLoop")
// that runs it, and keeps every connection it made in a table until the connection is closed
// or the client stops.
//
// Use: `start` once, `createConnection` per connection (then the connection's `asyncConnect`),
// `stop` before dropping the last reference. Each connection holds a reference to its
// manager, so a manager with open connections lives until `stop` (or the closing of each
// connection). Every operation may be called from any thread, except that `stop` and the
// destructor must not wait on themselves: `stop` called on the client thread cannot join it.
//
// The web-socket library stays inside the implementation file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace tarvo {

class TarvoBasicThread;
class TarvoIoService;
class WebsocketClientConnection;

class WebsocketClientManager : public std::enable_shared_from_this<WebsocketClientManager> {
 public:
  // The web-socket library's connection handle (a weak reference to its connection).
  using Handle = std::weak_ptr<void>;

  // Builds the endpoint and the "WebsocketClient" IO service; nothing runs yet.
  WebsocketClientManager();
  // Stops the event loop if `stop` was never called, then releases everything.
  ~WebsocketClientManager();
  WebsocketClientManager(const WebsocketClientManager&) = delete;
  WebsocketClientManager& operator=(const WebsocketClientManager&) = delete;

  // Starts the "WebsocketClient" IO service (one idle worker), sets the library's logging
  // (silent unless `enableWebsocketStdoutLogging` is non-zero: then every channel goes to
  // standard output) and starts the client thread. True when running; false when the event
  // loop or its thread could not be set up. A second call returns true and does nothing.
  bool start();

  // A new connection for `uri` ("ws://host:port/path"), not yet connecting. Empty when the
  // manager is stopped (no log) or when the endpoint refuses the URI (malformed, not "ws",
  // manager not started): logged at error.
  std::shared_ptr<WebsocketClientConnection> createConnection(const std::string& uri);

  // Starts the connect (name resolution, TCP, opening handshake) of the library's connection
  // that `connection` holds. The connect runs on the client thread; this call only queues it.
  void connect(const std::shared_ptr<void>& connection);

  // Queues `length` bytes as one binary message on the connection of `handle`. `error` gets
  // the endpoint's immediate result: 0, or its value in the generic category. The client
  // thread then checks the send queue against kMaxSendQueueBytes.
  void sendPacket(const Handle& handle, const std::uint8_t* data, std::size_t length,
                  boost::system::error_code& error);
  // Queues each of `count` packets as one binary message, in order, under one lock and with
  // one send-queue check; stops at the first the endpoint refuses (its error in `error`).
  // Returns how many were queued.
  std::size_t sendPackets(const Handle& handle, const std::uint8_t* const* data,
                          const std::size_t* lengths, std::size_t count,
                          boost::system::error_code& error);

  // Removes the connection from the table and, if it was there, closes it with `code` (1000
  // "ok" by default) and stops it. Nothing when it was closed before or the manager has stopped.
  void closeConnection(const std::shared_ptr<WebsocketClientConnection>& connection,
                       std::uint16_t code = kCloseNormal, const std::string& reason = "ok");

  // Close codes of the web-socket protocol used by the client.
  static constexpr std::uint16_t kCloseNormal = 1000;
  // A bound of the client was passed (a receive or send queue full).
  static constexpr std::uint16_t kClosePolicyViolation = 1008;
  // Bytes (messages, pongs, close frames) waiting to be written on one connection: passing it
  // closes the connection with 1008 (a peer that does not read cannot make them pile up).
  static constexpr std::size_t kMaxSendQueueBytes = 1024 * 1024;

  // Refuses new connections, closes every connection with code 1001 (the close frames already
  // queued are written, the handshakes are not awaited), stops the event loop and joins the
  // client thread. The closes run on the client thread; when it has not run them within
  // kStopWait (stuck in a handler), the loop is stopped and they run here. A second call only
  // logs its trace line.
  void stop();
  static constexpr std::chrono::seconds kStopWait{5};

 private:
  struct Client;
  enum class Event { open, fail, close };

  std::shared_ptr<WebsocketClientConnection> find(const Handle& handle);
  void handleEvent(const Handle& handle, Event event);
  void handleMessage(const Handle& handle, std::string payload);
  // On the client thread: true when the connection's send queue is within its bound; else
  // closes it with 1008.
  bool checkSendQueue(const Handle& handle);
  // Closes every connection with 1001 and empties the table; on the client thread, or once
  // it has ended.
  void closeAll();
  void shutDownLoop(bool force);

  std::shared_ptr<Client> client_;
  std::mutex mutex_;
  bool stopped_ = false;
  bool started_ = false;
  std::map<Handle, std::shared_ptr<WebsocketClientConnection>, std::owner_less<Handle>>
      connections_;
  std::mutex threadMutex_;
  std::unique_ptr<TarvoBasicThread> clientThread_;
  std::shared_ptr<TarvoIoService> ioService_;
};

}  // namespace tarvo
