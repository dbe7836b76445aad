// The relay connection to a gateway over a web socket: connect the web-socket client
// connection, send GW_CONN_U, read the gateway's reply into a buffer of its own, then move
// whole peer packets (one per web-socket message) in the data phase.
//
// Completions run on the library's shared IO service (where the web-socket client connection
// posts them); queries may come from any thread. Every pending completion holds a strong
// reference. A connection that fails (connect, handshake, a data-phase send) is closed: its
// web-socket connection is closed and `isClosed` reports true, so owners do not queue on it.
// Messages that arrive before a receive asks for them wait in the web-socket client
// connection's own bounded queue; this class keeps none of its own.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/instance_tracker.h"
#include "comm/fallback/fb_connection_base.h"

namespace tarvo {

class WebsocketClientConnection;

class FallbackConnectionWebsocket
    : public FallbackConnection,
      public std::enable_shared_from_this<FallbackConnectionWebsocket> {
 public:
  // States: 0 init, 1 connecting, 2 handshake, 3 data, 4 closed (by `close`), 5 failed.
  static constexpr std::int32_t kInit = 0;
  static constexpr std::int32_t kConnecting = 1;
  static constexpr std::int32_t kHandshake = 2;
  static constexpr std::int32_t kData = 3;
  static constexpr std::int32_t kClosed = 4;
  static constexpr std::int32_t kFailed = 5;
  // The largest gateway reply accepted; a longer message fails the receive (TarvoError 5).
  static constexpr std::size_t kReplyCapacity = 65556;

  FallbackConnectionWebsocket(std::shared_ptr<FallbackConnectionContext> context,
                              std::shared_ptr<WebsocketClientConnection> websocket);
  ~FallbackConnectionWebsocket() override;

  // Errors: the web-socket connect's (TarvoError 7); TarvoError 8 when the handshake cannot be
  // built; the send or receive error of the handshake (TarvoError 5 for a reply over
  // kReplyCapacity); TarvoError 4 when the reply's length field disagrees with the message;
  // TarvoError 9 when the reply is rejected; TarvoError 7 when a null web socket or context was
  // given. Every failure closes the connection.
  void asyncConnect(ConnectHandler handler) override;
  // Outside the data phase: TarvoError 7, posted; nothing is sent. A failed send closes it.
  void asyncSendPacket(const std::uint8_t* data, std::size_t length, SendHandler handler) override;
  // Hands every packet to the web-socket client at once (one message each, in order) and
  // completes once; a refused packet fails it and the later ones, and closes the connection.
  void asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                        BatchSendHandler handler) override;
  void asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity, RecvHandler handler) override;
  // Closes the web-socket connection (true).
  bool stop() override;
  // Closes the web-socket connection; state closed unless it had failed. True.
  bool close() override;
  bool isDataPhase() const override { return state_ == kData; }
  bool isClosed() const override;
  bool isReliable() const override;
  bool usedUnencryptedHandshake() const override;
  bool wantsKeepAlive() const override;
  Nsi nsi() const override;
  std::string name() const override { return "websocket"; }
  Endpoint remoteEndpoint() const override { return Endpoint(); }
  Endpoint localEndpoint() const override { return Endpoint(); }
  // "FB_INIT" ... "FB_DATA", "FB_CLOSED", "FB_FAILED".
  std::string stateName() const override;
  TrafficCounters statistics() const override;

  std::int32_t state() const { return state_; }

 private:
  void handleConnect(const boost::system::error_code& error, const ConnectHandler& handler);
  void handleHandshakeSent(const boost::system::error_code& error, const ConnectHandler& handler);
  void handleHandshakeReceived(const boost::system::error_code& error, std::size_t count,
                               const ConnectHandler& handler);
  // Records the failure, closes the web socket and reports `error` to the handler.
  void fail(const boost::system::error_code& error, const ConnectHandler& handler);
  void closeWebsocket();

  std::atomic<std::int32_t> state_{kInit};
  InstanceTracker tracker_{"tarvo::FallbackConnectionWebsocket"};
  std::array<std::uint8_t, kReplyCapacity> reply_{};
  std::shared_ptr<WebsocketClientConnection> websocket_;
  const std::string prefix_;
  std::shared_ptr<FallbackConnectionContext> context_;
  std::atomic<bool> websocketClosed_{false};
};

// The context of a web-socket relay as the connect attempt fills it: always plain (GW_CONN_U),
// transport kind WEBSOCKET, RELIABLE and KEEPALIVE.
std::shared_ptr<FallbackConnectionContext> makeWebsocketFallbackContext(
    const Nsi& nsi, const GatewayConnectionId& gatewayConnectionId, const std::string& url,
    std::int32_t role);

}  // namespace tarvo
