/*
 * Builds, encodes, decodes and prints protocol packets. A sent packet gathers payloads while
 * header_.length follows their total; encoding writes header and payloads, checks the written size
 * against that length and applies the integrity step last. A received packet decodes its header in
 * the constructor, and state_ records whether this worked; the payloads are read later by a
 * separate call. Integrity has to be checked before the payloads of an adopted datagram are read
 * with a context, because reading may decrypt them inside the received bytes.
 */
#include "comm/packet/packet.h"

#include "base/configuration.h"
#include "base/internal_error.h"
#include "base/log.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {

// Types whose header gets the 64-bit extension even when its value is 0. U_INVITE is not among
// them: its constructor adds the flag only for a non-zero extension.
bool typeHasExtension(std::uint8_t type) {
  switch (type) {
    case PacketType::SP_ATTACH:
    case PacketType::SP_AUTH:
    case PacketType::SP_ALIVE:
    case PacketType::SP_DETACH:
    case PacketType::CP_REQ_SP:
    case PacketType::CP_CONN_SP:
    case PacketType::CP_DISC_SP:
    case PacketType::GW_CONN:
    case PacketType::GW_CONN_U:
    case PacketType::PROBE:
      return true;
    default:
      return false;
  }
}

// An exact match, not a minimum: with 0 configured only version 2 passes, with 3 configured
// version 2 is refused.
bool acceptVersion(std::uint8_t configured, std::uint8_t version) {
  return version == (configured != 0 ? configured : Packet::kProtocolVersion);
}

}  // namespace

// ---- PacketHeader

void PacketHeader::clear() { *this = PacketHeader(); }

void PacketHeader::init(std::uint8_t packetType, std::uint16_t packetSequence,
                        std::uint8_t packetVersion, std::uint16_t packetTag) {
  // This also wipes nsi, so the constructors store the connection id after calling init().
  clear();
  type = packetType;
  version = packetVersion;
  sequence = packetSequence;
  if (typeHasExtension(packetType)) {
    flags = kFlagExtension;
  } else if (packetType == PacketType::DATA && packetTag != 0) {
    tag = packetTag;
    flags = kFlagTag;
  }
  // Must follow the flags, from which size() is computed: GW_CONN gives 24, DATA with tag 7 gives
  // 18, DATA with tag 0 gives 16.
  length = static_cast<std::uint16_t>(size());
}

// Depends on the flags alone, so code that changes the extension or tag flag later has to update
// `length` as well.
std::size_t PacketHeader::size() const {
  std::size_t n = kFixedSize;
  if ((flags & kFlagExtension) != 0) n += 8;
  if ((flags & kFlagTag) != 0) n += 2;
  return n;
}

bool PacketHeader::encode(OBuffer& out) const {
  // Testing the whole size first means that a header that does not fit leaves nothing half
  // written.
  if (out.remaining() < size()) return false;
  out.writeU32(nsi.cp);
  out.writeU32(nsi.sp);
  out.writeU8(type);
  out.writeU8(version);
  out.writeU8(rBits);
  out.writeU8(flags);
  out.writeU16(sequence);
  out.writeU16(length);
  if ((flags & kFlagExtension) != 0) out.writeU64(nsi.extension);
  if ((flags & kFlagTag) != 0) out.writeU16(tag);
  return true;
}

bool PacketHeader::decode(IBuffer& in) {
  clear();
  std::uint8_t* start = in.position();
  const std::size_t available = in.remaining();
  // The order is the wire order, and the flags must be read before the optional fields they
  // announce. The length has to match the bytes available exactly, so a truncated datagram and one
  // with trailing bytes both fail. With length 24 and flag 0x80, a 24-byte datagram is all header
  // and leaves no payload.
  const bool ok = in.readU32(nsi.cp) && in.readU32(nsi.sp) && in.readU8(type) &&
                  in.readU8(version) && in.readU8(rBits) && in.readU8(flags) &&
                  in.readU16(sequence) && in.readU16(length) && length == available &&
                  ((flags & kFlagExtension) == 0 || in.readU64(nsi.extension)) &&
                  ((flags & kFlagTag) == 0 || in.readU16(tag));
  // Only the buffer is rewound; fields read before the failure keep their values, which is why
  // callers go by the result.
  if (!ok) in.goBack(start);
  return ok;
}

