/*
 * Builds the payloads a client sends to a device over a local connection and checks and reads the
 * device's replies. There are three kinds of reply: connect, PSK and PSK confirm, each with its
 * own accept function. Accepting comes first, because it reads the payloads in which the read
 * functions then search. Builders whose optional input is absent return null, and readers return
 * an empty optional when the value is missing or malformed. The functions keep no state between
 * calls; the caller carries nonces, randoms and the crypto context from one step to the next.
 */
#include "comm/local_connection/lc_packet_util.h"

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/stun/ipx_info.h"
#include "util/tarvo_error.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::lc {

namespace {

// Capability bits the client announces; 5, 6 and 8 are demanded of the device too.
constexpr int kBitDirect = 0;
constexpr int kBitTag = 5;
constexpr int kBitFrameCounter = 6;
constexpr int kBitAsync = 8;
constexpr int kBitFingerprint = 11;

// Serves NONCE and RANDOM payloads alike, as both are read through nonce(). The length must be
// exactly 32: a shorter or longer value is refused, not padded or cut.
std::optional<Bytes32> bytes32Of(const std::shared_ptr<Payload>& payload) {
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  if (!payload || !payload->nonce(size, bytes) || size != 32 || bytes == nullptr) {
    return std::nullopt;
  }
  Bytes32 out;
  std::copy(bytes, bytes + 32, out.begin());
  return out;
}

std::shared_ptr<Payload> firstCrypto(const std::shared_ptr<Packet>& packet) {
  if (!packet) return nullptr;
  for (const auto& payload : packet->payloads()) {
    if (payload && payload->type() == PayloadType::CRYPTO) return payload;
  }
  return nullptr;
}

// Looks only inside the first CRYPTO payload. A value of the same type that lies openly in the
// packet is not found, so the caller knows the result came from the encrypted part.
std::optional<Bytes32> readEmbedded(const std::shared_ptr<Packet>& packet, std::uint8_t type) {
  const auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(firstCrypto(packet));
  if (!crypto) return std::nullopt;
  return bytes32Of(findTypedPayload(crypto->embedded(), type));
}

bool acceptPlain(const std::shared_ptr<Packet>& packet, std::uint8_t type) {
  // Type and direction are tested before the payloads are read, so a packet of another kind is
  // turned away unparsed. No crypto is passed, as these replies are read without a key.
  return packet && packet->type() == type && packet->isResponse() && packet->readPayloads(nullptr);
}

}  // namespace

std::shared_ptr<Payload> makeIpxPayload() {
  IpxInfo info;
  info.setNoRendezvous();
  info.setCpAsync();
  return std::make_shared<PayloadIPX>(info, nullptr, 0);
}

std::shared_ptr<Payload> makeCpIdPayload(const std::optional<std::string>& email) {
  // Only a missing address gives null; one that is present but empty still makes a payload.
  if (!email) return nullptr;
  return std::make_shared<PayloadCPId>(1, *email);
}

std::shared_ptr<Payload> makeFingerprintPayload(bool deviceHasFingerprint,
                                                const std::optional<Bytes32>& fingerprint) {
  // Both are needed: the device must have a fingerprint and the client must have one to send.
  if (!deviceHasFingerprint || !fingerprint) return nullptr;
  return std::make_shared<PayloadFingerprint>(*fingerprint);
}

std::shared_ptr<Payload> makeKeyIdPayload(const std::optional<LocalConnectionPsk>& psk) {
  if (!psk) return nullptr;
  // Only the id goes into this payload, which tells the device which key is meant.
  return std::make_shared<PayloadKeyId>(psk->pskId.size(), psk->pskId.data());
}

PeerCapability clientPskCapability() {
  PeerCapability capability;
  // This announces more than hasRequiredPskCapabilities demands: bits 0 and 11 are offered by the
  // client but not required of the device.
  for (int bit : {kBitDirect, kBitTag, kBitFrameCounter, kBitAsync, kBitFingerprint}) {
    capability.set(bit, true);
  }
  capability.addEncryptionCode(kPskCryptoCode);
  return capability;
}

