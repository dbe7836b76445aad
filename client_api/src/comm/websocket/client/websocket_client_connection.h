// One connection of the web-socket client (WebsocketClientManager) as a packet connection:
// connect with a completion handler, send one packet as one binary message, receive one
// packet per incoming message into the caller's buffer, close.
//
// Every completion handler (connect, send, receive) is posted to the library's shared IO
// service and runs on one of its workers, never inside the call that started it and never on
// the client thread; a receive asked for inside a receive's completion gets the next stored
// message in the same worker turn once that completion returned (a bounded number in a row),
// so a receive loop takes a backlog without one IO round per message. Messages that arrive
// before a receive asks for them are stored (at most
// kMaxQueuedMessages and kMaxQueuedBytes, each at most kMaxMessageSize bytes) and handed out in
// arrival order. Objects
// are made only by `WebsocketClientManager::createConnection` and always owned through
// std::shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "comm/websocket/websocket_connection.h"
#include "util/traffic_counters.h"

namespace boost::asio {
class io_context;
}

namespace tarvo {

class WebsocketClientManager;
template <class Item>
class AsyncQueue;

class WebsocketClientConnection final
    : public WebsocketConnection,
      public std::enable_shared_from_this<WebsocketClientConnection> {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;

  // The largest message received: the size of the buffer a relay's reply is received into. A
  // longer one closes the connection with 1009 "message too big".
  static constexpr std::size_t kMaxMessageSize = 65536;
  // Messages stored for receives not yet asked for: one more message, or one that takes the
  // stored bytes past kMaxQueuedBytes, closes the connection with 1008 (at most 4 MB held per
  // connection). Bounded by bytes, not by a count of large messages alone: a relayed stream
  // brings bursts of hundreds of small packets that a busy receiver takes a moment to collect.
  static constexpr std::size_t kMaxQueuedMessages = 4096;
  static constexpr std::size_t kMaxQueuedBytes = 64 * kMaxMessageSize;
  // The web-socket library's connection handle (a weak reference to its connection).
  using Handle = std::weak_ptr<void>;

  // Called by the manager only. `connection` keeps the web-socket library's connection alive;
  // `executor` is where the completion handlers are posted.
  WebsocketClientConnection(std::shared_ptr<WebsocketClientManager> manager,
                            std::shared_ptr<void> connection, boost::asio::io_context& executor);
  ~WebsocketClientConnection() override;
  WebsocketClientConnection(const WebsocketClientConnection&) = delete;
  WebsocketClientConnection& operator=(const WebsocketClientConnection&) = delete;

  // Starts the connect. The handler is posted once: TarvoError 0 when the connection opens,
  // TarvoError 7 ("Connection is closed") when it fails, closes or is stopped first (at once
  // when the connection is already stopped). A second call before completion replaces the
  // stored handler, which is then never called, and does not start a second connect; a call
  // on an open connection gets TarvoError 0.
  void asyncConnect(ConnectHandler handler);

  // Asks the manager to close this connection (close code 1000 "ok"); a pending connect gets
  // TarvoError 7 and waiting receives TarvoError 2. A second call does nothing more.
  void close() override;
  // Queues the bytes as one binary message (copied before the call returns). The handler gets
  // the client's immediate result: 0, or the client's error value in the generic category
  // (connection not open, closed, ...). Counted as sent whatever the result.
  void asyncSendPacket(const std::uint8_t* data, std::size_t length, SendHandler handler) override;
  // (error, packets queued): the count before the first refused one.
  using BatchSendHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using PacketView = std::pair<const std::uint8_t*, std::size_t>;
  // Queues each packet as one binary message, in order, as `asyncSendPacket` one after the
  // other would, but with one posted completion: how many were queued and the error of the
  // first refused (the later ones are not tried). The bytes are copied before the call returns.
  void asyncSendPackets(const std::vector<PacketView>& packets, BatchSendHandler handler);
  // Completes with the next message copied into `buffer` and its length; TarvoError 5
  // ("Packet too large") and 0 when it is longer than `capacity` (the message is lost);
  // TarvoError 2 ("stopped") and 0 once the connection is stopped. Text and binary messages
  // are both delivered.
  void asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity, ReceiveHandler handler) override;

  // A copy of the traffic counters (packets and bytes delivered and sent). Any thread.
  TrafficCounters statistics() const { return counters_.snapshot(); }
  // The web-socket library's handle of this connection.
  Handle handle() const { return connection_; }

  // Web-socket events, called by the manager on its client thread.
  void onOpen(const Handle& handle);
  void onFail(const Handle& handle);
  void onClose(const Handle& handle);
  void onMessage(const Handle& handle, std::string payload);
  // Called by the manager (under its lock) when it closes this connection or stops: marks the
  // connection stopped, fails waiting receives and the pending connect (posted, not called).
  void stopFromManager();

 private:
  void failConnect();
  void packetPopped(const boost::system::error_code& error, const std::string& payload,
                    std::uint8_t* buffer, std::size_t capacity, const ReceiveHandler& handler);

  std::shared_ptr<WebsocketClientManager> manager_;
  std::shared_ptr<void> connection_;
  AtomicTrafficCounters counters_;
  boost::asio::io_context& executor_;
  std::unique_ptr<AsyncQueue<std::string>> receiveQueue_;
  std::atomic<std::size_t> queuedBytes_{0};  // bytes of the messages stored in the queue
  ConnectHandler connectHandler_;
  std::mutex mutex_;
  bool stopped_ = false;
  bool connectStarted_ = false;
  bool opened_ = false;
};

}  // namespace tarvo
