/*
 * Converts STUN messages to and from their wire form, reads the address attributes and moves
 * single messages over a UDP socket. A request goes from makeBindingRequest() through encode() in
 * sendStunMessage(); an answer passes from receiveStunMessage() through decode() to the
 * get...Address() functions, which find an attribute and hand it to readAddress(). Malformed input
 * gives false or an empty optional, while a message too long to encode is an internal error.
 */
#include "util/stun/stun_utils.h"

#include <limits>

#include "base/internal_error.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "crypto/random.h"
#include "util/buffer.h"
#include "util/udp_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo::stun {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Type (2 bytes), length (2), cookie (4) and transaction id (12).
constexpr std::size_t kHeaderSize = 20;

// Rounds up to a multiple of 4, the alignment of STUN attributes: 5 becomes 8, while 0 and 8 stay
// as they are.
std::size_t padded(std::size_t length) { return (length + 3) & ~static_cast<std::size_t>(3); }

// The 16-byte mask of XOR addresses: the cookie (big-endian) and the transaction id.
std::array<std::uint8_t, 16> xorMask(const StunMessage& message) {
  // A cookie of 0x11223344 gives a mask starting 11 22 33 44. An IPv4 address uses just these four
  // bytes, an IPv6 address all 16, so only the latter depends on the transaction id.
  std::array<std::uint8_t, 16> mask{};
  mask[0] = static_cast<std::uint8_t>(message.magicCookie >> 24);
  mask[1] = static_cast<std::uint8_t>(message.magicCookie >> 16);
  mask[2] = static_cast<std::uint8_t>(message.magicCookie >> 8);
  mask[3] = static_cast<std::uint8_t>(message.magicCookie);
  for (std::size_t i = 0; i < 12; ++i) mask[4 + i] = message.transactionId.bytes[i];
  return mask;
}

// Reads ignored byte, family and port, then the address; `mask` (16 bytes) is applied to port
// and address when given.
std::optional<UdpEndpoint> readAddress(const StunAttribute& attribute, const std::uint8_t* mask) {
  IBuffer in(attribute.value);
  std::uint8_t ignored = 0;
  std::uint8_t family = 0;
  std::uint16_t port = 0;
  if (!in.readU8(ignored) || !in.readU8(family) || !in.readU16(port)) return std::nullopt;
  // The port is masked with the first two mask bytes: with a mask starting 11 22, a received
  // 0x1CB4 becomes 0x0D96, port 3478.
  if (mask != nullptr) port ^= static_cast<std::uint16_t>((mask[0] << 8) | mask[1]);
  if (family == 1) {
    asio::ip::address_v4::bytes_type bytes{};
    // A value too short for its family is refused; bytes after the address are ignored.
    if (!in.readBytes(bytes.data(), bytes.size())) return std::nullopt;
    if (mask != nullptr) {
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= mask[i];
    }
    return UdpEndpoint(asio::ip::address_v4(bytes), port);
  }
  if (family == 2) {
    asio::ip::address_v6::bytes_type bytes{};
    if (!in.readBytes(bytes.data(), bytes.size())) return std::nullopt;
    if (mask != nullptr) {
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= mask[i];
    }
    return UdpEndpoint(asio::ip::address_v6(bytes, 0), port);
  }
  // Families other than 1 (IPv4) and 2 (IPv6) have no known address length and give nothing.
  return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TransactionId& id) {
  return out << "TransactionId: " << HexBytes(id.bytes.data(), id.bytes.size());
}

// Each new message draws its own id, by which its answer is matched. Copies keep the id, and
// decode() overwrites it with the received one.
StunMessage::StunMessage() {
  Random random(false);
  // A failing generator leaves the id zeroed; the request then simply matches less uniquely.
  (void)random.fillBytes(transactionId.bytes.data(), transactionId.bytes.size());
}

// Works in two passes, sizing and then writing. A 5-byte value counts 8 + 4 = 12 bytes; it is
// written with length 5 and followed by three zero bytes, which brings the message to 20 + 12 = 32
// bytes.
std::vector<std::uint8_t> StunMessage::encode() const {
  std::size_t length = 0;
  for (const StunAttribute& attribute : attributes) {
    if (attribute.value.size() > std::numeric_limits<std::uint16_t>::max()) {
      TARVO_INTERNAL_ERROR("STUN attribute value too long: " << attribute.value.size());
    }
    length += padded(attribute.value.size()) + 4;
  }
  // Needed besides the check per attribute: a value of 65535 bytes passes that one, but padding
  // and attribute header make it 65540, which the 16-bit length field cannot hold.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    TARVO_INTERNAL_ERROR("STUN message too long: " << length);
  }
  std::vector<std::uint8_t> bytes(kHeaderSize + length);
  OBuffer out(bytes.data(), bytes.size());
  // The buffer is exactly as long as computed above, so no write can fail.
  out.writeU16(messageType);
  // The length field counts the attributes without the 20-byte header.
  out.writeU16(static_cast<std::uint16_t>(length));
  out.writeU32(magicCookie);
  out.writeBytes(transactionId.bytes.data(), transactionId.bytes.size());
  for (const StunAttribute& attribute : attributes) {
    out.writeU16(attribute.type);
    // The attribute's own length leaves out the padding, so a reader can recover the exact value.
    out.writeU16(static_cast<std::uint16_t>(attribute.value.size()));
    out.writeVector(attribute.value);
    while (out.used() % 4 != 0) out.writeU8(0);
  }
  return bytes;
}

bool StunMessage::decode(const std::vector<std::uint8_t>& bytes) {
  return decode(bytes.data(), bytes.size());
}