const char* PacketHeader::typeName(std::uint8_t type) {
  switch (type) {
    case PacketType::SP_ATTACH:
      return "SP_ATTACH";
    case PacketType::SP_AUTH:
      return "SP_AUTH";
    case PacketType::SP_ALIVE:
      return "SP_ALIVE";
    case PacketType::SP_DETACH:
      return "SP_DETACH";
    case PacketType::CP_REQ_SP:
      return "CP_REQ_SP";
    case PacketType::CP_CONN_SP:
      return "CP_CONN_SP";
    case PacketType::CP_DISC_SP:
      return "CP_DISC_SP";
    case PacketType::GW_CONN:
      return "GW_CONN";
    case PacketType::DATA:
      return "DATA";
    case PacketType::GW_CONN_U:
      return "GW_CONN_U";
    case PacketType::PROBE:
      return "PROBE";
    case PacketType::STATS:
      return "STATS";
    case PacketType::U_INVITE:
      return "U_INVITE";
    case PacketType::U_ATTACH:
      return "U_ATTACH";
    case PacketType::U_ALIVE:
      return "U_ALIVE";
    case PacketType::U_CONNECT:
      return "U_CONNECT";
    case PacketType::U_DEBUG:
      return "U_DEBUG";
    case PacketType::U_PUSH:
      return "U_PUSH";
    default:
      return "Unknown";
  }
}

bool PacketHeader::acceptInitiatorVersion(std::uint8_t version) {
  return acceptVersion(Configuration::protocolInitiatorVersion(), version);
}

bool PacketHeader::acceptResponderVersion(std::uint8_t version) {
  return acceptVersion(Configuration::protocolResponderVersion(), version);
}

std::ostream& operator<<(std::ostream& out, const PacketHeader& h) {
  out << "==== Packet  : " << PacketHeader::typeName(h.type) << ' '
      << ((h.flags & PacketHeader::kFlagResponse) != 0 ? "Response" : "Request")
      << " L=" << h.length << ' ' << h.nsi << " l=" << h.size()
      << " v=" << static_cast<unsigned>(h.version) << " s=" << h.sequence;
  if (h.rBits != 0) out << " r=" << static_cast<unsigned>(h.rBits & 7);
  out << " f=";
  if ((h.flags & PacketHeader::kFlagResponse) != 0) out << 'R';
  if ((h.flags & PacketHeader::kFlagE) != 0) out << 'E';
  if ((h.flags & PacketHeader::kFlagTag) != 0) out << 'T';
  if ((h.flags & PacketHeader::kFlagExtension) != 0) out << 'N';
  // 0x3C covers the four flag bits that have no letter. If one is set the whole byte follows in
  // hex: 0x85 prints as "RN 0x85".
  if ((h.flags & 0x3C) != 0) out << " 0x" << std::hex << static_cast<unsigned>(h.flags) << std::dec;
  if (h.tag != 0 || (h.flags & PacketHeader::kFlagTag) != 0 || h.type == PacketType::DATA) {
    out << " t=0x" << std::hex << h.tag << std::dec;
  }
  return out;
}

// ---- Packet: construction

Packet::Packet(const std::uint8_t* bytes, std::size_t size, const Endpoint& peer) : peer_(peer) {
  receive(bytes, size);
}

Packet::Packet(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, const Endpoint& peer)
    : peer_(peer) {
  // A null vector is treated as an empty datagram and ends in DECODE_ERROR.
  if (bytes) {
    receive(bytes->data(), bytes->size());
  } else {
    receive(nullptr, 0);
  }
}

