/*
 * Runs a gateway relay over a web-socket client connection supplied by the caller: connect, send
 * one handshake, check one reply, then pass packets through. The connect handler moves along the
 * handle methods, and errors on that path end in fail. An atomic state records the phase, and
 * since close may run on another thread, compare-and-exchange is used where a late step must not
 * overwrite the final state. A separate flag ensures that the web socket is closed once, whichever
 * of stop, close, a failure or the destructor comes first.
 */
#include "comm/fallback/fb_connection_websocket.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

namespace {

// Runs the handler later on the shared IO service, so a call that fails at once still completes
// asynchronously and does not re-enter its caller.
void postError(FallbackConnection::SendHandler handler, tarvoerr::Value value) {
  boost::asio::post(TarvoIoService::getIoService(),
                    [handler = std::move(handler), value] { handler(makeTarvoErrorCode(value)); });
}

}  // namespace

FallbackConnectionWebsocket::FallbackConnectionWebsocket(
    std::shared_ptr<FallbackConnectionContext> context,
    std::shared_ptr<WebsocketClientConnection> websocket)
    : websocket_(std::move(websocket)), context_(std::move(context)) {}

// Covers a connection dropped without stop or close; after an earlier close the flag turns this
// into a no-op.
FallbackConnectionWebsocket::~FallbackConnectionWebsocket() { closeWebsocket(); }

void FallbackConnectionWebsocket::asyncConnect(ConnectHandler handler) {
  state_ = kConnecting;
  // Testing both pointers here lets the later handshake steps use them without null checks.
  if (!websocket_ || !context_) {
    TLOG(error) << name() << " has no web-socket connection or no context.";
    state_ = kFailed;
    postError(std::move(handler), tarvoerr::connection_closed);
    return;
  }
  auto self = shared_from_this();
  websocket_->asyncConnect(
      [self, handler = std::move(handler)](const boost::system::error_code& error) {
        self->handleConnect(error, handler);
      });
}

// The state and the web socket are settled before the handler runs, so the handler already sees
// isClosed() true. kFailed replaces whatever state was there, kClosed included.
void FallbackConnectionWebsocket::fail(const boost::system::error_code& error,
                                       const ConnectHandler& handler) {
  state_ = kFailed;
  closeWebsocket();
  handler(error);
}

// exchange returns the previous flag, so of several threads arriving together just one gets false
// and calls close. A null web socket leaves the flag unset.
void FallbackConnectionWebsocket::closeWebsocket() {
  if (websocket_ && !websocketClosed_.exchange(true)) websocket_->close();
}

void FallbackConnectionWebsocket::handleConnect(const boost::system::error_code& error,
                                                const ConnectHandler& handler) {
  if (error) {
    fail(error, handler);
    return;
  }
  if (state_ != kConnecting) {
    // Closed while the web socket was connecting.
    fail(makeTarvoErrorCode(tarvoerr::connection_closed), handler);
    return;
  }
  state_ = kHandshake;
  std::optional<std::vector<std::uint8_t>> handshake = makeFallbackHandshake(prefix_, context_);
  if (!handshake) {
    TLOG(error) << name() << " cannot make fallback handshake packet.";
    fail(makeTarvoErrorCode(tarvoerr::fallback_handshake_packet), handler);
    return;
  }
  TLOG(trffc) << name() << " send Handshake(" << handshake->size() << ")";
  auto self = shared_from_this();
  // The client connection copies the bytes before the call returns.
  websocket_->asyncSendPacket(handshake->data(), handshake->size(),
                              [self, handler](const boost::system::error_code& sent) {
                                self->handleHandshakeSent(sent, handler);
                              });
}

