#include "comm/websocket/client/websocket_client_manager.h"

#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <utility>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
using WsClient = websocketpp::client<websocketpp::config::asio_client>;
using WsConnectionPtr = WsClient::connection_ptr;
using WsMessagePtr = WsClient::message_ptr;

// The web-socket library's 64-bit byte-order helper finds out the host's byte order on its
// first call and keeps it in a function-local static that it writes without any guard. A
// sending thread framing a long message and the client thread reading a 64-bit frame length
// could make that first call at the same time (a data race). One call here, before any
// client thread or worker runs, settles the value; later calls only read it.
void settleByteOrderHelper() {
  static std::once_flag once;
  std::call_once(once, [] { (void)websocketpp::lib::net::_htonll(1); });
}
}  // namespace

// The endpoint with the IO service it owns. The client thread holds it too, so that the
// event loop never runs on a freed endpoint, whichever thread drops the manager.
struct WebsocketClientManager::Client {
  WsClient endpoint;
};

namespace {
// The client whose event loop runs on this thread, if any.
thread_local const void* tlsLoopClient = nullptr;

void runLoop(WsClient& endpoint, const std::string& name) {
  for (;;) {
    try {
      endpoint.run();
      return;
    } catch (const std::exception& e) {
      TLOG(error) << name << ": exception in the websocket event loop: " << e.what();
    } catch (...) {
      TLOG(error) << name << ": unknown exception in the websocket event loop";
    }
    if (endpoint.stopped()) return;
  }
}
}  // namespace

WebsocketClientManager::WebsocketClientManager()
    : client_(std::make_shared<Client>()),
      ioService_(std::make_shared<TarvoIoService>("WebsocketClient")) {
  TLOG(trace) << "WebsocketClientManager::WebsocketClientManager";
}

WebsocketClientManager::~WebsocketClientManager() {
  TLOG(trace) << "WebsocketClientManager::~WebsocketClientManager";
  shutDownLoop(true);
  clientThread_.reset();
  ioService_.reset();
}

bool WebsocketClientManager::start() {
  std::lock_guard<std::mutex> threadGuard(threadMutex_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (started_) return true;
  settleByteOrderHelper();
  ioService_->start(1);

  WsClient& endpoint = client_->endpoint;
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  if (Configuration::enableWebsocketStdoutLogging() != 0) {
    endpoint.get_alog().set_ostream(&std::cout);
    endpoint.get_elog().set_ostream(&std::cout);
    endpoint.set_access_channels(websocketpp::log::alevel::all);
    endpoint.set_error_channels(websocketpp::log::elevel::all);
  }

  websocketpp::lib::error_code ec;
  endpoint.init_asio(ec);
  if (ec) {
    TLOG(error) << "Websocket client could not be initialised: " << ec.message();
    return false;
  }
  // Packets are small messages that must not wait for the peer's delayed acknowledgement of
  // the one before (a sender's Nagle wait and a peer's delayed ACK cost tens of milliseconds).
  endpoint.set_tcp_post_init_handler([&endpoint](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    WsConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
    if (ec || !con) return;
    websocketpp::lib::asio::error_code ignored;
    con->get_socket().set_option(websocketpp::lib::asio::ip::tcp::no_delay(true), ignored);
  });
  endpoint.start_perpetual();

  auto thread = std::make_unique<TarvoBasicThread>();
  const bool running =
      thread->start("WsClientLoop", [client = client_](const std::string& name) mutable {
        tlsLoopClient = client.get();
        runLoop(client->endpoint, name);
        tlsLoopClient = nullptr;
        // Last holder when the manager went away on this thread: free the endpoint here,
        // after its loop has returned.
        client.reset();
      });
  if (!running) {
    endpoint.stop_perpetual();
    return false;
  }
  clientThread_ = std::move(thread);
  started_ = true;
  return true;
}

std::shared_ptr<WebsocketClientConnection> WebsocketClientManager::createConnection(
    const std::string& uri) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) return nullptr;

  websocketpp::lib::error_code ec;
  WsConnectionPtr con;
  if (started_) {
    con = client_->endpoint.get_connection(uri, ec);
  } else {
    ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
  }
  if (ec || !con) {
    TLOG(error) << "Websocket connection could not be created: " << ec.message()
                << ", address: " << uri;
    return nullptr;
  }

  auto connection = std::make_shared<WebsocketClientConnection>(shared_from_this(), con,
                                                                TarvoIoService::getIoService());
  connections_[connection->handle()] = connection;

  // The handlers find their object through the table, so closing a connection (removing it
  // from the table) is what releases it; the handlers themselves are never replaced while
  // the client thread may be calling them.
  std::weak_ptr<WebsocketClientManager> weak = weak_from_this();
  con->set_open_handler([weak](websocketpp::connection_hdl hdl) {
    if (auto self = weak.lock()) self->handleEvent(hdl, Event::open);
  });
  con->set_close_handler([weak](websocketpp::connection_hdl hdl) {
    if (auto self = weak.lock()) self->handleEvent(hdl, Event::close);
  });
  con->set_fail_handler([weak](websocketpp::connection_hdl hdl) {
    if (auto self = weak.lock()) self->handleEvent(hdl, Event::fail);
  });
  con->set_message_handler([weak](websocketpp::connection_hdl hdl, WsMessagePtr message) {
    if (auto self = weak.lock()) self->handleMessage(hdl, std::move(message->get_raw_payload()));
  });
  // A longer message could not be received anyway; the endpoint closes with 1009 "message too
  // big" instead of buffering it.
  con->set_max_message_size(WebsocketClientConnection::kMaxMessageSize);
  // A peer that pings but never reads would make the pongs pile up.
  con->set_ping_handler([weak](websocketpp::connection_hdl hdl, std::string) {
    auto self = weak.lock();
    return self && self->checkSendQueue(hdl);
  });
  return connection;
}

