/*
 * Carries one websocket connection between a manager, which owns the network side, and callers
 * that wait with handlers. Connect and send results are posted to the IO service, and incoming
 * messages pass through a bounded queue that pairs them with pending receives. One mutex guards
 * the connect handler and the opened and stopped flags, while an atomic counter limits the bytes
 * queued. Failure and closing go through the manager, and stopFromManager ends the queue and any
 * connect still waiting.
 */
#include "comm/websocket/client/websocket_client_connection.h"

#include <algorithm>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/websocket/client/async_queue.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "util/tarvo_error.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

// The IO service is held by reference here and in the queue, so it must outlive the connection.
WebsocketClientConnection::WebsocketClientConnection(
    std::shared_ptr<WebsocketClientManager> manager, std::shared_ptr<void> connection,
    boost::asio::io_context& executor)
    : manager_(std::move(manager)),
      connection_(std::move(connection)),
      executor_(executor),
      receiveQueue_(std::make_unique<AsyncQueue<std::string>>(executor, kMaxQueuedMessages)) {
  TLOG(trace) << "WebsocketClientConnection::WebsocketClientConnection";
}

WebsocketClientConnection::~WebsocketClientConnection() {
  TLOG(trace) << "WebsocketClientConnection::~WebsocketClientConnection";
}

// The handler is never run inside this call, not even when the result is already known, so a
// caller may hold its own locks.
void WebsocketClientConnection::asyncConnect(ConnectHandler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) {
    boost::asio::post(executor_, [handler = std::move(handler)]() {
      handler(makeTarvoErrorCode(tarvoerr::connection_closed));
    });
    return;
  }
  TLOG(trace) << "WebsocketClientConnection::asyncConnect";
  if (opened_) {
    boost::asio::post(executor_, [handler = std::move(handler)]() {
      handler(makeTarvoErrorCode(tarvoerr::success));
    });
    return;
  }
  connectHandler_ = std::move(handler);
  // A second connect of the same connection would abort the first one in the endpoint.
  if (connectStarted_) return;
  connectStarted_ = true;
  // The manager only queues the connect on its client thread, so no event can come back
  // into this object while the lock is held.
  manager_->connect(connection_);
}

void WebsocketClientConnection::onOpen(const Handle&) {
  TLOG(trace) << "WebsocketClientConnection::onOpen";
  std::lock_guard<std::mutex> guard(mutex_);
  opened_ = true;
  if (!connectHandler_) return;
  boost::asio::post(executor_, [handler = std::move(connectHandler_)]() {
    handler(makeTarvoErrorCode(tarvoerr::success));
  });
  // A moved-from std::function is in an unspecified state; clearing it makes the emptiness test
  // reliable, so that a later failConnect does not complete the same connect twice.
  connectHandler_ = nullptr;
}

// Does nothing once onOpen has taken the handler, so the close and stop paths can call it without
// checking.
void WebsocketClientConnection::failConnect() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!connectHandler_) return;
  boost::asio::post(executor_, [handler = std::move(connectHandler_)]() {
    handler(makeTarvoErrorCode(tarvoerr::connection_closed));
  });
  connectHandler_ = nullptr;
}

void WebsocketClientConnection::onFail(const Handle&) {
  TLOG(trace) << "WebsocketClientConnection::onFail";
  failConnect();
  close();
}

void WebsocketClientConnection::onClose(const Handle&) {
  TLOG(trace) << "WebsocketClientConnection::onClose " << static_cast<const void*>(this);
  failConnect();
  close();
}

void WebsocketClientConnection::close() {
  TLOG(trace) << "WebsocketClientConnection::close " << static_cast<const void*>(this);
  // shared_from_this needs a shared_ptr owner, so this must not be called from the constructor or
  // destructor.
  manager_->closeConnection(shared_from_this());
}