std::shared_ptr<Payload> makeCapabilityPayload() {
  auto payload = std::make_shared<PayloadCapability>();
  payload->setCapability(clientPskCapability());
  return payload;
}

// The argument must point to at least 32 readable bytes; a bare pointer carries no length, so
// nothing here can check it. The same holds for makeRandomPayload.
std::shared_ptr<Payload> makeNoncePayload(const std::uint8_t* bytes32) {
  return std::make_shared<PayloadNonce>(32, bytes32);
}

std::shared_ptr<Payload> makeRandomPayload(const std::uint8_t* bytes32) {
  return std::make_shared<PayloadRandom>(32, bytes32);
}

std::shared_ptr<Payload> makePskCryptoPayload(const std::shared_ptr<CryptoContext>& context) {
  if (!context) return nullptr;
  // An empty data buffer, so that the payload still carries one encrypted block.
  return std::make_shared<PayloadCrypto>(context->dataCode(), context,
                                         std::make_shared<const std::vector<std::uint8_t>>());
}

std::shared_ptr<Payload> makeConfirmCryptoPayload(const std::shared_ptr<CryptoContext>& context,
                                                  const std::uint8_t* clientRandom,
                                                  const std::uint8_t* deviceNonce) {
  if (!context) return nullptr;
  auto crypto = std::make_shared<PayloadCrypto>(context->dataCode(), context);
  // The embedded payloads are the content here, so no data buffer is passed, unlike in
  // makePskCryptoPayload. The client random is added first and the device nonce second.
  crypto->addEmbedded(makeRandomPayload(clientRandom));
  crypto->addEmbedded(makeNoncePayload(deviceNonce));
  return crypto;
}

std::shared_ptr<Payload> makeNotifyPayload(std::uint32_t code) {
  return std::make_shared<PayloadNotify>(code, 0, nullptr);
}

std::shared_ptr<Packet> makePacket(std::uint8_t type, const Nsi& nsi) {
  return std::make_shared<Packet>(Packet::kProtocolVersion, type, 0, nsi, 0);
}

bool acceptConnectReply(const std::shared_ptr<Packet>& packet) {
  return acceptPlain(packet, kTypeConnect);
}

bool acceptPskReply(const std::shared_ptr<Packet>& packet,
                    const std::shared_ptr<CryptoContext>& context) {
  // The order matters: the integrity check comes before the payloads are read with the key, so a
  // packet that fails it is never decrypted here. A null context gives false.
  return packet && context && packet->type() == kTypePsk && packet->isResponse() &&
         packet->checkIntegrity(context) && packet->readPayloads(context);
}

bool acceptPskConfirmReply(const std::shared_ptr<Packet>& packet) {
  return acceptPlain(packet, kTypeConfirm);
}

// Searches in list order and looks into a CRYPTO payload when it comes to it, so position decides
// and not depth. For a list of CRYPTO holding nonce A followed by an open nonce B, the result is
// A. A search for CRYPTO itself returns the outer payload, because the direct match is tested
// first.
std::shared_ptr<Payload> findTypedPayload(const PayloadList& list, std::uint8_t type) {
  for (const auto& payload : list) {
    if (!payload) continue;
    if (payload->type() == type) return payload;
    if (payload->type() == PayloadType::CRYPTO) {
      int count = 0;
      auto embedded = payload->findEmbedded(type, 0, count);
      if (embedded) return embedded;
    }
  }
  return nullptr;
}

