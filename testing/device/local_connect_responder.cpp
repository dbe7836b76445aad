/*
 * Plays the device in a connect handshake over UDP, with one io_context thread doing the receiving
 * and answering. Each datagram is recorded, then routed by packet type to the plain connect, one
 * of the two key steps, or the data phase. Step 1 stores the handshake context and three quarters
 * of the key block; step 2 adds the last quarter, derives the data keys and creates the data
 * phase, so the steps must come in that order. The mutex guards the behaviour, records and
 * handshake results that test threads read or change, while the receive buffer and sender address
 * belong to the worker.
 */
#include "device/local_connect_responder.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "comm/handshake/cryptohelper.h"
#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/buffer.h"

namespace tarvo::testing {

namespace {
constexpr std::size_t kFlagsOffset = 11;
constexpr int kDeviceDirection = 0;
constexpr std::uint16_t kCode = 8970;

// Sets the response flag directly in the encoded bytes. With a null context the packet goes out
// without integrity bytes being added here; an empty result means encoding failed, and send() then
// sends nothing.
std::vector<std::uint8_t> encodeResponse(const std::shared_ptr<Packet>& packet,
                                         const std::shared_ptr<CryptoContext>& context) {
  auto encoded = packet->encodedBuffer();
  if (!encoded) return {};
  std::vector<std::uint8_t> bytes(encoded->begin(), encoded->begin() + encoded->used());
  bytes[kFlagsOffset] |= PacketHeader::kFlagResponse;
  // The flag is part of what the integrity bytes cover.
  if (context) context->addIntegrity(kCode, bytes.data(), bytes.size());
  return bytes;
}

// Derives the keys that protect the two key steps from the device id and the pre-shared key. Null
// when derivation fails, which leaves step 1 unanswered.
std::shared_ptr<CryptoContext> handshakeContext(const std::string& deviceId,
                                                const std::array<std::uint8_t, 16>& key) {
  auto context = std::make_shared<CryptoContext>();
  if (!context->deriveDataKeys(kDeviceDirection, deviceId, key.data())) return nullptr;
  return context;
}
}  // namespace

LocalConnectResponder::LocalConnectResponder(const std::string& address)
    : socket_(io_), other_(io_) {
  const boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address(address), 0);
  socket_.open(local.protocol());
  socket_.bind(local);
  other_.open(local.protocol());
  other_.bind(local);
  endpoint_ = socket_.local_endpoint();
  // Queued before the thread starts, because io_context::run returns at once when it has no work.
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

LocalConnectResponder::~LocalConnectResponder() {
  // The phase's streams send through this socket's worker: not after it is gone.
  if (std::shared_ptr<DataPhase> phase = dataPhase()) phase->setStreamSender(nullptr);
  // Stopping the context makes run() return although a receive is still outstanding. The join then
  // ensures that no handler touches the members while they are destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void LocalConnectResponder::setBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  behaviour_ = behaviour;
}

std::vector<LocalConnectResponder::Request> LocalConnectResponder::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::shared_ptr<CryptoContext> LocalConnectResponder::dataContext() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return data_;
}

// Gives an empty vector before step 2 has produced data keys, or when encrypting or encoding
// fails.
std::vector<std::uint8_t> LocalConnectResponder::makeData(
    const std::vector<std::uint8_t>& bytes) const {
  std::shared_ptr<CryptoContext> context = dataContext();
  if (!context) return {};
  CryptoHelper helper(context, Nsi{clientCp_, 0, 0}, Packet::kProtocolVersion);
  auto packet = helper.encryptControl(bytes.data(), bytes.size(), 7);
  auto encoded = packet ? packet->encodedBuffer() : nullptr;
  if (!encoded) return {};
  return std::vector<std::uint8_t>(encoded->begin(), encoded->begin() + encoded->used());
}

std::shared_ptr<DataPhase> LocalConnectResponder::dataPhase() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return phase_;
}