namespace {
// The received bytes held in the datagram's own vector, taken over without a copy.
class AdoptedBuffer : public IBufferOwner {
 public:
  explicit AdoptedBuffer(std::vector<std::uint8_t>&& bytes)
      : IBufferOwner(nullptr, 0), bytes_(std::move(bytes)) {
    // The base class is constructed before bytes_ exists, so it starts empty and is pointed at the
    // vector's storage here. The vector must not be resized afterwards, since that could move the
    // bytes.
    Buffer::setBuffer(bytes_.data(), bytes_.size());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};
}  // namespace

Packet::Packet(std::vector<std::uint8_t>&& datagram, Endpoint peer)
    : peer_(std::move(peer)), adopted_(true) {
  received_ = std::make_shared<AdoptedBuffer>(std::move(datagram));
  state_ = header_.decode(*received_) ? DECODED : DECODE_ERROR;
}

void Packet::receive(const std::uint8_t* bytes, std::size_t size) {
  // A null pointer counts as zero bytes whatever the size says, so the header decode fails instead
  // of reading through it.
  received_ = std::make_shared<IBufferOwner>(bytes, bytes != nullptr ? size : 0);
  state_ = header_.decode(*received_) ? DECODED : DECODE_ERROR;
}

Packet::Packet(std::uint8_t version, std::uint8_t type, std::uint16_t sequence, const Nsi& nsi,
               std::uint16_t tag) {
  header_.init(type, sequence, version, tag);
  header_.nsi = nsi;
  // The added flag lengthens the header from 16 to 24 bytes, so the length set by init() is
  // computed again.
  if (type == PacketType::U_INVITE && nsi.extension != 0) {
    header_.flags |= PacketHeader::kFlagExtension;
    header_.length = static_cast<std::uint16_t>(header_.size());
  }
}

Packet::Packet(std::uint8_t version, std::uint8_t type, std::uint32_t part) {
  header_.init(type, 0, version, 0);
  if (type == PacketType::SP_ATTACH) {
    header_.nsi.sp = part;
  } else if (type == PacketType::CP_REQ_SP || type == PacketType::PROBE) {
    header_.nsi.cp = part;
  } else {
    TARVO_INTERNAL_ERROR("Illegal packet type in Packet Constructor");
  }
  if (part == 0) {
    // A connect id of 0 is refused here rather than ending the process.
    TLOG(error) << "Illegal NSI part (zero) in Packet Constructor";
    refused_ = true;
  }
}

Packet::Packet(std::uint8_t type, std::uint32_t cp, std::uint32_t sp, std::uint32_t extensionLow,
               std::uint32_t extensionHigh) {
  header_.init(type, 0, kProtocolVersion, 0);
  header_.nsi.cp = cp;
  header_.nsi.sp = sp;
  // High word 1 and low word 2 give 0x0000000100000002.
  header_.nsi.extension = (static_cast<std::uint64_t>(extensionHigh) << 32) | extensionLow;
}

Packet::~Packet() = default;

// Does not return null for a bad datagram; the caller has to look at state() or isValid().
std::shared_ptr<Packet> Packet::fromBuffer(const std::uint8_t* bytes, std::size_t size) {
  return std::make_shared<Packet>(bytes, size, Endpoint());
}

std::uint16_t Packet::peekLength(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < PacketHeader::kFixedSize) return 0;
  // The length field follows 14 bytes of fixed fields, high byte first: 0x00 0x18 reads as 24, and
  // with only 20 bytes at hand the result is 0.
  const std::uint16_t length = static_cast<std::uint16_t>((bytes[14] << 8) | bytes[15]);
  return length > size ? 0 : length;
}

void Packet::setRBits(std::uint8_t value) {
  // The upper five bits are kept and excess bits of the value are dropped, so 9 is stored as 1.
  header_.rBits = static_cast<std::uint8_t>((header_.rBits & ~7) | (value & 7));
}