void WebsocketClientManager::connect(const std::shared_ptr<void>& connection) {
  // The endpoint's resolver is shared by all its connections and is not safe for concurrent
  // use, so every connect starts on the client thread.
  std::weak_ptr<WebsocketClientManager> weak = weak_from_this();
  Handle handle = connection;
  client_->endpoint.get_io_service().post([weak, handle]() {
    auto self = weak.lock();
    if (!self || !self->find(handle)) return;  // closed before its connect could start
    websocketpp::lib::error_code ec;
    WsConnectionPtr con = self->client_->endpoint.get_con_from_hdl(handle, ec);
    if (ec) return;
    self->client_->endpoint.connect(con);
  });
}

void WebsocketClientManager::sendPacket(const Handle& handle, const std::uint8_t* data,
                                        std::size_t length, boost::system::error_code& error) {
  sendPackets(handle, &data, &length, 1, error);
}

std::size_t WebsocketClientManager::sendPackets(const Handle& handle,
                                                const std::uint8_t* const* data,
                                                const std::size_t* lengths, std::size_t count,
                                                boost::system::error_code& error) {
  websocketpp::lib::error_code ec;
  std::size_t queued = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (; queued < count; ++queued) {
      client_->endpoint.send(handle, data[queued], lengths[queued],
                             websocketpp::frame::opcode::binary, ec);
      if (ec) break;
    }
  }
  error = boost::system::error_code(ec.value(), boost::system::generic_category());
  if (queued > 0) {
    // The queue's size is only read on the client thread, which is the one that drains it.
    std::weak_ptr<WebsocketClientManager> weak = weak_from_this();
    client_->endpoint.get_io_service().post([weak, handle]() {
      if (auto self = weak.lock()) self->checkSendQueue(handle);
    });
  }
  TLOG(trace) << "WebsocketClientManager::sendPackets " << queued << " of " << count;
  return queued;
}

bool WebsocketClientManager::checkSendQueue(const Handle& handle) {
  std::shared_ptr<WebsocketClientConnection> connection;
  {
    // Sends from other threads add to the queue under this lock; the client thread (this one)
    // is the only one that takes from it.
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return false;  // closed already
    websocketpp::lib::error_code ec;
    WsConnectionPtr con = client_->endpoint.get_con_from_hdl(handle, ec);
    if (ec || !con) return false;
    const std::size_t queued = con->get_buffered_amount();
    if (queued <= kMaxSendQueueBytes) return true;
    TLOG(warn) << "Websocket send queue holds " << queued << " bytes, more than "
               << kMaxSendQueueBytes << ": closing the connection with " << kClosePolicyViolation;
    connection = it->second;
  }
  closeConnection(connection, kClosePolicyViolation, "send queue full");
  return false;
}