std::optional<boost::system::error_code> mapDeviceStatus(std::uint32_t code) {
  switch (code) {
    case NotifyCode::ATTACH_OK:
      // Success is a filled optional holding a zero error code, while an unknown status gives an
      // empty optional. Callers must test the optional before the code inside it.
      return boost::system::error_code();
    case NotifyCode::ERROR_CP_ACCESS:
      return makeTarvoErrorCode(tarvoerr::access_denied);
    case NotifyCode::ERROR_ENCR_MISMATCH:
      return makeTarvoErrorCode(tarvoerr::encryption_mismatch);
    case NotifyCode::ERROR_BUSY_MICRO:
      return makeTarvoErrorCode(tarvoerr::microserver_busy);
    case kStatusBadKeyId:
      return makeTarvoErrorCode(tarvoerr::bad_key_id);
    case kStatusClientMissingCapabilities:
      return makeTarvoErrorCode(tarvoerr::client_missing_capabilities);
    case kStatusBadKey:
      return makeTarvoErrorCode(tarvoerr::bad_key);
    default:
      return std::nullopt;
  }
}

std::optional<PeerCapability> readPeerCapabilities(const std::shared_ptr<Packet>& packet) {
  PeerCapability capability;
  auto payload = packet ? findTypedPayload(packet->payloads(), PayloadType::CAPABILITY) : nullptr;
  if (!payload || !payload->capability(capability)) {
    TLOG_LIMITED(error) << "Failed to read peer capabilities from packet";
    return std::nullopt;
  }
  return capability;
}

// An empty result covers two cases, a reply without a readable NOTIFY and a status that has no
// mapping; only the log tells them apart. A device that reports success yields a filled optional
// whose error code is not set.
std::optional<boost::system::error_code> readNotifyError(const std::shared_ptr<Packet>& packet) {
  std::uint32_t code = 0;
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  auto payload = packet ? findTypedPayload(packet->payloads(), PayloadType::NOTIFY) : nullptr;
  if (!payload || !payload->notification(code, size, bytes)) {
    TLOG_LIMITED(error) << "Could not parse the response.";
    return std::nullopt;
  }
  auto mapped = mapDeviceStatus(code);
  if (!mapped) TLOG_LIMITED(error) << "Unhandled Notification type in local connect " << code;
  return mapped;
}

// Returns the number in the notification's data, not its code, which is read but not looked at.
std::optional<std::uint32_t> readNotifyValue(const std::shared_ptr<Packet>& packet) {
  std::uint32_t code = 0;
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  auto payload = packet ? findTypedPayload(packet->payloads(), PayloadType::NOTIFY) : nullptr;
  if (!payload || !payload->notification(code, size, bytes)) {
    TLOG_LIMITED(error) << "Could not parse the response.";
    return std::nullopt;
  }
  std::uint32_t value = 0;
  IBuffer in(bytes, size);
  // The size is tested first, so data of 3 or 8 bytes is refused before a read is tried, and extra
  // bytes are not ignored.
  if (size != 4 || !in.readU32(value)) {
    TLOG_LIMITED(error) << "Bad response";
    return std::nullopt;
  }
  return value;
}

// Accepts a nonce in the open or inside a CRYPTO payload, whichever comes first. Use
// readCryptoNonce where it must have been encrypted.
std::optional<Bytes32> readNonce(const std::shared_ptr<Packet>& packet) {
  if (!packet) return std::nullopt;
  return bytes32Of(findTypedPayload(packet->payloads(), PayloadType::NONCE));
}

std::optional<Bytes32> readCryptoNonce(const std::shared_ptr<Packet>& packet) {
  return readEmbedded(packet, PayloadType::NONCE);
}

std::optional<Bytes32> readCryptoRandom(const std::shared_ptr<Packet>& packet) {
  return readEmbedded(packet, PayloadType::RANDOM);
}

// All four conditions must hold: a device with the encryption code and bits 5 and 6 but without
// bit 8 is refused.
bool hasRequiredPskCapabilities(const PeerCapability& capability) {
  return capability.hasEncryptionCode(kPskCryptoCode) && capability.test(kBitTag) &&
         capability.test(kBitFrameCounter) && capability.test(kBitAsync);
}

}  // namespace tarvo::lc