void WebsocketClientConnection::stopFromManager() {
  {
    // The lock ends before failConnect, which takes the same non-recursive mutex. The flag is set
    // before the queue stops, so that onMessage can tell a stopped queue from a full one.
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  TLOG(trace) << "WebsocketClientConnection::stopFromManager";
  receiveQueue_->stop();
  failConnect();
}

void WebsocketClientConnection::asyncSendPacket(const std::uint8_t* data, std::size_t length,
                                                SendHandler handler) {
  TLOG(trace) << "WebsocketClientConnection::asyncSendPacket";
  boost::system::error_code error;
  // The packet goes to the manager before this returns; only the completion is posted. The write
  // is counted even when the manager reports an error.
  manager_->sendPacket(connection_, data, length, error);
  counters_.countWrite(length);
  boost::asio::post(executor_, [handler = std::move(handler), error]() { handler(error); });
}

void WebsocketClientConnection::asyncSendPackets(const std::vector<PacketView>& packets,
                                                 BatchSendHandler handler) {
  std::vector<const std::uint8_t*> data;
  std::vector<std::size_t> lengths;
  data.reserve(packets.size());
  lengths.reserve(packets.size());
  for (const PacketView& packet : packets) {
    data.push_back(packet.first);
    lengths.push_back(packet.second);
  }
  boost::system::error_code error;
  const std::size_t queued =
      manager_->sendPackets(connection_, data.data(), lengths.data(), packets.size(), error);
  // As for single sends, the refused one counts too.
  for (std::size_t i = 0; i < std::min(packets.size(), queued + (error ? 1 : 0)); ++i) {
    // With 5 packets, 2 queued and an error, 3 are counted; the minimum keeps the index inside the
    // batch.
    counters_.countWrite(lengths[i]);
  }
  boost::asio::post(executor_,
                    [handler = std::move(handler), error, queued]() { handler(error, queued); });
}

void WebsocketClientConnection::asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity,
                                                ReceiveHandler handler) {
  TLOG(trace) << "WebsocketClientConnection::asyncRecvPacket " << static_cast<const void*>(this);
  // The captured self keeps the connection alive while the receive waits. The buffer is only
  // borrowed and must stay valid until the handler runs.
  receiveQueue_->asyncPop(
      [self = shared_from_this(), buffer, capacity, handler = std::move(handler)](
          const boost::system::error_code& error, const std::string& payload) {
        self->packetPopped(error, payload, buffer, capacity, handler);
      });
}

void WebsocketClientConnection::onMessage(const Handle&, std::string payload) {
  TLOG(trace) << "WebsocketClientConnection::onMessage " << static_cast<const void*>(this);
  // Taken first because the payload is moved into the queue below.
  const std::size_t size = payload.size();
  // The bytes are reserved before the check, so messages arriving at the same time cannot both
  // slip under the limit. Over the limit, the push is not tried and the reservation is undone
  // below.
  if (queuedBytes_.fetch_add(size) + size <= kMaxQueuedBytes &&
      receiveQueue_->push(std::move(payload))) {
    return;
  }
  queuedBytes_.fetch_sub(size);
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped = stopped_;
  }
  // A refusal after the stop is expected and needs no second close. Otherwise a message has been
  // lost, and the connection is closed rather than continued with a gap.
  if (stopped) return;
  TLOG_LIMITED(warn) << "Websocket receive queue full (" << kMaxQueuedMessages << " messages or "
                     << kMaxQueuedBytes << " bytes): closing the connection with "
                     << WebsocketClientManager::kClosePolicyViolation;
  manager_->closeConnection(shared_from_this(), WebsocketClientManager::kClosePolicyViolation,
                            "receive queue full");
}

void WebsocketClientConnection::packetPopped(const boost::system::error_code& error,
                                             const std::string& payload, std::uint8_t* buffer,
                                             std::size_t capacity, const ReceiveHandler& handler) {
  TLOG(trace) << "WebsocketClientConnection::packetPopped " << static_cast<const void*>(this);
  // Gives back what onMessage reserved, also for a message that turns out too large below. With an
  // error no message was taken from the queue.
  if (!error) queuedBytes_.fetch_sub(payload.size());
  if (error) {
    handler(error, 0);
    return;
  }
  // A message that does not fit is dropped whole, never cut short; the next receive gets the one
  // after it.
  if (payload.size() > capacity) {
    handler(makeTarvoErrorCode(tarvoerr::packet_too_large), 0);
    return;
  }
  counters_.countRead(payload.size());
  std::copy(payload.begin(), payload.end(), buffer);
  handler(error, payload.size());
}

}  // namespace tarvo