void FallbackConnectionWebsocket::handleHandshakeSent(const boost::system::error_code& error,
                                                      const ConnectHandler& handler) {
  if (error) {
    TLOG(trace) << name() << " " << error.message();
    fail(error, handler);
    return;
  }
  auto self = shared_from_this();
  // reply_ is a member, so the self captured by the completion also keeps the receive buffer
  // alive.
  websocket_->asyncRecvPacket(
      reply_.data(), reply_.size(),
      [self, handler](const boost::system::error_code& received, std::size_t count) {
        self->handleHandshakeReceived(received, count, handler);
      });
}

void FallbackConnectionWebsocket::handleHandshakeReceived(const boost::system::error_code& error,
                                                          std::size_t count,
                                                          const ConnectHandler& handler) {
  if (error) {
    TLOG(trace) << name() << " ERROR reading handshake" << error.value() << ": " << error.message();
    fail(error, handler);
    return;
  }
  Packet packet(reply_.data(), count, Endpoint());
  // The reply must fill its message exactly: a 90-byte message whose packet states 80 is refused
  // with buffer_too_small before verification.
  if (packet.length() != count) {
    fail(makeTarvoErrorCode(tarvoerr::buffer_too_small), handler);
    return;
  }
  IBuffer received(reply_.data(), count);
  if (!verifyFallbackHandshake(received, packet, prefix_, context_)) {
    fail(makeTarvoErrorCode(tarvoerr::handshake_verification_failed), handler);
    return;
  }
  // close() may have run during the handshake. The exchange succeeds from kHandshake (2) alone; if
  // state_ is already 4, the data phase is not entered and the handler gets connection_closed.
  std::int32_t expected = kHandshake;
  if (!state_.compare_exchange_strong(expected, kData)) {
    fail(makeTarvoErrorCode(tarvoerr::connection_closed), handler);
    return;
  }
  TLOG(trace) << name() << " Handshake verified. starting DATA phase.";
  handler(error);
}

void FallbackConnectionWebsocket::asyncSendPacket(const std::uint8_t* data, std::size_t length,
                                                  SendHandler handler) {
  // One read of the atomic serves both the log and the test, so the two cannot disagree.
  // Overlapping sends are not refused here; they go straight to the web-socket client.
  const std::int32_t state = state_;
  TLOG(trace) << "FallbackConnectionWebsocket::asyncSendPacket state: " << state;
  if (state != kData) {
    postError(std::move(handler), tarvoerr::connection_closed);
    return;
  }
  auto self = shared_from_this();
  websocket_->asyncSendPacket(
      data, length, [self, handler = std::move(handler)](const boost::system::error_code& error) {
        if (error) {
          // A relay that cannot send is of no further use: close it so owners stop queueing.
          TLOG(debug) << self->name() << " send failed: " << error.message();
          // Just kData turns into kFailed, so a close() that came first keeps its kClosed.
          std::int32_t expected = kData;
          self->state_.compare_exchange_strong(expected, kFailed);
          self->closeWebsocket();
        }
        handler(error);
      });
  TLOG(trace) << "FallbackConnectionWebsocket::asyncSendPacket returned";
}

void FallbackConnectionWebsocket::asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                                                   BatchSendHandler handler) {
  if (state_ != kData) {
    // postError does not fit here, because a batch handler also takes the number sent, which is 0.
    boost::asio::post(TarvoIoService::getIoService(), [handler = std::move(handler)] {
      handler(makeTarvoErrorCode(tarvoerr::connection_closed), 0);
    });
    return;
  }
  // The views hold pointers and lengths, not copies of the bytes, and keep the order of the
  // packets.
  std::vector<WebsocketClientConnection::PacketView> views;
  views.reserve(packets.size());
  for (const auto& packet : packets) {
    views.emplace_back(static_cast<const std::uint8_t*>(packet.data()), packet.size());
  }
  auto self = shared_from_this();
  websocket_->asyncSendPackets(
      views, [self, handler = std::move(handler)](const boost::system::error_code& error,
                                                  std::size_t sent) {
        if (error) {
          TLOG(debug) << self->name() << " send failed: " << error.message();
          std::int32_t expected = kData;
          self->state_.compare_exchange_strong(expected, kFailed);
          self->closeWebsocket();
        }
        handler(error, sent);
      });
}