void LocalConnectResponder::setStreamBehaviour(PeerBehaviour behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Kept as an int so that -1 can mean that nothing was chosen; answerStep2 applies the stored
  // value to later phases.
  streamBehaviour_ = static_cast<int>(behaviour);
  if (phase_) phase_->setStreamBehaviour(behaviour);
}

void LocalConnectResponder::setAnswerMaker(DataPhase::AnswerMaker maker) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stored as a copy first, because the current phase may take the original by move just below.
  answerMaker_ = maker;
  if (phase_) phase_->setAnswerMaker(std::move(maker));
}

// Keeps one receive outstanding and re-arms it after the datagram has been handled, since buffer_
// and sender_ are shared by all receives and send() answers to sender_. Errors other than an abort
// lose that datagram but keep the loop going.
void LocalConnectResponder::receive() {
  socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                             [this](const boost::system::error_code& error, std::size_t size) {
                               if (error == boost::asio::error::operation_aborted) return;
                               if (!error) handle(size);
                               receive();
                             });
}

void LocalConnectResponder::handle(std::size_t size) {
  std::vector<std::uint8_t> datagram(buffer_.begin(), buffer_.begin() + size);
  auto packet = Packet::fromBuffer(datagram.data(), datagram.size());
  Request request;
  request.at = std::chrono::steady_clock::now();
  request.type = packet->type();
  request.flagE = packet->isFlagE();
  request.nsiCp = packet->nsiCP();
  request.nsiSp = packet->nsiSP();
  request.bytes = datagram;
  if (request.flagE && packet->readPayloads(nullptr)) {
    std::uint32_t code = 0;
    std::size_t length = 0;
    const std::uint8_t* bytes = nullptr;
    auto notify = lc::findTypedPayload(packet->payloads(), PayloadType::NOTIFY);
    if (notify && notify->notification(code, length, bytes)) request.notifyCode = code;
  }
  bool silent = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
    // The decision is made under the same lock as the recording. With firstStep1Only, the first
    // step-1 request finds the counter at 0, is let through and raises it to 1; a repeat then
    // finds 1 and stays silent. The counter is never reset, not even by setBehaviour.
    silent = behaviour_.silent || (behaviour_.silentInStep2 && request.type == lc::kTypeConfirm) ||
             (behaviour_.firstStep1Only && request.type == lc::kTypePsk && !request.flagE &&
              step1Answered_ > 0);
    if (request.type == lc::kTypePsk && !request.flagE && !silent) ++step1Answered_;
  }
  // Packets with flag E are recorded with their notification code but get no answer, whatever
  // their type.
  if (silent || request.flagE) return;
  if (request.type == CryptoHelper::kPacketType) {
    // Before an accepted step 2 there is no phase, so the packet is recorded and left unanswered.
    // The lock is not held while the phase works.
    if (std::shared_ptr<DataPhase> phase = dataPhase()) {
      phase->handle(
          datagram, sender_,
          [this](const boost::asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
            boost::system::error_code ignored;
            // Goes straight to the main socket, so answerFromOtherPort does not affect data-phase
            // replies. The returned bool tells the phase whether the send succeeded.
            socket_.send_to(boost::asio::buffer(bytes), to, 0, ignored);
            return !ignored;
          });
    }
    return;
  }
  if (request.type == lc::kTypeConnect) {
    if (packet->readPayloads(nullptr)) answerConnect(packet);
  } else if (request.type == lc::kTypePsk) {
    answerStep1(datagram);
  } else if (request.type == lc::kTypeConfirm) {
    answerStep2(datagram);
  }
}