const char* Packet::stateName(int state) {
  switch (state) {
    case ENCODABLE:
      return "ENCODABLE";
    case ENCODED:
      return "ENCODED";
    case DECODED:
      return "DECODED";
    case DECODE_ERROR:
      return "DECODE_ERROR";
    default:
      return "UNKNOWN";
  }
}

// ---- payloads

std::size_t Packet::payloadLength() const { return header_.size() + payloads_.totalLength(); }

bool Packet::addPayload(std::shared_ptr<Payload> payload) {
  // A VERIFY payload has to stay last, because addSignature() appends its data at the end of the
  // encoded bytes.
  if (!payload || hasVerifyPayload()) return false;
  const std::size_t length = payloadLength() + payload->length();
  // The length field is 16 bits; a larger packet could never be sent.
  if (length > 0xFFFF) {
    TLOG(error) << "Packet too large with payload " << payload->typeName() << ": " << length;
    return false;
  }
  payloads_.push_back(std::move(payload));
  // encode() compares its output with this running total. readPayloads() comes through here too,
  // so on a received packet the total replaces the length field that was decoded.
  header_.length = static_cast<std::uint16_t>(length);
  return true;
}

std::shared_ptr<Payload> Packet::findPayload(std::uint8_t type, int n,
                                             std::shared_ptr<Payload>& crypto) const {
  int count = 0;
  return payloads_.find(type, n, crypto, count);
}

bool Packet::readPayloads(const std::shared_ptr<CryptoContext>& context) {
  if (state_ != DECODED || !received_) return false;
  IBuffer& in = *received_;
  std::shared_ptr<const void> owner;
  // Without a context nothing can be decrypted, so the datagram stays as received and the flag
  // stays clear. Otherwise the flag is set before the first payload is read, and from then on
  // checkIntegrity() refuses.
  if (adopted_ && context) {
    owner = received_;
    decryptedInPlace_ = true;
  }
  while (in.remaining() > 0) {
    const std::size_t before = in.remaining();
    std::shared_ptr<Payload> payload = Payload::create(in, context, 0, owner);
    if (payload) addPayload(std::move(payload));
    // A pass that consumed nothing would repeat forever on the same bytes.
    if (in.remaining() >= before) break;
  }
  // True says that the payloads were read, not that they are valid; isValid() answers that.
  return true;
}

bool Packet::openData(const std::shared_ptr<CryptoContext>& context) {
  // The order matters: the integrity check needs the bytes as received, and readPayloads() may
  // overwrite them.
  return state_ == DECODED && checkIntegrity(context) && readPayloads(context) && isValid();
}

bool Packet::isValid() const {
  if (state_ != DECODED) {
    TLOG(log) << "Packet state != DECODED";
    return false;
  }
  return payloads_.allValid();
}

// ---- encoding

bool Packet::encode(OBuffer& out) {
  if (refused_) {
    TLOG(error) << "Illegal NSI part (zero) in Packet Constructor";
    TLOG(error) << "cannot encode header";
    return false;
  }
  // `out` may already hold other data, so sizes are measured from here and a failure rewinds to
  // here.
  std::uint8_t* start = out.position();
  if (!header_.encode(out)) {
    out.goBack(start);
    TLOG(error) << "cannot encode header";
    return false;
  }
  if (!payloads_.encode(out)) {
    out.goBack(start);
    TLOG(error) << "cannot encode paylaods";
    return false;
  }
  std::size_t used = static_cast<std::size_t>(out.position() - start);
  // At this point a VERIFY payload has only its header in the output. The missing data is counted
  // in advance: for 32 bytes of signature, 32 is added to match header_.length.
  if (std::shared_ptr<Payload> verify = payloads_.lastVerify()) {
    used += verify->length() - Payload::kHeaderSize;
  }
  const std::size_t room = static_cast<std::size_t>(out.begin() + out.size() - start);
  // The second test matters with a VERIFY payload, where `used` includes bytes not written yet
  // that must still fit behind the position.
  if (used != header_.length || used > room) {
    out.goBack(start);
    TLOG(error) << "used(" << used << ") != len(" << header_.length << ")";
    return false;
  }
  // Has to come last, as it works on the finished packet from its first byte over the full length.
  if (context_) context_->addIntegrity(context_->dataCode(), start, header_.length);
  state_ = ENCODED;
  return true;
}

