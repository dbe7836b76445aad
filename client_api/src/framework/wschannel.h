// The web-socket channel: the network channel over which automata exchange protocol packets
// with a gateway through web-socket connections when UDP cannot be used.
//
// It opens no connections: the connect automaton hands it each web-socket connection once it
// is established (`startReceive`). From then on every packet of that connection becomes a
// message through the application's message factory and is posted into the automata list; the
// message's endpoint names the connection and this channel, so answers go back the same way.
// The channel keeps no connection and no mutable state: each pending receive holds its
// connection, each endpoint refers to connection and channel weakly. A connection's receive
// loop ends when a receive completes with an error. Create with std::make_shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "framework/networkchannel.h"

namespace tarvo {

class WebsocketConnection;

class WSChannelClient : public NetworkChannel,
                        public std::enable_shared_from_this<WSChannelClient> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 65536;

  WSChannelClient(std::shared_ptr<AutomataList> automataList,
                  std::shared_ptr<NetworkMessageFactory> messageFactory);
  ~WSChannelClient() override;

  // True; the reason is not written.
  bool initialise(std::int32_t& reason) override;
  bool start() override { return true; }
  // Nothing: receive loops end with their connections.
  void join() override {}
  void stop() override {}
  std::string name() const override { return "WSChannelClient"; }

  // Starts receiving the packets of `connection`, each into a fresh 65536-byte buffer.
  void startReceive(const std::shared_ptr<WebsocketConnection>& connection);

  // False for every endpoint: senders pick this channel through the endpoint a message came
  // with.
  bool canSendTo(const Endpoint& endpoint) override;
  // A copy of the bytes as one packet on the endpoint's connection; false without a line when
  // the endpoint has no live connection. The send's outcome is not reported.
  bool sendData(const Endpoint& endpoint, const std::uint8_t* data, std::int32_t length) override;
  bool sendBuffer(const Endpoint& endpoint, const std::shared_ptr<Buffer>& buffer) override;
  // Only packet (facade) messages; false with an error line for anything else.
  bool sendMessage(const Endpoint& endpoint, const std::shared_ptr<Message>& message) override;

 private:
  void onMessage(const boost::system::error_code& outcome, std::size_t bytes,
                 const std::shared_ptr<WebsocketConnection>& connection,
                 const std::shared_ptr<std::uint8_t[]>& buffer);
  void onSent(const boost::system::error_code& outcome,
              const std::shared_ptr<std::uint8_t[]>& buffer);
};

}  // namespace tarvo
