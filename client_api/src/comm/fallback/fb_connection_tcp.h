// The relay connection to a gateway over TCP: connect, gateway handshake, then whole peer
// packets both ways over one `PacketConnectionTCP`, one send at a time.
//
// Made only by `create`, which registers it as a live relay connection and adds it to the
// manager's set. Every pending completion holds a strong reference. Completions run on the
// IO service's workers; queries may come from any thread. A handler is never called inside
// the call that started its operation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/instance_tracker.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/packet_connection_tcp.h"

namespace tarvo {

class FallbackConnectionManager;
class TarvoIoService;

enum FallbackState : std::int32_t {
  FB_INIT = 0,
  FB_CONNECTING = 1,
  FB_HANDSHAKE = 2,
  FB_DATA = 3,
  FB_CLOSED = 4,
};

class FallbackConnectionTCP : public FallbackConnection,
                              public std::enable_shared_from_this<FallbackConnectionTCP> {
 public:
  // The connection to context.gatewayEndpoint, registered (TCP) and added to `manager`.
  static std::shared_ptr<FallbackConnectionTCP> create(
      std::shared_ptr<TarvoIoService> ioService, std::shared_ptr<FallbackConnectionContext> context,
      std::shared_ptr<FallbackConnectionManager> manager);
  ~FallbackConnectionTCP() override;

  // Errors: the TCP connect's own; TarvoError 8 when the handshake cannot be built; the send or
  // receive error of the handshake; TarvoError 4 when the reply's length field disagrees with
  // the bytes received; TarvoError 9 when the reply is rejected. Every failure after the TCP
  // connect, and a failed build, removes the connection from the manager (which closes it).
  void asyncConnect(ConnectHandler handler) override;
  // A second send before the first completed gets TarvoError 6 (posted); the first goes on.
  // A failed send removes the connection from the manager. The write starts in the caller's
  // thread without blocking (see PacketConnectionTCP), so a write kick runs there at once.
  void asyncSendPacket(const std::uint8_t* data, std::size_t length, SendHandler handler) override;
  // All packets in one gathering write; the same rules as a single send (one at a time, a
  // failure removes the connection).
  void asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                        BatchSendHandler handler) override;
  // Writes what the socket takes at once in the caller's thread (the same rules otherwise).
  bool sendPacketsNow(std::vector<boost::asio::const_buffer> packets,
                      BatchSendHandler handler) override;
  void asyncRecvPacket(std::uint8_t* buffer, std::size_t capacity, RecvHandler handler) override;
  // Removes the connection from the manager, which closes it if it still held it.
  bool stop() override;
  bool close() override;
  bool isDataPhase() const override { return state_ == FB_DATA; }
  bool isClosed() const override { return state_ == FB_CLOSED; }
  bool isReliable() const override;
  bool usedUnencryptedHandshake() const override;
  bool wantsKeepAlive() const override;
  Nsi nsi() const override { return context_->nsi; }
  std::string name() const override;
  Endpoint remoteEndpoint() const override { return Endpoint(remote_); }
  Endpoint localEndpoint() const override;
  std::string stateName() const override;
  TrafficCounters statistics() const override { return connection_.trafficCounters(); }

  // The completion of a data send.
  void write(const boost::system::error_code& error, const SendHandler& handler);

  FallbackState state() const { return state_; }
  // Carries the class name "tarvo::FallbackConnectionTCP" for diagnostics.
  const InstanceTracker& tracker() const { return tracker_; }
  // "FB_INIT" ... "FB_CLOSED"; "?" for other values.
  static const char* stateName(std::int32_t state);

 private:
  FallbackConnectionTCP(std::shared_ptr<TarvoIoService> ioService,
                        std::shared_ptr<FallbackConnectionContext> context,
                        std::shared_ptr<FallbackConnectionManager> manager);

  void handleConnect(const boost::system::error_code& error, const ConnectHandler& handler);
  void handleHandshakeSent(const boost::system::error_code& error,
                           const std::shared_ptr<std::vector<std::uint8_t>>& bytes,
                           const ConnectHandler& handler);
  struct DataBuffer;
  void handleHandshakeReceived(const boost::system::error_code& error, std::size_t count,
                               const std::shared_ptr<DataBuffer>& buffer,
                               const ConnectHandler& handler);
  void detach();
  std::string prefix() const;

  std::shared_ptr<FallbackConnectionManager> manager_;
  std::shared_ptr<TarvoIoService> ioService_;
  PacketConnectionTCP connection_;
  const boost::asio::ip::tcp::endpoint remote_;
  // Guards the local endpoint and the prefix, written when the TCP connect completes.
  mutable std::mutex infoLock_;
  Endpoint local_;
  std::string prefix_;
  std::mutex sendLock_;
  bool sending_ = false;
  std::shared_ptr<FallbackConnectionContext> context_;
  std::atomic<FallbackState> state_{FB_INIT};
  InstanceTracker tracker_{"tarvo::FallbackConnectionTCP"};
};

}  // namespace tarvo
