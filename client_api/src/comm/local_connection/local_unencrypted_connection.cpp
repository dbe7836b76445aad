/*
 * Runs one connect exchange with a discovered device over a UDP socket of its own. start() opens
 * and binds the socket, then queues two activities on one strand: a timer that repeats the
 * request, and a receive loop that reads answers. Whichever comes first, a usable answer, an error
 * status, a socket error, the end of the attempts or the handle's destruction, takes the callback
 * and so closes the exchange. Pending handlers hold a shared pointer to the implementation, which
 * therefore outlives the public handle until they have run.
 */
#include "comm/local_connection/local_unencrypted_connection.h"

#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/strand_handler.h"
#include "comm/packet/packet.h"
#include "util/address_util.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

namespace tarvo {

class LocalUnencryptedConnectionImpl
    : public std::enable_shared_from_this<LocalUnencryptedConnectionImpl> {
 public:
  LocalUnencryptedConnectionImpl(const LocalConnectionOptions& options,
                                 const LocalDiscoveredPeer& peer,
                                 LocalUnencryptedConnection::Callback callback)
      : options_(options),
        callback_(std::move(callback)),
        peer_(peer),
        strand_(boost::asio::make_strand(TarvoIoService::getIoService())),
        // The socket and the timer share the strand's context (one thread).
        socket_(std::make_shared<udp::socket>(strand_.get_inner_executor().context())),
        timer_(strand_.get_inner_executor().context()) {}

  void start() {
    auto self = shared_from_this();
    // Posted rather than called, so the callback is not entered from inside create().
    // sendRequest() and succeed() dereference clientPeerNsi without a test and rely on this one.
    if (!options_.clientPeerNsi) {
      boost::asio::post(
          strand_, [self] { self->fail(makeTarvoErrorCode(tarvoerr::missing_client_peer_nsi)); });
      return;
    }
    boost::system::error_code error;
    socket_->open(error);
    if (!error) {
      socket_->bind(anyUdpEndpoint(socket_->isIpv6()), error);
    }
    if (error) {
      // No socket (for example no descriptor left): the system's error is the outcome.
      boost::asio::post(strand_, [self, error] { self->fail(error); });
      return;
    }
    // The first request takes the same timer path as the repeats, with a delay of zero, so
    // onTimer() is the one place that counts transmissions.
    timer_.expires_after(std::chrono::milliseconds(0));
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code& e) { self->onTimer(e); }));
    boost::asio::post(strand_, [self] { self->startReceive(); });
  }

  void cancel() { fail(makeTarvoErrorCode(tarvoerr::canceled)); }
  boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }

 private:
  // The callback doubles as the state: it is emptied when an outcome is taken, and handlers that
  // still arrive see a closed exchange.
  bool open() const { return static_cast<bool>(callback_); }

  void onTimer(const boost::system::error_code& error) {
    if (error || !open()) return;
    // With maxAttempts 3, requests leave at 0, 1 and 2 intervals and the failure comes at 3, so
    // the last request also gets a full interval for its answer.
    if (transmissions_ >= options_.maxAttempts) {
      fail(makeTarvoErrorCode(tarvoerr::max_retransmissions));
      return;
    }
    sendRequest();
    ++transmissions_;
    auto self = shared_from_this();
    timer_.expires_after(options_.retransmitIntervalMs);
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code& e) { self->onTimer(e); }));
  }

  void sendRequest() {
    // The device's part of the connection id is still unknown and goes out as 0; the answer
    // supplies it.
    auto packet = lc::makePacket(lc::kTypeConnect, Nsi{*options_.clientPeerNsi, 0, 0});
    packet->addPayload(lc::makeIpxPayload());
    packet->addPayload(lc::makeCpIdPayload(options_.clientEmail));
    packet->addPayload(lc::makeFingerprintPayload(peer_.info.entries().count(MicroInfoKey::FP) != 0,
                                                  options_.clientFingerprint));
    auto buffer = packet->encodedBuffer();
    if (!buffer) {
      fail(makeTarvoErrorCode(tarvoerr::failed));
      return;
    }
    auto self = shared_from_this();
    // The handler captures the packet and its buffer because the bytes must stay alive until the
    // send completes. A send error ends the attempt without waiting for further repeats.
    socket_->asyncSendTo(
        buffer->begin(), buffer->used(), peer_.endpoint,
        onStrand(strand_, [self, packet, buffer](const boost::system::error_code& e, std::size_t) {
          if (e) self->fail(e);
        }));
  }

  void startReceive() {
    if (!open()) return;
    auto self = shared_from_this();
    // The next receive is started only after the previous one was handled, so receiveBuffer_ and
    // sender_ serve one operation at a time.
    socket_->asyncReceiveFrom(
        receiveBuffer_.data(), receiveBuffer_.size(), sender_,
        onStrand(strand_, [self](const boost::system::error_code& e, std::size_t length) {
          self->onReceive(e, length);
        }));
  }

  void onReceive(const boost::system::error_code& error, std::size_t length) {
    if (error) {
      fail(error);
      return;
    }
    // Any sender: the exchange is not authenticated, so comparing it would protect nothing.
    handleResponse(length);
    startReceive();
  }

  void handleResponse(std::size_t length) {
    auto packet = Packet::fromBuffer(receiveBuffer_.data(), length);
    if (!lc::acceptConnectReply(packet)) return;
    auto status = lc::readNotifyError(packet);
    // A reply without a readable status is ignored and the timer keeps running; a non-zero status
    // from the device is final.
    if (!status) return;
    if (*status) {
      fail(*status);
      return;
    }
    auto capability = lc::readPeerCapabilities(packet);
    auto value = lc::readNotifyValue(packet);
    if (capability && value) succeed(*value, *capability);
  }

  void succeed(std::uint32_t devicePart, const PeerCapability& capability) {
    if (callback_) {
      LocalUnencryptedResult result;
      result.socket = socket_;
      result.nsi = Nsi{*options_.clientPeerNsi, devicePart, 0};
      result.endpoint = peer_.endpoint;
      result.peerCapability = capability;
      // Runs only after this handler has returned, as both are on the strand, so the socket is
      // already released when the receiver gets it.
      boost::asio::post(strand_, [callback = std::move(callback_), result]() mutable {
        callback(std::move(result));
      });
      // A moved-from std::function has an unspecified state; open() needs it to be really empty.
      callback_ = nullptr;
      timer_.cancel();
      boost::system::error_code ignored;
      // Aborts sends still pending before the socket changes hands. Their completions reach
      // fail(), which finds no callback.
      socket_->cancel(ignored);
      handedOver_ = true;
    }
  }

  // May be called repeatedly: the first call reports, later ones only repeat the cancellation.
  void fail(const boost::system::error_code& error) {
    if (callback_) {
      boost::asio::post(strand_, [callback = std::move(callback_), error] { callback(error); });
      callback_ = nullptr;
    }
    timer_.cancel();
    // After a success the socket belongs to the receiver of the result, and a late error or the
    // handle's destructor must not cancel its operations.
    if (!handedOver_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
    }
  }

  std::int32_t transmissions_ = 0;
  LocalConnectionOptions options_;
  LocalUnencryptedConnection::Callback callback_;
  LocalDiscoveredPeer peer_;
  // Must stay declared before socket_ and timer_, whose initializers take the context from it.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<udp::socket> socket_;
  boost::asio::steady_timer timer_;
  std::array<std::uint8_t, 1500> receiveBuffer_{};
  boost::asio::ip::udp::endpoint sender_;
  bool handedOver_ = false;
};

std::unique_ptr<LocalUnencryptedConnection> LocalUnencryptedConnection::create(
    const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer, Callback callback) {
  // A shared_ptr has to own the object before start(), which calls shared_from_this().
  auto impl = std::make_shared<LocalUnencryptedConnectionImpl>(options, peer, std::move(callback));
  std::unique_ptr<LocalUnencryptedConnection> handle(new LocalUnencryptedConnection(impl));
  impl->start();
  return handle;
}

LocalUnencryptedConnection::LocalUnencryptedConnection(
    std::shared_ptr<LocalUnencryptedConnectionImpl> impl)
    : impl_(std::move(impl)) {}

LocalUnencryptedConnection::~LocalUnencryptedConnection() {
  auto impl = impl_;
  // Cancelling on the strand avoids racing its handlers. The callback can therefore still run
  // after the handle is gone, so whatever it refers to must live longer.
  boost::asio::post(impl->strand(), [impl] { impl->cancel(); });
}

}  // namespace tarvo