void LocalConnectResponder::answerConnect(const std::shared_ptr<Packet>& request) {
  // Works on a copy, so that a setBehaviour call in the middle cannot mix two scripts in one
  // answer.
  Behaviour b;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    b = behaviour_;
  }
  auto answer = lc::makePacket(lc::kTypeConnect, Nsi{request->nsiCP(), b.devicePart, 0});
  std::vector<std::uint8_t> data(b.notifyDataLength, 0);
  // Writes the device part with its highest byte first: 0x00C0FFEE becomes 00 C0 FF EE. A data
  // length of 2 keeps only 00 C0, and bytes past the fourth stay zero.
  for (std::size_t i = 0; i < data.size() && i < 4; ++i) {
    data[i] = static_cast<std::uint8_t>(b.devicePart >> (8 * (3 - i)));
  }
  answer->addPayload(std::make_shared<PayloadNotify>(b.status, data.size(), data.data()));
  if (b.capability) {
    PeerCapability capability(0, 0x1, 0x1);
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(capability);
    answer->addPayload(payload);
  }
  send(encodeResponse(answer, nullptr));
}

void LocalConnectResponder::answerStep1(const std::vector<std::uint8_t>& datagram) {
  Behaviour b;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    b = behaviour_;
  }
  auto context = handshakeContext(b.deviceId, b.key);
  auto request = Packet::fromBuffer(datagram.data(), datagram.size());
  // A request that fails the integrity check or cannot be read is met with silence, not a refusal.
  if (!context || !request->checkIntegrity(context) || !request->readPayloads(context)) return;
  const Nsi clientNsi{request->nsiCP(), 0, 0};
  auto keyId = lc::findTypedPayload(request->payloads(), PayloadType::KEY_ID);
  std::size_t idSize = 0;
  const std::uint8_t* id = nullptr;
  // The length is compared before the bytes, so std::equal never reads past a shorter id.
  const bool knownKey = keyId && keyId->nonce(idSize, id) && idSize == b.pskId.size() &&
                        std::equal(b.pskId.begin(), b.pskId.end(), id);
  if (!knownKey || b.psk == Psk::badKeyId) {
    auto refusal = lc::makePacket(lc::kTypePsk, clientNsi);
    refusal->setFlagE();
    refusal->addPayload(std::make_shared<PayloadNotify>(lc::kStatusBadKeyId, 0, nullptr));
    // The refusal carries no integrity bytes from here, and it leaves before any handshake state
    // is changed.
    send(encodeResponse(refusal, nullptr));
    return;
  }
  auto clientNonce = lc::readNonce(request);
  if (!clientNonce) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The key block is four 32-byte parts: client nonce at 0, device nonce at 32, client random at
    // 64 and device random at 96. Step 1 fills all but the third, which arrives in step 2. A
    // repeated step 1 draws new device values, so a step 2 that echoes the earlier nonce no longer
    // matches.
    std::copy(clientNonce->begin(), clientNonce->end(), keyBlock_.begin());
    RandomTrueImpl random;
    random.fillBytes(keyBlock_.data() + 32, 32);
    random.fillBytes(keyBlock_.data() + 96, 32);
    handshake_ = context;
    clientCp_ = clientNsi.cp;
  }
  std::array<std::uint8_t, 32> echo = *clientNonce;
  if (b.psk == Psk::alteredEcho) echo[7] ^= 0x01;
  // Only the reply uses the altered key. The stored handshake context keeps the configured one, so
  // step 2 is still checked against the right key.
  auto replyContext = context;
  if (b.psk == Psk::wrongKey) {
    auto other = b.key;
    other[0] ^= 0xFF;
    replyContext = handshakeContext(b.deviceId, other);
  }
  const std::uint32_t answerCp = b.psk == Psk::wrongNsi ? clientNsi.cp + 1 : clientNsi.cp;
  auto answer = lc::makePacket(lc::kTypePsk, Nsi{answerCp, b.devicePart, 0});
  answer->setCryptoContext(replyContext);
  PeerCapability capability = lc::clientPskCapability();
  if (b.psk == Psk::missingCapabilities) {
    // Starts from an empty set, but still names the encryption code that the crypto payload below
    // uses.
    capability = PeerCapability();
    capability.set(5, true);
    capability.set(6, true);
    capability.addEncryptionCode(kCode);
  }
  auto capabilityPayload = std::make_shared<PayloadCapability>();
  capabilityPayload->setCapability(capability);
  answer->addPayload(capabilityPayload);
  // The device nonce is added directly to the packet, while the device random and the echoed
  // client nonce are embedded in the crypto payload.
  answer->addPayload(lc::makeNoncePayload(keyBlock_.data() + 32));
  auto crypto = std::make_shared<PayloadCrypto>(kCode, replyContext);
  crypto->addEmbedded(lc::makeRandomPayload(keyBlock_.data() + 96));
  crypto->addEmbedded(lc::makeNoncePayload(echo.data()));
  answer->addPayload(crypto);
  send(encodeResponse(answer, replyContext));
}

