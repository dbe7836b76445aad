/*
 * Runs the two-step handshake that turns a pre-shared key into a ready socket with data keys. A
 * timer sends and repeats the current step's request, while a receive loop passes datagrams to
 * that step's handler. Both work on one strand and share state_, which moves from 0 to 1 when the
 * first reply is accepted, and keyBlock_, which gathers the nonces and randoms of both sides.
 * Delivering the outcome empties the callback, and that ends both loops.
 */
#include "comm/local_connection/local_psk_connection.h"

#include <algorithm>
#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_unencrypted_connection.h"
#include "comm/local_connection/strand_handler.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/address_util.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
constexpr int kClientDirection = 1;
}

class LocalPskConnectionImpl : public std::enable_shared_from_this<LocalPskConnectionImpl> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  LocalPskConnectionImpl(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer,
                         LocalPskConnection::Callback callback)
      : options_(options),
        callback_(std::move(callback)),
        strand_(boost::asio::make_strand(TarvoIoService::getIoService())),
        // The socket and the timer share the strand's context (one thread).
        socket_(std::make_shared<udp::socket>(strand_.get_inner_executor().context())),
        timer_(strand_.get_inner_executor().context()),
        peer_(peer),
        handshakeContext_(std::make_shared<CryptoContext>()) {
    // The callback cannot be used from the constructor, so a failed random source is only recorded
    // here and start() turns it into crypto_context_init_failed.
    RandomTrueImpl random;
    if (random.fillBytes(keyBlock_.data(), keyBlock_.size()) != 1) randomFailed_ = true;
  }

  ~LocalPskConnectionImpl() { std::fill(keyBlock_.begin(), keyBlock_.end(), 0); }

  void start() {
    auto self = shared_from_this();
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
    // Failures are posted, not reported in place, so the callback never runs inside start(), when
    // the creator has not yet stored the handle.
    auto failLater = [this, self](int value) {
      boost::asio::post(strand_, [self, value] { self->fail(makeTarvoErrorCode(value)); });
    };
    if (!options_.psk) return failLater(tarvoerr::crypto_context_setup_failed);
    if (randomFailed_ || !handshakeContext_->deriveDataKeys(kClientDirection, options_.deviceId,
                                                            options_.psk->key.data())) {
      return failLater(tarvoerr::crypto_context_init_failed);
    }
    if (!options_.clientPeerNsi) return failLater(tarvoerr::missing_client_peer_nsi);
    abortNsi_.cp = *options_.clientPeerNsi;
    // An expiry of zero sends the first request through onStepTimer(), the same path that later
    // repeats it.
    timer_.expires_after(std::chrono::milliseconds(0));
    waitStep1();
    boost::asio::post(strand_, [self] { self->startReceive(); });
  }

  void cancel() {
    if (callback_) {
      abort(makeTarvoErrorCode(tarvoerr::canceled));
    } else {
      stop();
    }
  }

  Strand& strand() { return strand_; }

 private:
  const std::uint8_t* quarter(int n) const { return keyBlock_.data() + 32 * n; }
  std::uint8_t* quarter(int n) { return keyBlock_.data() + 32 * n; }

  void waitStep1() {
    auto self = shared_from_this();
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code& e) { self->onStepTimer(e, 0); }));
  }
  void waitStep2() {
    auto self = shared_from_this();
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code& e) { self->onStepTimer(e, 1); }));
  }

  void onStepTimer(const boost::system::error_code& error, int step) {
    // Cancelling the timer cannot recall a handler that is already queued; the step check drops
    // one left over from step 0 once state_ is 1.
    if (error || !callback_ || step != state_) return;
    // Counts the sends of the current step only. With the defaults of 3 attempts and 1000 ms,
    // requests go out at about 0, 1 and 2 s and the expiry at about 3 s fails, so the last request
    // also gets a full interval for its reply.
    if (transmissions_ >= options_.maxAttempts) {
      fail(makeTarvoErrorCode(tarvoerr::max_retransmissions));
      return;
    }
    if (step == 0) {
      sendStep1Request();
    } else {
      sendStep2Request();
    }
    ++transmissions_;
    timer_.expires_after(options_.retransmitIntervalMs);
    if (step == 0) {
      waitStep1();
    } else {
      waitStep2();
    }
  }

  void sendStep1Request() {
    auto packet = lc::makePacket(lc::kTypePsk, Nsi{*options_.clientPeerNsi, 0, 0});
    packet->setCryptoContext(handshakeContext_);
    packet->addPayload(lc::makeKeyIdPayload(options_.psk));
    packet->addPayload(lc::makeCpIdPayload(options_.clientEmail));
    packet->addPayload(lc::makeFingerprintPayload(peer_.info.entries().count(MicroInfoKey::FP) != 0,
                                                  options_.clientFingerprint));
    packet->addPayload(lc::makeCapabilityPayload());
    packet->addPayload(lc::makeNoncePayload(quarter(0)));
    packet->addPayload(lc::makePskCryptoPayload(handshakeContext_));
    sendPacket(packet, nullptr);
  }

  void sendStep2Request() {
    auto packet = lc::makePacket(lc::kTypeConfirm, result_.nsi);
    packet->setCryptoContext(handshakeContext_);
    // Quarter 2 is the client's random, not sent before this step; quarter 1 hands the device's
    // nonce back, as the device did with quarter 0 in its reply.
    packet->addPayload(lc::makeConfirmCryptoPayload(handshakeContext_, quarter(2), quarter(1)));
    sendPacket(packet, nullptr);
  }

  // Sends `packet`; with `after` that runs when the send completed (whatever its result),
  // otherwise a send error ends the attempt.
  void sendPacket(const std::shared_ptr<Packet>& packet, std::function<void()> after) {
    auto buffer = packet->encodedBuffer();
    if (!buffer) {
      if (after) {
        after();
      } else {
        fail(makeTarvoErrorCode(tarvoerr::failed));
      }
      return;
    }
    auto self = shared_from_this();
    // The handler holds the buffer because its memory must stay valid until the send completes.
    socket_->asyncSendTo(buffer->begin(), buffer->used(), peer_.endpoint,
                         onStrand(strand_, [self, packet, buffer, after = std::move(after)](
                                               const boost::system::error_code& e, std::size_t) {
                           if (after) {
                             after();
                           } else if (e) {
                             self->fail(e);
                           }
                         }));
  }

  void startReceive() {
    // Ends the receive loop once the outcome is delivered, so it no longer keeps this object alive
    // or takes datagrams from a socket that was handed over.
    if (!callback_) return;
    auto self = shared_from_this();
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
    // Any sender: the replies are authenticated by the key, not by where they come from.
    if (callback_) dispatch(Packet::fromBuffer(receiveBuffer_.data(), length));
    startReceive();
  }

  void dispatch(const std::shared_ptr<Packet>& packet) {
    if (!packet) return;
    const auto type = packet->type();
    const bool flagE = packet->isFlagE();
    // Only replies that match the current step are handled. A repeated step 1 reply arriving in
    // state 1 matches no branch, so it cannot replace the device nonce and random already in
    // keyBlock_.
    if ((type == lc::kTypePsk && flagE && state_ == 0) ||
        (type == lc::kTypeConfirm && flagE && state_ == 1)) {
      handleErrorNotification(packet);
    } else if (type == lc::kTypePsk && state_ == 0) {
      handleStep1Response(packet);
    } else if (type == lc::kTypeConfirm && state_ == 1) {
      handleStep2Response(packet);
    }
  }

  void handleErrorNotification(const std::shared_ptr<Packet>& packet) {
    if (!packet->readPayloads(nullptr)) return;
    auto status = lc::readNotifyError(packet);
    if (status) fail(*status);
  }

  void handleStep1Response(const std::shared_ptr<Packet>& packet) {
    // This check also decodes the payloads, so it must come before the readers. A reply that fails
    // it or lacks a value is dropped, and the timer keeps repeating the request.
    if (!lc::acceptPskReply(packet, handshakeContext_)) return;
    auto capability = lc::readPeerCapabilities(packet);
    auto deviceNonce = lc::readNonce(packet);
    auto deviceRandom = lc::readCryptoRandom(packet);
    auto echo = lc::readCryptoNonce(packet);
    if (!capability || !deviceNonce || !deviceRandom || !echo) return;
    // The device must return this attempt's nonce inside CRYPTO, so a reply to an earlier attempt
    // does not pass.
    if (!std::equal(echo->begin(), echo->end(), quarter(0))) {
      fail(makeTarvoErrorCode(tarvoerr::challenge_failed));
      return;
    }
    if (!lc::hasRequiredPskCapabilities(*capability)) {
      abort(makeTarvoErrorCode(tarvoerr::device_missing_capabilities));
      return;
    }
    std::copy(deviceNonce->begin(), deviceNonce->end(), quarter(1));
    std::copy(deviceRandom->begin(), deviceRandom->end(), quarter(3));
    // A mismatch leaves state_ and the timer as they are, so a later matching reply can still
    // complete the step; it writes quarters 1 and 3 anew.
    if (packet->nsiCP() != *options_.clientPeerNsi) {
      TLOG_LIMITED(error) << "nsi received in U_CONNECT_PSK packet does not match nsi provided";
      return;
    }
    result_.peerCapability = *capability;
    result_.nsi = packet->nsi();
    abortNsi_ = packet->nsi();
    result_.endpoint = peer_.endpoint;
    result_.socket = socket_;
    result_.info = peer_.info;
    timer_.cancel();
    state_ = 1;
    timer_.expires_after(std::chrono::milliseconds(0));
    // Step 2 gets its own full set of attempts.
    transmissions_ = 0;
    waitStep2();
  }

  void handleStep2Response(const std::shared_ptr<Packet>& packet) {
    if (!lc::acceptPskConfirmReply(packet)) return;
    auto status = lc::readNotifyError(packet);
    if (!status) return;
    // Status 1 maps to a success code, which tests false here and lets the handshake finish. An
    // unmapped code has already returned above, leaving the retransmission running.
    if (*status) {
      fail(*status);
      return;
    }
    // The data phase gets a new context derived from all 128 bytes of keyBlock_; the handshake
    // context comes from the pre-shared key and is not passed on.
    result_.context = std::make_shared<CryptoContext>();
    if (!result_.context->deriveDataKeys(kClientDirection, keyBlock_.data())) {
      result_.context.reset();
      fail(makeTarvoErrorCode(tarvoerr::crypto_context_init_failed));
      return;
    }
    if (callback_) {
      auto callback = std::move(callback_);
      callback_ = nullptr;
      callback(result_);
    }
    stop();
    // From here on stop() leaves the socket alone, so deleting the handle does not cancel
    // operations of the result's receiver.
    handedOver_ = true;
  }

  // Delivers an error at most once: the callback is moved out and cleared before the call, so a
  // nested or later call finds none and only stops.
  void fail(const boost::system::error_code& error) {
    if (callback_) {
      auto callback = std::move(callback_);
      callback_ = nullptr;
      callback(error);
    }
    stop();
  }

  // Telling the device is best effort: because sendPacket() gets a continuation, a failed encoding
  // or send still leads to fail() with the given error.
  void abort(const boost::system::error_code& error) {
    auto packet = lc::makePacket(lc::kTypePsk, abortNsi_);
    packet->setFlagE();
    packet->addPayload(lc::makeNotifyPayload(lc::kAbortCode));
    auto self = shared_from_this();
    timer_.cancel();
    sendPacket(packet, [self, error] { self->fail(error); });
  }

  void stop() {
    if (!handedOver_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
    }
    timer_.cancel();
  }

  std::int32_t transmissions_ = 0;
  // Declared before socket_ and so destroyed after it: the closeToken inside outlives this
  // object's hold on the socket.
  LocalConnectionOptions options_;
  LocalPskConnection::Callback callback_;
  // Must stay ahead of socket_ and timer_, whose initialisers take their context from it.
  Strand strand_;
  std::shared_ptr<udp::socket> socket_;
  boost::asio::steady_timer timer_;
  LocalDiscoveredPeer peer_;
  LocalPskResult result_;
  Nsi abortNsi_;
  std::array<std::uint8_t, 1500> receiveBuffer_{};
  boost::asio::ip::udp::endpoint sender_;
  // Four quarters of 32 bytes: 0 the client nonce, 1 the device nonce, 2 the client random, 3 the
  // device random, so quarter(3) starts at byte 96. The constructor fills the whole block with
  // random bytes and the step 1 reply overwrites 1 and 3. The order matters, since the data keys
  // are derived from the block as a whole.
  std::array<std::uint8_t, 128> keyBlock_{};
  std::shared_ptr<CryptoContext> handshakeContext_;
  int state_ = 0;
  bool randomFailed_ = false;
  bool handedOver_ = false;
};

std::unique_ptr<LocalPskConnection> LocalPskConnection::create(
    const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer, Callback callback) {
  auto impl = std::make_shared<LocalPskConnectionImpl>(options, peer, std::move(callback));
  std::unique_ptr<LocalPskConnection> handle(new LocalPskConnection(impl));
  impl->start();
  return handle;
}

LocalPskConnection::LocalPskConnection(std::shared_ptr<LocalPskConnectionImpl> impl)
    : impl_(std::move(impl)) {}

LocalPskConnection::~LocalPskConnection() {
  auto impl = impl_;
  // cancel() touches state that belongs to the strand, so it is posted there; the captured impl
  // keeps the object alive until it has run.
  boost::asio::post(impl->strand(), [impl] { impl->cancel(); });
}

}  // namespace tarvo