// Refuses only data shorter than the header. An attribute that is cut off ends the list, and those
// read before it are kept, so true does not mean that a particular attribute is present.
bool StunMessage::decode(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return false;
  IBuffer in(data, size);
  std::uint16_t length = 0;
  // The header reads need no checks because the size was tested above.
  in.readU16(messageType);
  in.readU16(length);
  in.readU32(magicCookie);
  in.readBytes(transactionId.bytes.data(), transactionId.bytes.size());
  // Lets a message object be reused without mixing in attributes from an earlier decode.
  attributes.clear();
  while (in.remaining() > 0) {
    StunAttribute attribute;
    std::uint16_t valueLength = 0;
    if (!in.readU16(attribute.type) || !in.readU16(valueLength) ||
        !in.readVector(attribute.value, valueLength)) {
      break;
    }
    attributes.push_back(std::move(attribute));
    // Skips the padding: a 5-byte value in the first attribute ends at offset 29, so three bytes
    // are skipped to reach 32. The failing skip() ends the loop when the data stops before the
    // padding does.
    while (in.used() % 4 != 0 && in.skip(1)) {
    }
  }
  return true;
}

// The first match wins when a type occurs more than once; the caller gets a copy that does not
// depend on the message.
std::optional<StunAttribute> StunMessage::findAttribute(std::uint16_t type) const {
  for (const StunAttribute& attribute : attributes) {
    if (attribute.type == type) return attribute;
  }
  return std::nullopt;
}

// Note the argument order, port before IP. The flags form a 4-byte big-endian value: (false, true)
// gives 00 00 00 04, (true, false) gives 00 00 00 02. With both false the attribute is still sent,
// as four zero bytes.
StunMessage makeBindingRequest(bool changePort, bool changeIp) {
  StunMessage message;
  message.messageType = kBindingRequest;
  const std::uint32_t flags = (changePort ? kChangePortFlag : 0) | (changeIp ? kChangeIpFlag : 0);
  StunAttribute change;
  change.type = kChangeRequest;
  change.value = {static_cast<std::uint8_t>(flags >> 24), static_cast<std::uint8_t>(flags >> 16),
                  static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  message.attributes.push_back(std::move(change));
  return message;
}

std::optional<UdpEndpoint> decodeAddress(const StunAttribute& attribute) {
  return readAddress(attribute, nullptr);
}

// `message` must be the one that carried the attribute, since the mask comes from its cookie and
// transaction id.
std::optional<UdpEndpoint> decodeXorAddress(const StunAttribute& attribute,
                                            const StunMessage& message) {
  const std::array<std::uint8_t, 16> mask = xorMask(message);
  return readAddress(attribute, mask.data());
}

// An empty result means that the attribute is absent or that its value could not be read.
std::optional<UdpEndpoint> getMappedAddress(const StunMessage& message) {
  const std::optional<StunAttribute> attribute = message.findAttribute(kMappedAddress);
  if (!attribute) return std::nullopt;
  return decodeAddress(*attribute);
}

std::optional<UdpEndpoint> getXorMappedAddress(const StunMessage& message) {
  const std::optional<StunAttribute> attribute = message.findAttribute(kXorMappedAddress);
  if (!attribute) return std::nullopt;
  return decodeXorAddress(*attribute, message);
}

std::optional<UdpEndpoint> getChangedAddress(const StunMessage& message) {
  // Servers name their alternate endpoint by the older CHANGED-ADDRESS or the newer OTHER-ADDRESS;
  // the older one is preferred when both are present.
  if (const std::optional<StunAttribute> changed = message.findAttribute(kChangedAddress)) {
    return decodeAddress(*changed);
  }
  if (const std::optional<StunAttribute> other = message.findAttribute(kOtherAddress)) {
    return decodeAddress(*other);
  }
  return std::nullopt;
}

void sendStunMessage(const std::shared_ptr<udp::socket>& socket, const StunMessage& message,
                     const UdpEndpoint& destination,
                     std::function<void(const error_code&)> handler) {
  // The encoded bytes live in a shared buffer that the completion holds, because the send may
  // still read them after this function has returned.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(message.encode());
  socket->asyncSendTo(bytes->data(), bytes->size(), destination,
                      [bytes, socket, handler = std::move(handler)](
                          const error_code& error, std::size_t) { handler(error); });
}

void receiveStunMessage(const std::shared_ptr<udp::socket>& socket, StunResponseHandler handler) {
  // Buffer and sender endpoint are filled in later, so the completion owns them and keeps the
  // socket alive with them.
  auto packet = std::make_shared<StunPacket>();
  socket->asyncReceiveFrom(
      packet->data.data(), packet->data.size(), packet->sender,
      [packet, socket, handler = std::move(handler)](const error_code& error, std::size_t size) {
        if (error) {
          TLOG(trace) << "Failed to received stun packet" << error.message();
          handler(error, std::nullopt);
          return;
        }
        TLOG(trace) << "received stun packet length: " << size;
        StunMessage message;
        if (!message.decode(packet->data.data(), size)) {
          // Anyone can send short datagrams: limit the lines they cost.
          static LogRateLimit limit;
          std::uint64_t leftOut = 0;
          if (limit.allow(leftOut)) {
            TLOG(error) << "Could not decode stun packet" << LogRateLimit::leftOutText(leftOut);
          }
          // `error` means success here: success with an empty response tells the caller that the
          // packet was unreadable but the socket still works, so StunSocket goes on receiving.
          handler(error, std::nullopt);
          return;
        }
        handler(error, StunResponse(std::in_place, packet->sender, std::move(message)));
      });
}

}  // namespace tarvo::stun
