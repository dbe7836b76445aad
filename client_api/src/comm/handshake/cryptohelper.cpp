/*
 * Builds the encrypted packets a connection sends and checks the ones it receives. `encrypt`
 * reserves a sequence number, adds the clear payloads and then the sealed body, and encodes the
 * packet. `decryptAndVerify` passes a packet whose integrity and crypto code match; an exception
 * from the peer, or an unprotected notification, is stored as a pending code that `takeException`
 * hands out once. The counter is atomic, while the pending code and the notification peer share a
 * mutex.
 */
#include "comm/handshake/cryptohelper.h"

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

CryptoHelper::CryptoHelper(const FacadeContext& context)
    : crypto_(context.crypto()), nsi_(context.nsi()), version_(context.version()) {}

CryptoHelper::CryptoHelper(std::shared_ptr<CryptoContext> crypto, const Nsi& nsi,
                           std::uint8_t version)
    : crypto_(std::move(crypto)), nsi_(nsi), version_(version) {}

CryptoHelper::~CryptoHelper() = default;

bool CryptoHelper::isNullCrypto() const {
  return crypto_ && crypto_->dataCode() == CryptoContext::CRYPT_W_NULL_DATA;
}

// Until this has been called, `takeNotification` checks only the Nsi and not the sender's
// endpoint.
void CryptoHelper::setNotifyPeer(const Endpoint& peer) {
  std::lock_guard<std::mutex> guard(mutex_);
  notifyPeer_ = peer;
  notifyPeerSet_ = true;
}

// A caller that passes `sequence` leaves the counter untouched. `usedSequence` is set before the
// packet is built, so it can hold a number even when the result is null.
std::shared_ptr<Packet> CryptoHelper::encrypt(
    const std::uint8_t* data, std::size_t length, std::uint16_t tag,
    const std::vector<std::shared_ptr<Payload>>& clearPayloads,
    std::optional<std::uint16_t> sequence, std::uint8_t rBits, std::uint16_t& usedSequence) {
  if (!crypto_ || (data == nullptr && length > 0)) return nullptr;
  // A number of the counter is reserved at once, so that two senders never share one; it is
  // given back when the packet cannot be built and nobody took a later one meanwhile.
  std::uint16_t number = 0;
  std::uint16_t after = 0;
  if (sequence) {
    number = *sequence;
  } else {
    number = sequence_.load();
    do {
      after = static_cast<std::uint16_t>(number + 1);
      // Zero is skipped when the 16-bit counter wraps: after 65535 comes 1. A failed exchange
      // reloads `number`, so the successor is worked out anew on each pass.
      if (after == 0) after = 1;
    } while (!sequence_.compare_exchange_weak(number, after));
  }
  usedSequence = number;
  auto giveBack = [&]() -> std::shared_ptr<Packet> {
    if (!sequence) {
      // With number 41 the counter moved to 42. If it is still 42 it returns to 41; if another
      // sender has taken 42 it stands at 43, the exchange fails and 41 stays unused.
      std::uint16_t expected = after;
      sequence_.compare_exchange_strong(expected, number);
    }
    return nullptr;
  };

  auto packet = std::make_shared<Packet>(version_, packetType_, number, nsi_, tag);
  packet->setRBits(rBits);
  for (const std::shared_ptr<Payload>& payload : clearPayloads) {
    if (!packet->addPayload(payload)) return giveBack();
  }
  // The payload gets its own copy, so it does not depend on the caller's buffer. Null data with
  // length 0 gives an empty body.
  auto body = std::make_shared<const std::vector<std::uint8_t>>(data, data + length);
  const int code = crypto_->dataCode();
  auto sealed = std::make_shared<PayloadCrypto>(code, crypto_, std::move(body));
  if (!sealed->isEncodable()) return giveBack();
  if (!packet->addPayload(sealed)) return giveBack();
  packet->setCryptoContext(crypto_);
  if (!packet->encode()) return giveBack();
  if (tag == kControlTag) {
    TLOG(user2) << nsi_ << " Encrypted:\n" << *packet;
  } else {
    TLOG(user1) << nsi_ << " Encrypted:\n" << *packet;
  }
  return packet;
}

std::shared_ptr<Packet> CryptoHelper::encryptControl(const std::uint8_t* data, std::size_t length,
                                                     std::uint16_t tag) {
  std::uint16_t used = 0;
  return encrypt(data, length, tag, {}, std::nullopt, 0, used);
}

// There is a single slot, so a newer code replaces one not yet taken. Code 0 cannot be reported,
// because `takeException` reads it as empty.
void CryptoHelper::setPending(std::uint32_t code, std::uint16_t tag) {
  std::lock_guard<std::mutex> guard(mutex_);
  pendingCode_ = code;
  pendingTag_ = tag;
}