void LocalConnectResponder::answerStep2(const std::vector<std::uint8_t>& datagram) {
  Behaviour b;
  std::shared_ptr<CryptoContext> context;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    b = behaviour_;
    context = handshake_;
  }
  auto request = Packet::fromBuffer(datagram.data(), datagram.size());
  // A null context means that no step 1 was accepted yet, so there is nothing to check the request
  // with.
  if (!context || !request->checkIntegrity(context) || !request->readPayloads(context)) return;
  auto random = lc::readCryptoRandom(request);
  auto echo = lc::readCryptoNonce(request);
  if (!random || !echo) return;
  // badKey still needs a valid request: only the status differs, and no keys are derived. Data
  // keys and a phase from an earlier connect stay in place.
  std::uint32_t status = b.psk == Psk::badKey ? lc::kStatusBadKey : 1u;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The client must return the device nonce from the latest step 1. A mismatch ends in silence
    // and leaves the key block as it was.
    if (!std::equal(echo->begin(), echo->end(), keyBlock_.begin() + 32)) return;
    std::copy(random->begin(), random->end(), keyBlock_.begin() + 64);
    if (status == 1) {
      auto data = std::make_shared<CryptoContext>();
      // Must follow the copy above, which completes the key block. Both sides need the same 128
      // bytes to arrive at the same keys.
      if (data->deriveDataKeys(kDeviceDirection, keyBlock_.data())) {
        data_ = data;
        // The connection's Nsi as the client took it from the step-1 reply.
        phase_ = std::make_shared<DataPhase>(
            std::make_shared<CryptoHelper>(data, Nsi{clientCp_, b.devicePart, 0}, 2));
        if (answerMaker_) phase_->setAnswerMaker(answerMaker_);
        if (streamBehaviour_ >= 0) {
          phase_->setStreamBehaviour(static_cast<PeerBehaviour>(streamBehaviour_));
        }
        // Stream packets the phase sends between received packets leave on this worker.
        phase_->setStreamSender([this](const boost::asio::ip::udp::endpoint& to,
                                       const std::vector<std::uint8_t>& bytes) {
          // The bytes are copied because the posted send runs later, when the caller's vector may
          // be gone. Posting also keeps socket_ on the worker, as an asio socket must not be used
          // by two threads at once.
          auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes);
          boost::asio::post(io_, [this, copy, to] {
            boost::system::error_code ignored;
            socket_.send_to(boost::asio::buffer(*copy), to, 0, ignored);
          });
          // Means that the packet was queued, not that it was sent.
          return true;
        });
      }
    }
  }
  // Built after the data phase is in place, so a client that reacts to this answer at once finds
  // its DATA packets handled.
  auto answer = lc::makePacket(lc::kTypeConfirm, request->nsi());
  answer->addPayload(std::make_shared<PayloadNotify>(status, 0, nullptr));
  send(encodeResponse(answer, nullptr));
}

// Answers to sender_, so it must run on the worker while the request is still being handled,
// before the next receive overwrites the address. Send errors are ignored, and the client then
// sees only silence.
void LocalConnectResponder::send(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  bool other = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    other = behaviour_.answerFromOtherPort;
  }
  boost::system::error_code ignored;
  (other ? other_ : socket_).send_to(boost::asio::buffer(bytes), sender_, 0, ignored);
}

}  // namespace tarvo::testing
