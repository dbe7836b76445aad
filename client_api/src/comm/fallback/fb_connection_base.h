// A relay (fall-back) connection to a gateway, its context, and the gateway handshake that every
// relay connection runs right after its transport connected: GW_CONN (protected: certificate,
// signed ids, ids encrypted for the gateway) or GW_CONN_U (plain nonce with transport kind and
// relay flags).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "util/gateway_connection_id.h"
#include "util/traffic_counters.h"

namespace tarvo {

class CryptoContext;
class IBuffer;
class Packet;

// Relay flags (one byte).
struct FbFlags {
  static constexpr std::uint8_t RELIABLE = 1;
  static constexpr std::uint8_t KEEPALIVE = 2;
  static constexpr std::uint8_t Client = 4;
  static constexpr std::uint8_t Server = 8;
};

// Transport kinds (one byte).
constexpr std::uint8_t NP_GW_CONN_U_TYPE_TCP = 0;
constexpr std::uint8_t NP_GW_CONN_U_TYPE_WEBSOCKET = 1;

// One relay connection. Completion handlers run on the relay's IO threads; the queries may be
// called from any thread.
class FallbackConnection {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;
  using SendHandler = std::function<void(const boost::system::error_code&)>;
  using RecvHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
  // (error, packets sent): the packets before the count went out whole; on an error the rest
  // failed with it.
  using BatchSendHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

  virtual ~FallbackConnection() = default;

  // Opens the transport and runs the gateway handshake; the handler runs once, with success
  // only when the reply was verified and the data phase began.
  virtual void asyncConnect(ConnectHandler handler) = 0;
  // Sends one whole encoded packet; the handler runs once when it has gone or failed.
  virtual void asyncSendPacket(const std::uint8_t* data, std::size_t length,
                               SendHandler handler) = 0;
  // Sends whole encoded packets in order, with the same bytes on the wire as one
  // `asyncSendPacket` after the other; the handler runs once, when all have gone or one failed
  // (the later ones are not tried). This form sends them one after the other; a transport that
  // can write them at once overrides it. The handler keeps what must live until it ran.
  virtual void asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                                BatchSendHandler handler);
  // As `asyncSendPackets`, but a transport that can write in the caller's thread without
  // blocking does so first: true when every byte went out at once (the send is over and the
  // handler is dropped unrun); false when the send goes on, and the handler runs as for
  // `asyncSendPackets`. This form always goes on.
  virtual bool sendPacketsNow(std::vector<boost::asio::const_buffer> packets,
                              BatchSendHandler handler) {
    asyncSendPackets(std::move(packets), std::move(handler));
    return false;
  }
  // Runs `kick`, which starts the next write, where this relay starts its writes: at once in
  // the caller's thread here (a transport whose sends only queue for a thread of its own); a
  // relay whose socket only its IO thread may touch posts it there.
  virtual void runWriteKick(std::function<void()> kick) { kick(); }
  // Receives one relay message into the caller's buffer; the handler gets the byte count.
  virtual void asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity, RecvHandler handler) = 0;
  // The owner's request to end the connection (true).
  virtual bool stop() = 0;
  // Ends the transport.
  virtual bool close() = 0;
  virtual bool isDataPhase() const = 0;
  virtual bool isClosed() const = 0;
  // In the data phase and both flag bytes contain RELIABLE.
  virtual bool isReliable() const = 0;
  // Accepted through a GW_CONN_U reply.
  virtual bool usedUnencryptedHandshake() const = 0;
  // KEEPALIVE in the local or remote flags, or not accepted through GW_CONN_U.
  virtual bool wantsKeepAlive() const = 0;
  virtual Nsi nsi() const = 0;
  // The connection's name, also its log prefix.
  virtual std::string name() const = 0;
  virtual Endpoint remoteEndpoint() const = 0;
  virtual Endpoint localEndpoint() const = 0;
  virtual std::string stateName() const = 0;
  virtual TrafficCounters statistics() const = 0;
};

// The parameters and negotiated results of one relay connection. The connect attempt fills the
// plain fields before connecting; the handshake writes the atomic ones, which the connection's
// queries read on other threads.
struct FallbackConnectionContext {
  Nsi nsi;
  GatewayConnectionId gatewayConnectionId;
  std::uint8_t version = 2;
  bool encrypted = false;
  // 1 client, 2 server: adds the Client or Server flag to localFlags when GW_CONN_U is built.
  std::int32_t role = 0;
  boost::asio::ip::tcp::endpoint gatewayEndpoint{boost::asio::ip::address_v4::any(), 0};
  std::string websocketUrl;
  std::shared_ptr<CryptoContext> crypto;
  std::atomic<std::uint8_t> localFlags{0};
  std::atomic<std::uint8_t> localType{0};
  std::atomic<std::uint8_t> remoteFlags{0};
  std::atomic<std::uint8_t> remoteType{0};
  std::atomic<bool> unencryptedHandshake{false};
};

// The context of a TCP relay as the connect attempt fills it: transport kind TCP, RELIABLE, and
// KEEPALIVE when `enableTcpRelayKeepAlive` is on (the configuration must have been read).
std::shared_ptr<FallbackConnectionContext> makeTcpFallbackContext(
    const Nsi& nsi, const GatewayConnectionId& gatewayConnectionId,
    const boost::asio::ip::tcp::endpoint& gateway, bool encrypted, std::int32_t role,
    std::shared_ptr<CryptoContext> crypto);

// The first packet to the gateway, GW_CONN when context.encrypted, else GW_CONN_U; empty (after
// an error line) when it cannot be built. `prefix` starts every log line.
std::optional<std::vector<std::uint8_t>> makeFallbackHandshake(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context);
std::optional<std::vector<std::uint8_t>> makeGwConnU(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context);
std::optional<std::vector<std::uint8_t>> makeGwConn(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context);

// True when the gateway's reply (`packet`, decoded from exactly the bytes of `received`) is
// accepted: same Nsi and gateway connection id. A GW_CONN_U reply to a GW_CONN request is
// refused (no downgrade from the protected form); a GW_CONN reply to GW_CONN_U is verified in
// its own form. An accepted GW_CONN_U reply stores the gateway's flags and kind.
bool verifyFallbackHandshake(IBuffer& received, Packet& packet, std::string prefix,
                             const std::shared_ptr<FallbackConnectionContext>& context);
bool verifyGwConnU(IBuffer& received, Packet& packet, std::string prefix,
                   const std::shared_ptr<FallbackConnectionContext>& context);
bool verifyGwConn(IBuffer& received, Packet& packet, std::string prefix,
                  const std::shared_ptr<FallbackConnectionContext>& context);

// "RELIABLE,KEEPALIVE,Client,Server" for the set bits, in that order; other bits unnamed.
std::string fbFlagsToString(std::uint8_t flags);
// "NP_GW_CONN_U_TYPE_TCP", "NP_GW_CONN_U_TYPE_WEBSOCKET", else "Unknown NP_GW_CONN_U_TYPE (n)".
std::string gwConnUTypeToString(std::uint8_t type);

}  // namespace tarvo