void WebsocketClientManager::closeConnection(
    const std::shared_ptr<WebsocketClientConnection>& connection, std::uint16_t code,
    const std::string& reason) {
  decltype(connections_)::node_type removed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    removed = connections_.extract(connection->handle());
    if (removed.empty()) return;
    // The close runs on the client thread: the endpoint's handshake handlers change the
    // connection's state there without the state lock, so a close from another thread while
    // the handshake answer is read is a data race.
    if (tlsLoopClient == client_.get()) {
      websocketpp::lib::error_code ec;
      client_->endpoint.close(removed.key(), code, reason, ec);
    } else {
      client_->endpoint.get_io_service().post(
          [client = client_, handle = removed.key(), code, reason]() {
            websocketpp::lib::error_code ec;
            client->endpoint.close(handle, code, reason, ec);
          });
    }
    connection->stopFromManager();
  }
}

void WebsocketClientManager::stop() {
  bool closeOnLoop = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    TLOG(trace) << "WebsocketClientManager::stop";
    closeOnLoop = started_ && !connections_.empty();
    if (started_) client_->endpoint.stop_perpetual();
  }
  // A connection is touched only on the client thread: there its own handlers change its
  // state without the state lock, so closing it from this thread races with them.
  if (closeOnLoop && tlsLoopClient != client_.get()) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    std::weak_ptr<WebsocketClientManager> weak = weak_from_this();
    client_->endpoint.get_io_service().post([weak, done]() {
      if (auto self = weak.lock()) self->closeAll();
      done->set_value();
    });
    if (closed.wait_for(kStopWait) != std::future_status::ready) {
      // The loop is stuck in a handler: end it, and close what is left once nothing runs.
      TLOG(error) << "WebsocketClientManager::stop: the client thread did not close its "
                     "connections in time";
      shutDownLoop(true);
    }
  }
  closeAll();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_) {
      // Stop behind the close frames just queued, so they still go out; the closing
      // handshakes are not awaited.
      WsClient* endpoint = &client_->endpoint;
      endpoint->get_io_service().post([endpoint]() { endpoint->stop(); });
    }
  }
  shutDownLoop(false);
}

void WebsocketClientManager::closeAll() {
  decltype(connections_) closed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& entry : connections_) {
      websocketpp::lib::error_code ec;
      client_->endpoint.close(entry.first, websocketpp::close::status::going_away, "", ec);
      entry.second->stopFromManager();
    }
    closed.swap(connections_);
  }
  // Each connection holds the manager: drop them outside the lock.
  closed.clear();
}

std::shared_ptr<WebsocketClientConnection> WebsocketClientManager::find(const Handle& handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

void WebsocketClientManager::handleEvent(const Handle& handle, Event event) {
  std::shared_ptr<WebsocketClientConnection> connection = find(handle);
  if (!connection) {
    // Closed while it was connecting (the endpoint cannot close a connection before it is
    // open): do not leave it open for nobody.
    if (event == Event::open) {
      websocketpp::lib::error_code ec;
      client_->endpoint.close(handle, websocketpp::close::status::normal, "ok", ec);
    }
    return;
  }
  switch (event) {
    case Event::open:
      connection->onOpen(handle);
      break;
    case Event::fail:
      connection->onFail(handle);
      break;
    case Event::close:
      connection->onClose(handle);
      break;
  }
}

void WebsocketClientManager::handleMessage(const Handle& handle, std::string payload) {
  if (std::shared_ptr<WebsocketClientConnection> connection = find(handle)) {
    connection->onMessage(handle, std::move(payload));
  }
}

void WebsocketClientManager::shutDownLoop(bool force) {
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (!clientThread_) return;
  if (force) {
    try {
      client_->endpoint.stop_perpetual();
      client_->endpoint.stop();
    } catch (const std::exception& e) {
      TLOG(error) << "Stopping the websocket event loop failed: " << e.what();
    }
  }
  if (tlsLoopClient == client_.get()) {
    // On the client thread itself (the manager's last reference went in one of its
    // handlers): the loop returns after this handler and the thread frees the endpoint.
    if (force) {
      clientThread_->detach();
    } else {
      TLOG(error) << "WebsocketClientManager::stop called on its own client thread, "
                     "which cannot be joined";
    }
    return;
  }
  clientThread_->join();
}

}  // namespace tarvo
