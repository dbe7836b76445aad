/*
 * Reads and writes the statistics payloads: lists of variable-size items, and small records of
 * fixed layout. A list delegates each item to a decoder function given by the derived class and
 * steps over what that function rejects, whereas a fixed record reaches DECODED only once its
 * required fields have been read. The encoders share one pattern: remember the start position,
 * write the header and then the fields, and rewind to the start on failure. The list encoder also
 * patches the length field afterwards, because its size depends on the items added.
 */
#include "comm/packet/payloadstats.h"

#include <boost/asio/ip/address_v4.hpp>

#include "base/log.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {
constexpr std::size_t kStatsLength = Payload::kHeaderSize + 1;
// The 7 body octets are the version (1), two flag octets (2) and two 16-bit counts (4), so the
// total is 11. Adding a field to encode means changing this too.
constexpr std::size_t kRendezvousLength = Payload::kHeaderSize + 7;
}  // namespace

std::string unknownStatsName(unsigned value) { return "unknown(" + std::to_string(value) + ")"; }

Json::Value StatsValueJson<SIIpV4>::toJson(std::uint32_t stored) {
  return Json::Value(boost::asio::ip::address_v4(stored).to_string());
}

// ---- item lists

PayloadStatsItemList::PayloadStatsItemList(std::uint8_t type)
    : Payload(type, 0, kHeaderSize, ENCODABLE) {}

PayloadStatsItemList::PayloadStatsItemList(std::uint8_t type, IBuffer& window,
                                           DecodeItem decodeItem)
    : Payload(type, window) {
  while (window.remaining() > 0) {
    std::uint8_t id = 0;
    std::uint8_t length = 0;
    // A single octet left at the end is consumed as an id; the length read then fails, and the
    // loop ends because nothing remains.
    if (!window.readU8(id) || !window.readU8(length)) continue;
    // Lengths 0 and 1 and values running past the body give an empty sub-window; decoding then
    // resumes right after the length octet.
    const int n = static_cast<int>(length) - 2;
    // n is signed so that a length of 1 gives -1 and is caught here; the sign test must come
    // before the cast, which would turn -1 into a huge size. A length of 6 gives n = 4.
    const bool fits = n >= 0 && static_cast<std::size_t>(n) <= window.remaining();
    IBuffer sub(window, fits ? static_cast<std::size_t>(n) : 0);
    Item item = decodeItem(id, sub);
    // Null results are dropped here and in add(), which lets length() and encode() dereference
    // every entry without a check.
    if (item) items_.push_back(std::move(item));
    // The step uses the declared length and not what the decoder consumed, so an unknown id or a
    // value with extra octets does not shift the next item.
    if (fits) window.skip(static_cast<std::size_t>(n));
  }
  state_ = DECODED;
}

void PayloadStatsItemList::add(Item item) {
  if (item) items_.push_back(std::move(item));
}

// Summed on each call, because add() does not touch the length given to the base constructor. One
// 16-bit and one 32-bit item give 4 + 4 + 6 = 14.
std::size_t PayloadStatsItemList::length() const {
  std::size_t total = kHeaderSize;
  for (const Item& item : items_) total += item->length();
  return total;
}

bool PayloadStatsItemList::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  bool ok = encodeHeader(out);
  for (std::size_t i = 0; ok && i < items_.size(); ++i) ok = items_[i]->encode(out);
  if (!ok) {
    TLOG(user1) << "Could not encode payload";
    out.goBack(start);
    return false;
  }
  const std::size_t written = static_cast<std::size_t>(out.position() - start);
  // This check has to precede the narrowing to 16 bits below, so that an oversized list is rewound
  // and refused.
  if (written > kMaxLength) {
    out.goBack(start);
    return false;
  }
  // A second buffer laid over octets 2 and 3 of the header overwrites the length in place, while
  // the position of out stays behind the last item.
  OBuffer lengthField(start + 2, 2);
  return lengthField.writeU16(static_cast<std::uint16_t>(written));
}

void PayloadStatsItemList::print(std::ostream& /*out*/) const {}

// ---- STATS

PayloadStats::PayloadStats(std::uint8_t statsType)
    : Payload(PayloadType::STATS, 0, kStatsLength, ENCODABLE), statsType_(statsType) {}

// Only the first body octet is used; further octets do not prevent DECODED.
PayloadStats::PayloadStats(IBuffer& window) : Payload(PayloadType::STATS, window) {
  if (!window.readU8(statsType_)) {
    TLOG(user1) << "Can't read stats type";
    return;
  }
  state_ = DECODED;
}

bool PayloadStats::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU8(statsType_)) return true;
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadStats::print(std::ostream& out) const { printHeader(out, "STATS"); }

// ---- CONNECT_STATS

