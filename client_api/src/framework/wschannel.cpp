/*
 * Moves packets between established web-socket connections and the automata list. `startReceive`
 * and `onMessage` form a loop: a completed receive is made a message, posted, and followed by the
 * next receive. In the other direction `sendMessage` and `sendBuffer` check their input and hand
 * plain bytes to `sendData`, which copies them for an asynchronous send. The completion handlers
 * hold the channel and the arrays by shared pointer, so both outlive the pending operations.
 */
#include "framework/wschannel.h"

#include <cstring>
#include <utility>

#include "base/endpoint.h"
#include "base/log.h"
#include "comm/websocket/websocket_connection.h"
#include "framework/automatalist.h"
#include "framework/message.h"
#include "framework/networkmessagefactory.h"
#include "framework/packetmessage.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

WSChannelClient::WSChannelClient(std::shared_ptr<AutomataList> automataList,
                                 std::shared_ptr<NetworkMessageFactory> messageFactory)
    : NetworkChannel(std::move(automataList), std::move(messageFactory)) {}

WSChannelClient::~WSChannelClient() = default;

bool WSChannelClient::initialise(std::int32_t& /*reason*/) { return true; }

void WSChannelClient::startReceive(const std::shared_ptr<WebsocketConnection>& connection) {
  if (!connection) return;
  // A fresh buffer per packet: a message may keep referring to its bytes.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReceiveBufferSize]);
  // Taken before the call because the capture moves `buffer` out, and the order in which arguments
  // are evaluated is unspecified.
  std::uint8_t* data = buffer.get();
  connection->asyncRecvPacket(data, kReceiveBufferSize,
                              [self = shared_from_this(), connection, buffer = std::move(buffer)](
                                  const boost::system::error_code& outcome, std::size_t bytes) {
                                self->onMessage(outcome, bytes, connection, buffer);
                              });
}

void WSChannelClient::onMessage(const boost::system::error_code& outcome, std::size_t bytes,
                                const std::shared_ptr<WebsocketConnection>& connection,
                                const std::shared_ptr<std::uint8_t[]>& buffer) {
  TLOG(trace) << "WSChannelClient::onMessage";
  // Returning without a new receive ends the loop; the handler then drops its references to
  // connection and buffer.
  if (outcome) {
    TLOG(trace) << "WSChannelClient stop receiving more messages";
    return;
  }
  if (messageFactory_ && automataList_) {
    const std::weak_ptr<WebsocketConnection> weakConnection = connection;
    const std::weak_ptr<NetworkChannel> weakChannel = shared_from_this();
    const Endpoint endpoint(weakConnection, weakChannel);
    // Keeps the length inside the buffer: 1200 stays 1200, while a count above 65536 would be cut
    // to 65536.
    const std::size_t length = bytes < kReceiveBufferSize ? bytes : kReceiveBufferSize;
    // When the factory makes no message the packet is dropped, but the loop goes on.
    if (std::shared_ptr<Message> message =
            messageFactory_->create(buffer.get(), length, endpoint)) {
      automataList_->enqueueMessage(message);
    }
  }
  // Comes after the posting, so packets of one loop are enqueued in the order they were received.
  startReceive(connection);
}

bool WSChannelClient::canSendTo(const Endpoint& /*endpoint*/) { return false; }

bool WSChannelClient::sendData(const Endpoint& endpoint, const std::uint8_t* data,
                               std::int32_t length) {
  // Null both for an endpoint without a live connection and for a connection of another type.
  const std::shared_ptr<WebsocketConnection> connection =
      std::dynamic_pointer_cast<WebsocketConnection>(endpoint.websocketConnection());
  if (!connection) return false;
  // Must precede the casts below, where a length of -1 would become a huge unsigned size. Null
  // data is accepted with length 0 only, which sends an empty packet.
  if (length < 0 || (data == nullptr && length != 0)) return false;
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[static_cast<std::size_t>(length)]);
  if (length != 0) std::memcpy(copy.get(), data, static_cast<std::size_t>(length));
  // The raw pointer stays valid after `copy` is moved into the handler, since the array itself
  // does not move.
  const std::uint8_t* bytes = copy.get();
  connection->asyncSendPacket(
      bytes, static_cast<std::size_t>(length),
      [self = shared_from_this(), copy = std::move(copy)](
          const boost::system::error_code& outcome) { self->onSent(outcome, copy); });
  // True means the send was started, not that the packet went out.
  return true;
}

bool WSChannelClient::sendBuffer(const Endpoint& endpoint, const std::shared_ptr<Buffer>& buffer) {
  // `sendData` takes a signed 32-bit length; 2147483648 bytes would no longer fit, so such a
  // buffer is refused here.
  if (!buffer || buffer->size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return sendData(endpoint, buffer->begin(), static_cast<std::int32_t>(buffer->size()));
}

bool WSChannelClient::sendMessage(const Endpoint& endpoint,
                                  const std::shared_ptr<Message>& message) {
  if (!message) {
    TLOG(error) << name() << ": Got null message";
    return false;
  }
  auto* packetMessage = dynamic_cast<PacketMessage*>(message.get());
  if (packetMessage == nullptr) {
    TLOG(error) << name() << ": Received message of wrong type (not FacadeMessage): "
                << static_cast<const void*>(message.get());
    return false;
  }
  const int size = packetMessage->size();
  // This reference keeps the array alive until `sendData` has made its own copy.
  const std::shared_ptr<std::uint8_t[]> bytes = packetMessage->bytes();
  if (!bytes || size < 0) {
    TLOG(error) << name() << ": Error creating buffer for UDP message - or out of memory (" << size
                << " bytes) sending UDPMessage";
    return false;
  }
  TLOG(trace) << "Sending message to ep " << endpoint;
  return sendData(endpoint, bytes.get(), size);
}

void WSChannelClient::onSent(const boost::system::error_code& /*outcome*/,
                             const std::shared_ptr<std::uint8_t[]>& /*buffer*/) {
  // A failed send is not reported by this channel; the array is released with the handler.
}

}  // namespace tarvo