bool Packet::encode() {
  // Payloads added after a successful encoding do not reach the buffer, so add them all
  // beforehand.
  if (state_ == ENCODED) return true;
  encoded_ = OBufferOwner::make(payloadLength());
  return encode(*encoded_);
}

std::shared_ptr<OBufferOwner> Packet::encodedBuffer() {
  if (state_ != ENCODED && !encode()) return nullptr;
  return encoded_;
}

bool Packet::addSignature(const std::uint8_t* bytes, std::size_t size) {
  std::shared_ptr<Payload> verify = payloads_.lastVerify();
  if (!encoded_ || state_ != ENCODED || !verify) return false;
  // The payload checks the size first, so a signature of the wrong length is not appended. The
  // write continues right behind the VERIFY header, where encode() left the position.
  return verify->setVerifyData(bytes, size) && encoded_->writeBytes(bytes, size);
}

bool Packet::addSignature(const KeyedHash& hash) {
  return addSignature(hash->digest(), hash->size());
}

bool Packet::checkIntegrity(const std::shared_ptr<CryptoContext>& context) const {
  if (!received_ || !context || decryptedInPlace_) return false;
  // Covers the datagram from its first byte, independent of how far reading has advanced. A
  // negative result means failure.
  return context->checkIntegrity(context->dataCode(), received_->begin(), received_->size()) >= 0;
}

// ---- printing

void Packet::print(std::ostream& out) const {
  const int detail = TLOG_ENABLED(verb2) ? 2 : TLOG_ENABLED(verb1) ? 1 : 0;
  out << header_ << " S=" << stateName(state_);
  const std::size_t pl = payloadLength();
  // A received packet whose payloads were not read has a total equal to its header size and below
  // the length; that is normal and not shown as a mismatch.
  if (header_.length != pl && (pl != header_.size() || pl >= header_.length)) out << "  PL=" << pl;
  if (detail >= 1) {
    out << '\n';
    for (const auto& payload : payloads_) payload->print(out);
  }
  if (detail >= 2) {
    if (encoded_) {
      out << "-------- Encoded: --------\n";
      const std::size_t n = encoded_->used() > 0 ? encoded_->used() : encoded_->size();
      out << HexDump(encoded_->begin(), n);
    } else if (decryptedInPlace_) {
      // The datagram now holds plain text.
      out << "-------- Encoded: decrypted in place, not shown --------\n";
    } else if (received_) {
      out << "-------- Encoded: --------\n" << HexDump(received_->begin(), received_->size());
    }
  }
}

std::ostream& operator<<(std::ostream& out, const Packet& packet) {
  packet.print(out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const std::shared_ptr<Packet>& packet) {
  if (packet) return out << *packet;
  return out << "(null packet)";
}

// A 36-byte U_CONNECT gives "U_CONNECT Request[v2,#0], 36 bytes" after the connection id; the
// brief form drops the id and the bracket.
std::ostream& operator<<(std::ostream& out, const PacketSummary& summary) {
  const Packet& p = summary.packet;
  if (!summary.brief) out << p.nsi() << ' ';
  out << PacketHeader::typeName(p.type()) << ' ' << (p.isResponse() ? "Response" : "Request");
  if (!summary.brief) {
    out << "[v" << static_cast<unsigned>(p.version()) << ",#" << p.sequence();
    if ((p.header().rBits & 7) != 0) out << ',' << static_cast<unsigned>(p.header().rBits & 7);
    out << ']';
  }
  return out << ", " << p.length() << " bytes";
}

}  // namespace tarvo
