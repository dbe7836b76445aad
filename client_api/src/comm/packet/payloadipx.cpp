/*
 * Carries two IPv4 endpoints, a flag byte and optional trailing bytes between an IpxInfo and the
 * wire. The receive constructor and encode() use the same field order and must change together.
 * Whatever follows the fixed fields becomes extra_, which has no length field of its own and is
 * bounded only by the payload's end.
 */
#include "comm/packet/payloadipx.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "comm/packet/payloadendpoint.h"
#include "util/address_util.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
// Two endpoints of 6 bytes each and one flag byte: 2 * 6 + 1 = 13.
constexpr std::size_t kFixedBody = 13;

// An address without an IPv4 form goes out as 0, here without a log line.
bool writeEndpoint(OBuffer& out, const boost::asio::ip::udp::endpoint& endpoint) {
  const std::optional<boost::asio::ip::address_v4> address = ipv4Form(endpoint.address());
  return out.writeU32(address ? address->to_uint() : 0) && out.writeU16(endpoint.port());
}
}  // namespace

PayloadIPX::PayloadIPX(const IpxInfo& info, const std::uint8_t* extra, std::size_t extraCount)
    : Payload(PayloadType::IPX, 0, kHeaderSize + kFixedBody + extraCount, ENCODABLE), info_(info) {
  // If the base constructor did not leave the payload ENCODABLE, extra_ stays empty.
  if (extra != nullptr && extraCount > 0 && state_ == ENCODABLE) {
    extra_.assign(extra, extra + extraCount);
  }
}

PayloadIPX::PayloadIPX(IBuffer& window) : Payload(PayloadType::IPX, window) {
  std::uint32_t privateAddress = 0;
  std::uint16_t privatePort = 0;
  std::uint32_t globalAddress = 0;
  std::uint16_t globalPort = 0;
  std::uint8_t flags = 0;
  // The order matters: the last remaining() is evaluated after the fixed fields are consumed, so a
  // 20-byte body leaves 7 extra bytes.
  if (window.remaining() < kFixedBody || !window.readU32(privateAddress) ||
      !window.readU16(privatePort) || !window.readU32(globalAddress) ||
      !window.readU16(globalPort) || !window.readU8(flags) ||
      !window.readVector(extra_, window.remaining())) {
    TLOG(user1) << "Can't read IPX";
    return;
  }
  using boost::asio::ip::address_v4;
  info_ = IpxInfo(UdpEndpoint(address_v4(privateAddress), privatePort),
                  UdpEndpoint(address_v4(globalAddress), globalPort), flags);
  state_ = DECODED;
}

bool PayloadIPX::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && writeEndpoint(out, info_.privateEndpoint()) &&
      writeEndpoint(out, info_.globalEndpoint()) && out.writeU8(info_.flags()) &&
      out.writeVector(extra_)) {
    return true;
  }
  out.goBack(start);
  return false;
}

bool PayloadIPX::ipx(IpxInfo& info, const std::uint8_t** extra, std::size_t* extraCount) const {
  info = info_;
  // The extra bytes are reported only when both pointers are given. They are not copied, so *extra
  // is valid only while this payload lives.
  if (extra != nullptr && extraCount != nullptr) {
    *extra = extra_.data();
    *extraCount = extra_.size();
  }
  return true;
}

void PayloadIPX::print(std::ostream& out) const {
  printHeader(out, "IPX");
  out << "IP's         : " << info_;
  if (extra_.empty()) {
    out << '\n';
    return;
  }
  // With 40 extra bytes, 16 are shown by default, 32 at verb1 and all 40 at verb2; verb2 is tested
  // first, so it wins when both are enabled.
  std::size_t shown = std::min<std::size_t>(extra_.size(), 16);
  if (TLOG_ENABLED(verb2)) {
    shown = extra_.size();
  } else if (TLOG_ENABLED(verb1)) {
    shown = std::min<std::size_t>(extra_.size(), 32);
  }
  out << ", extra(" << extra_.size() << (extra_.size() <= 16 ? ") " : "\n")
      << HexDump(extra_.data(), shown);
}

}  // namespace tarvo