PayloadConnectStats::PayloadConnectStats(IBuffer& window)
    : Payload(PayloadType::CONNECT_STATS, window) {
  // The version is kept as received and not compared with 1, unlike in the three payloads below,
  // and encode writes the same value back. If the connection type is missing, version_ is already
  // set but the state does not become DECODED.
  if (!window.readU8(version_)) {
    TLOG(user1) << "Can't read version";
    return;
  }
  if (!window.readU8(connectionType_)) {
    TLOG(user1) << "Can't read connection type";
    return;
  }
  state_ = DECODED;
}

bool PayloadConnectStats::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU8(version_) && out.writeU8(connectionType_)) return true;
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadConnectStats::print(std::ostream& out) const { printHeader(out, "CONNECT_STATS"); }

// ---- RENDEZVOUS_STATS

PayloadRendezvousStats::PayloadRendezvousStats(std::uint8_t ipxMeFlags, std::uint8_t ipxPeerFlags,
                                               std::uint32_t portsOpened,
                                               std::uint32_t socketsOpened)
    : Payload(PayloadType::RENDEZVOUS_STATS, 0, kRendezvousLength, ENCODABLE),
      ipxMeFlags_(ipxMeFlags),
      ipxPeerFlags_(ipxPeerFlags),
      portsOpened_(static_cast<std::uint16_t>(portsOpened)),
      socketsOpened_(static_cast<std::uint16_t>(socketsOpened)) {}

PayloadRendezvousStats::PayloadRendezvousStats(IBuffer& window)
    : Payload(PayloadType::RENDEZVOUS_STATS, window) {
  std::uint8_t version = 0;
  if (!window.readU8(version)) {
    TLOG(user1) << "Can't read version";
    return;
  }
  // Another version returns without a log line, leaving the fields at zero and the state short of
  // DECODED.
  if (version != 1) return;
  // Checking for all 6 octets (1 + 1 + 2 + 2) up front means that a short body changes none of the
  // fields.
  if (window.remaining() < 6 || !window.readU8(ipxMeFlags_) || !window.readU8(ipxPeerFlags_) ||
      !window.readU16(portsOpened_) || !window.readU16(socketsOpened_)) {
    TLOG(user1) << "Can't read rendezvous stats packet";
    return;
  }
  state_ = DECODED;
}

bool PayloadRendezvousStats::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  // The version is written as the constant 1, the only value the receiving constructor accepts.
  if (encodeHeader(out) && out.writeU8(1) && out.writeU8(ipxMeFlags_) &&
      out.writeU8(ipxPeerFlags_) && out.writeU16(portsOpened_) && out.writeU16(socketsOpened_)) {
    return true;
  }
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadRendezvousStats::print(std::ostream& out) const {
  printHeader(out, "RENDEZVOUS_STATS");
}

// ---- CONNECTION_STATS

PayloadConnectionStats::PayloadConnectionStats(IBuffer& window)
    : Payload(PayloadType::CONNECTION_STATS, window) {
  std::uint8_t version = 0;
  if (!window.readU8(version)) {
    TLOG(user1) << "Can't read version";
    return;
  }
  if (version != 1) return;
  // The array's size in memory, 5 * 4 = 20 octets, equals its size on the wire. This check is what
  // allows the loop below to ignore the results of readU32.
  if (window.remaining() < sizeof counters_) {
    TLOG(user1) << "Can't read connection stats packet";
    return;
  }
  for (std::uint32_t& counter : counters_) window.readU32(counter);
  state_ = DECODED;
}

bool PayloadConnectionStats::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  bool ok = encodeHeader(out) && out.writeU8(1);
  // The bound repeats the array size of counters_, so the two must change together.
  for (std::size_t i = 0; ok && i < 5; ++i) ok = out.writeU32(counters_[i]);
  if (ok) return true;
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadConnectionStats::print(std::ostream& out) const {
  printHeader(out, "CONNECTION_STATS");
}

// ---- ATTACH_STATS

PayloadAttachStats::PayloadAttachStats(IBuffer& window)
    : Payload(PayloadType::ATTACH_STATS, window) {
  std::uint8_t version = 0;
  if (!window.readU8(version)) {
    TLOG(user1) << "Can't read version";
    return;
  }
  if (version != 1) return;
  // Both octets must be present before either is read, so a truncated body leaves both fields at
  // zero.
  if (window.remaining() < 2 || !window.readU8(attachByte1_) || !window.readU8(attachByte2_)) {
    TLOG(user1) << "Can't read attach stats packet";
    return;
  }
  state_ = DECODED;
}

bool PayloadAttachStats::encode(OBuffer& out) const {
  std::uint8_t* start = out.position();
  if (encodeHeader(out) && out.writeU8(1) && out.writeU8(attachByte1_) &&
      out.writeU8(attachByte2_)) {
    return true;
  }
  TLOG(user1) << "Could not encode payload";
  out.goBack(start);
  return false;
}

void PayloadAttachStats::print(std::ostream& out) const { printHeader(out, "ATTACH_STATS"); }

}  // namespace tarvo
