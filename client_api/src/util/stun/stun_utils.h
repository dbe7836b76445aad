// STUN messages (RFC 5389 format with the RFC 3489 CHANGE-REQUEST/CHANGED-ADDRESS and the
// RFC 5780 OTHER-ADDRESS attributes): the value type with its encoder and decoder, the binding
// request builder, the address accessors, and one-datagram send and receive on a UDP socket.
// Values are plain and not shared between threads; decoding never throws.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo::udp {
class socket;
}

namespace tarvo::stun {

// Monotonic time in nanoseconds: the time base of the probe's start times and waits.
inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using UdpEndpoint = boost::asio::ip::udp::endpoint;

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccessResponse = 0x0101;

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kChangeRequest = 0x0003;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kOtherAddress = 0x802C;

constexpr std::uint32_t kChangeIpFlag = 0x04;
constexpr std::uint32_t kChangePortFlag = 0x02;

// The 96-bit transaction id. Ordered bytewise as unsigned bytes (as memcmp orders them).
struct TransactionId {
  std::array<std::uint8_t, 12> bytes{};

  friend bool operator<(const TransactionId& a, const TransactionId& b) {
    return a.bytes < b.bytes;
  }
  friend bool operator==(const TransactionId& a, const TransactionId& b) {
    return a.bytes == b.bytes;
  }
  friend bool operator!=(const TransactionId& a, const TransactionId& b) { return !(a == b); }
};

// "TransactionId: " and 24 lower-case hex digits.
std::ostream& operator<<(std::ostream& out, const TransactionId& id);

struct StunAttribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;  // exactly the value bytes, no padding
};

class StunMessage {
 public:
  // The magic cookie, a fresh random transaction id, type 0 and no attributes.
  StunMessage();

  std::uint32_t magicCookie = kMagicCookie;
  TransactionId transactionId;
  std::uint16_t messageType = 0;
  std::vector<StunAttribute> attributes;

  // Header and attributes, each attribute padded to 4 bytes. A value or message too long for
  // its 16-bit length field is a programming error (internal-error path).
  std::vector<std::uint8_t> encode() const;
  // Fills the message from a datagram; false only when the 20-byte header is incomplete. A
  // truncated last attribute is dropped; the header length and the cookie are not checked.
  bool decode(const std::vector<std::uint8_t>& bytes);
  bool decode(const std::uint8_t* data, std::size_t size);
  // A copy of the first attribute of that type.
  std::optional<StunAttribute> findAttribute(std::uint16_t type) const;
};

// A Binding Request with one CHANGE-REQUEST attribute (0x02 change port, 0x04 change IP; 0
// when neither) and a fresh transaction id.
StunMessage makeBindingRequest(bool changePort, bool changeIp);

// MAPPED-ADDRESS-style value: ignored byte, family (1 IPv4, 2 IPv6), port, address.
std::optional<UdpEndpoint> decodeAddress(const StunAttribute& attribute);
// XOR-MAPPED-ADDRESS value, unmasked with the cookie and transaction id of `message`.
std::optional<UdpEndpoint> decodeXorAddress(const StunAttribute& attribute,
                                            const StunMessage& message);
std::optional<UdpEndpoint> getMappedAddress(const StunMessage& message);
std::optional<UdpEndpoint> getXorMappedAddress(const StunMessage& message);
// CHANGED-ADDRESS when present (even when undecodable), else OTHER-ADDRESS.
std::optional<UdpEndpoint> getChangedAddress(const StunMessage& message);

// The answer to a request: its sender and the message.
using StunResponse = std::optional<std::pair<UdpEndpoint, StunMessage>>;
using StunResponseHandler =
    std::function<void(const boost::system::error_code&, const StunResponse&)>;

// The receive buffer of one datagram and its sender.
struct StunPacket {
  static constexpr std::size_t kSize = 1500;
  std::array<std::uint8_t, kSize> data{};
  UdpEndpoint sender{boost::asio::ip::address_v4::any(), 0};
};

// Encodes `message` and sends it once to `destination`; the handler gets the send's error.
// The bytes and the socket are kept alive until the send completes.
void sendStunMessage(const std::shared_ptr<udp::socket>& socket, const StunMessage& message,
                     const UdpEndpoint& destination,
                     std::function<void(const boost::system::error_code&)> handler);
// Receives one datagram of at most 1500 bytes and decodes it. The handler gets the receive's
// error and nothing, or success with (sender, message), or success and nothing when the
// datagram does not decode. Runs on the socket's IO threads; never re-arms itself.
void receiveStunMessage(const std::shared_ptr<udp::socket>& socket, StunResponseHandler handler);

}  // namespace tarvo::stun
