// The base of the channels through which automata exchange packets with peers: the UDP
// channel and the web-socket channel. A network channel turns what it receives into messages
// with its message factory and posts them into the automata list; it sends bytes, buffers and
// serialisable messages to endpoints. Endpoints hold weak references to the channel a packet
// came through, so that an answer goes back the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/endpoint_reference.h"
#include "framework/channel.h"

class AutomataList;
class Message;
class NetworkMessageFactory;

namespace tarvo {
class Buffer;
class Endpoint;
}  // namespace tarvo

class NetworkChannel : public Channel, public tarvo::EndpointChannel {
 public:
  NetworkChannel(std::shared_ptr<AutomataList> automataList,
                 std::shared_ptr<NetworkMessageFactory> messageFactory)
      : messageFactory_(std::move(messageFactory)), automataList_(std::move(automataList)) {}

  // Whether this channel can address the endpoint at all.
  virtual bool canSendTo(const tarvo::Endpoint& endpoint) = 0;
  // Sends a copy of `length` bytes; true when handed to the transport (the outcome is only
  // logged). Any thread.
  virtual bool sendData(const tarvo::Endpoint& endpoint, const std::uint8_t* data,
                        std::int32_t length) = 0;
  // Sends the buffer's whole region.
  virtual bool sendBuffer(const tarvo::Endpoint& endpoint,
                          const std::shared_ptr<tarvo::Buffer>& buffer) = 0;
  // Sends the bytes of a serialisable message; false for an empty or unsuitable message.
  virtual bool sendMessage(const tarvo::Endpoint& endpoint,
                           const std::shared_ptr<Message>& message) = 0;

  const std::shared_ptr<NetworkMessageFactory>& messageFactory() const { return messageFactory_; }
  const std::shared_ptr<AutomataList>& automataList() const { return automataList_; }

 protected:
  std::shared_ptr<NetworkMessageFactory> messageFactory_;
  std::shared_ptr<AutomataList> automataList_;
};

// The network channel an endpoint refers to; null when it has none or the channel is gone.
std::shared_ptr<NetworkChannel> networkChannelOf(const tarvo::Endpoint& endpoint);