// Handles packets that failed the integrity check and hold no crypto payload. A notification found
// inside an enclosing payload is refused.
bool CryptoHelper::takeNotification(const Packet& packet) {
  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> notify = packet.findPayload(PayloadType::NOTIFY, 0, enclosing);
  std::uint32_t code = 0;
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  if (!notify || enclosing || !notify->notification(code, size, bytes)) return false;
  // An unprotected notification is believed only from this connection's peer.
  // DATA headers carry the extension only with flag 0x80.
  const bool withExtension = (packet.header().flags & PacketHeader::kFlagExtension) != 0;
  if (packet.nsiCP() != nsi_.cp || packet.nsiSP() != nsi_.sp ||
      (withExtension && packet.nsiExtension() != nsi_.extension)) {
    TLOG(user4) << nsi_ << " Notification with foreign Nsi " << packet.nsi() << " dropped";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (notifyPeerSet_ && !(packet.peer() == notifyPeer_)) {
      TLOG(user4) << nsi_ << " Notification from " << packet.peer() << " dropped";
      return false;
    }
  }
  // Stored only after the Nsi and sender checks, so a stray datagram cannot raise an error on this
  // connection.
  setPending(code, packet.tag());
  // Only the log line differs: an acknowledgement is stored as pending too, and `takeException`
  // returns it as code 3.
  if (code == 3) {
    TLOG(user3) << nsi_ << " Notification ACK received";
  } else {
    TLOG(user3) << nsi_ << " Notification received: " << code;
  }
  if (size > 0) {
    TLOG_LIMITED(warn) << nsi_ << " NO RECEIVER OF NOTIFICATION DATA: " << HexDump(bytes, size);
  }
  return true;
}

// True stands for a verified packet or for an accepted notification, which brings a pending code
// and no decrypted body.
bool CryptoHelper::decryptAndVerify(const std::shared_ptr<Packet>& packet) {
  if (!packet) return false;
  if (packet->type() == PacketType::U_CONNECT) {
    TLOG(trace) << "U_CONNECT packet dropped, it arrives after entering data phase";
    return false;
  }
  if (!packet->checkIntegrity(crypto_)) {
    (void)packet->readPayloads(crypto_);
    std::shared_ptr<Payload> enclosing;
    // A crypto payload shows that the packet was meant to be protected, so its failed check is
    // final and it is not tried as a notification.
    if (packet->findPayload(PayloadType::CRYPTO, 0, enclosing)) {
      TLOG(user4) << nsi_ << " Bad Integrity (" << packet->length() << " bytes):\n" << *packet;
      return false;
    }
    return takeNotification(*packet);
  }
  if (!packet->readPayloads(crypto_)) return false;
  std::shared_ptr<Payload> enclosing;
  auto sealed = std::dynamic_pointer_cast<PayloadCrypto>(
      packet->findPayload(PayloadType::CRYPTO, 0, enclosing));
  std::uint16_t code = 0;
  if (!sealed || !sealed->cryptoCode(code) || code != crypto_->dataCode()) return false;
  if (!sealed->hasPlain()) return false;
  const std::uint8_t* body = sealed->plainData();
  if (packet->tag() == kControlTag) {
    TLOG(user2) << nsi_ << " Decrypted:\n" << *packet;
  } else {
    TLOG(user1) << nsi_ << " Decrypted:\n" << *packet;
  }
  if (!packet->isFlagE()) return true;
  if (sealed->plainSize() < 4) {
    TLOG_LIMITED(warn) << nsi_ << " Exception can't be read";
    return false;
  }
  // The code is big-endian in the first four body bytes: 00 00 02 01 gives 513.
  const std::uint32_t exception =
      (static_cast<std::uint32_t>(body[0]) << 24) | (static_cast<std::uint32_t>(body[1]) << 16) |
      (static_cast<std::uint32_t>(body[2]) << 8) | static_cast<std::uint32_t>(body[3]);
  setPending(exception, packet->tag());
  TLOG(user3) << nsi_ << " Exception:" << exception;
  // False although the packet verified: its body is an error code and not data, and the caller
  // fetches it with `takeException`.
  return false;
}

// Clearing the slot under the lock hands each stored code to one caller only. When nothing is
// pending, the output arguments keep their values.
bool CryptoHelper::takeException(std::uint32_t& code, std::uint16_t& tag) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (pendingCode_ == 0) return false;
  code = pendingCode_;
  tag = pendingTag_;
  pendingCode_ = 0;
  return true;
}

}  // namespace tarvo