// The state is not tested: with a web socket present, the request goes to the client in any phase
// and the client decides the outcome.
void FallbackConnectionWebsocket::asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity,
                                                  RecvHandler handler) {
  TLOG(trace) << "FallbackConnectionWebsocket::asyncRecvPacket";
  if (!websocket_) {
    boost::asio::post(TarvoIoService::getIoService(), [handler = std::move(handler)] {
      handler(makeTarvoErrorCode(tarvoerr::connection_closed), 0);
    });
    return;
  }
  websocket_->asyncRecvPacket(buffer, capacity, std::move(handler));
}

// Leaves state_ as it was; owners learn of the stop through websocketClosed_, which isClosed also
// reads.
bool FallbackConnectionWebsocket::stop() {
  closeWebsocket();
  return true;
}

bool FallbackConnectionWebsocket::close() {
  std::int32_t state = state_;
  // A failed exchange reloads state, so the loop tests the newest value. Data (3) normally becomes
  // closed (4); if a failed send stores 5 in between, the exchange fails, state becomes 5 and the
  // loop ends with the failure kept.
  while (state != kFailed && state != kClosed && !state_.compare_exchange_weak(state, kClosed)) {
  }
  closeWebsocket();
  return true;
}

bool FallbackConnectionWebsocket::isClosed() const {
  const std::int32_t state = state_;
  return state == kClosed || state == kFailed || websocketClosed_;
}

// Both sides must set RELIABLE, and the answer returns to false once the connection leaves the
// data phase.
bool FallbackConnectionWebsocket::isReliable() const {
  return state_ == kData && context_ && (context_->localFlags & FbFlags::RELIABLE) != 0 &&
         (context_->remoteFlags & FbFlags::RELIABLE) != 0;
}

bool FallbackConnectionWebsocket::usedUnencryptedHandshake() const {
  return context_ && context_->unencryptedHandshake;
}

// Either side's KEEPALIVE is enough. Without a context there are no flags to read, so the answer
// is false.
bool FallbackConnectionWebsocket::wantsKeepAlive() const {
  if (!context_) return false;
  return ((context_->localFlags | context_->remoteFlags) & FbFlags::KEEPALIVE) != 0 ||
         !context_->unencryptedHandshake;
}

Nsi FallbackConnectionWebsocket::nsi() const { return context_ ? context_->nsi : Nsi(); }

std::string FallbackConnectionWebsocket::stateName() const {
  switch (state_.load()) {
    case kInit:
      return "FB_INIT";
    case kConnecting:
      return "FB_CONNECTING";
    case kHandshake:
      return "FB_HANDSHAKE";
    case kData:
      return "FB_DATA";
    case kClosed:
      return "FB_CLOSED";
    case kFailed:
      return "FB_FAILED";
    default:
      return "?";
  }
}

TrafficCounters FallbackConnectionWebsocket::statistics() const {
  return websocket_ ? websocket_->statistics() : TrafficCounters{};
}

// Both local flags are set here, so while they stay unchanged wantsKeepAlive is true whatever the
// gateway's flags are, but isReliable still depends on remoteFlags. Fields not assigned here keep
// their defaults.
std::shared_ptr<FallbackConnectionContext> makeWebsocketFallbackContext(
    const Nsi& nsi, const GatewayConnectionId& gatewayConnectionId, const std::string& url,
    std::int32_t role) {
  auto context = std::make_shared<FallbackConnectionContext>();
  context->nsi = nsi;
  context->gatewayConnectionId = gatewayConnectionId;
  context->websocketUrl = url;
  context->encrypted = false;
  context->role = role;
  context->localType = NP_GW_CONN_U_TYPE_WEBSOCKET;
  context->localFlags = FbFlags::RELIABLE | FbFlags::KEEPALIVE;
  return context;
}

}  // namespace tarvo
