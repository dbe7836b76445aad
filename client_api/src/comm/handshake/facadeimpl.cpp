/*
 * Holds handshake packets, checks received ones against the handshake context, and prints raw
 * records for the log. A received packet goes through receivePacket, which stores it first and
 * then tests its payloads, validity, type, direction and sequence in that order. The context
 * supplies the crypto and the expected sequence numbers, and it is also told the version the
 * packet carries. For sending, the path is the reverse: the held packet is encoded on request and
 * its bytes handed out. The dump printer stands apart from both and needs no context.
 */
#include "comm/handshake/facadeimpl.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/handshake/facadecontext.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

Facade::Facade() = default;
Facade::~Facade() = default;

void Facade::print(std::ostream& out) const {
  if (!packet_ || TLOG_ENABLED(debug)) {
    out << "Facade: tarvo::Facade in state: " << stateName_;
    if (packet_) {
      out << '\n' << std::string(80, '-') << '\n';
    } else {
      out << " (length(pck)=0)";
    }
  }
  if (packet_) packet_->print(out);
}

std::ostream& operator<<(std::ostream& out, const Facade& facade) {
  facade.print(out);
  return out;
}

std::shared_ptr<OBufferOwner> Facade::encodedBuffer() const {
  if (!packet_) return nullptr;
  return packet_->encodedBuffer();
}

// The buffer may be longer than the packet, so the size reported is the packet's own length. A
// buffer shorter than that length counts as a failure, and on failure both outputs keep their old
// values.
bool Facade::encodedBytes(const std::uint8_t*& bytes, std::size_t& size) const {
  std::shared_ptr<OBufferOwner> buffer = encodedBuffer();
  if (!buffer || buffer->size() < packet_->length()) return false;
  bytes = buffer->begin();
  size = packet_->length();
  return true;
}

bool Facade::getNotification(std::uint32_t& code, const std::uint8_t*& data,
                             std::size_t& size) const {
  if (!packet_) return false;
  std::shared_ptr<Payload> crypto;
  // findPayload also reports the CRYPTO payload that encloses its result. A non-null `crypto`
  // therefore means the notification travelled encrypted, and the next line turns it down.
  std::shared_ptr<Payload> notify = packet_->findPayload(PayloadType::NOTIFY, 0, crypto);
  if (!notify || crypto) return false;
  return notify->notification(code, size, data);
}

bool Facade::retransmitTimeout(const FacadeContext& context, std::uint32_t& timeout,
                               std::uint32_t& count) const {
  if (!retransmittable_) return false;
  timeout = context.retransmission().timeout(&count);
  return true;
}

bool FacadeImpl::receivePacket(FacadeContext& context, const std::shared_ptr<Packet>& packet,
                               std::uint8_t expectType, bool expectResponse,
                               SignedRange* signedRange) {
  if (!packet || !packet->receivedBuffer()) {
    TLOG(error) << "Can't get Received buffer";
    return false;
  }
  // The packet is stored before the checks, so after a false result the facade still holds the
  // refused packet and getPacket returns it.
  setPacket(packet);
  const IBufferOwner& received = *packet->receivedBuffer();
  const std::uint8_t* bytes = received.begin();
  const std::size_t size = received.size();
  // Failures are logged unless the call expects an SP_ALIVE request; for that case the checks
  // still run, but the messages tied to this flag stay silent.
  const bool report = expectResponse || expectType != PacketType::SP_ALIVE;
  // The direction picks the counter: a response is compared with seqI, a request with seqR.
  const std::uint16_t expectedSequence = expectResponse ? context.seqI() : context.seqR();
  // Once `ok` turns false the later checks are skipped, so one packet yields one reason in the
  // log, the first that applied.
  bool ok = true;

  // This must come first, because it reads the payloads, using the context's crypto, that the
  // signed range below looks at.
  if (!packet->readPayloads(context.crypto())) {
    if (report) {
      TLOG_LIMITED(error) << "!pck->readPayloads(rcv->buf_, &context.crypto())";
      TLOG_LIMITED(error) << "Received from " << context.peer() << ":\n"
                          << HexDump(bytes, std::min<std::size_t>(size, 256)) << *packet;
    }
    ok = false;
  }
  if (ok && !packet->isValid()) {
    if (report) {
      std::ostringstream dump;
      context.print(dump);
      TLOG_LIMITED(error) << "!pck->isValid():\n" << dump.str() << "\n--------------\n" << *packet;
    }
    ok = false;
  }
  if (ok && packet->type() != expectType) {
    if (report) {
      TLOG_LIMITED(error) << "pck->type() != expectType: " << static_cast<int>(packet->type())
                          << "!=" << static_cast<int>(expectType);
    }
    // An SP_DETACH that arrives in place of the expected type leaves here, which skips the trace
    // dump at the end. The caller gets the same false as for other mismatches.
    if (packet->type() == PacketType::SP_DETACH) return false;
    ok = false;
  }
  if (ok) {
    // Taken before checkVersion runs, so that the message can show the earlier version beside the
    // one the context holds afterwards.
    const std::uint8_t firstSeen = context.proposedVersion();
    // None of the outcomes touches `ok`: the version result goes to the context and the log, and
    // the packet goes on to the remaining checks.
    switch (context.checkVersion(packet->version())) {
      case FacadeContext::VERSION_CHANGED:
        TLOG(info) << "Protocol changed by Peer from " << static_cast<int>(firstSeen) << " to "
                   << static_cast<int>(context.version());
        break;
      case FacadeContext::VERSION_UNSUPPORTED:
        if (report) {
          TLOG(trace) << "pck->version(): " << static_cast<int>(packet->version()) << " not in ["
                      << 2 << '-' << 2 << ']';
        }
        break;
      case FacadeContext::VERSION_CONFLICT:
        if (report) {
          TLOG_LIMITED(error) << "pck->version(): " << static_cast<int>(packet->version())
                              << " not in [" << 2 << '-' << 2 << ']';
        }
        break;
      default:
        break;
    }
  }
  if (ok && packet->isResponse() != expectResponse) {
    if (report) {
      TLOG_LIMITED(error) << "pck->isResponse() != expectR: " << (packet->isResponse() ? 1 : 0)
                          << "!=" << (expectResponse ? 1 : 0);
    }
    ok = false;
  }
  if (ok && packet->sequence() != expectedSequence) {
    if (report) {
      TLOG_LIMITED(error) << "pck->sequence() != expSeq: " << packet->sequence()
                          << "!=" << expectedSequence;
    }
    ok = false;
  }
  if (!ok) {
    TLOG(trace) << "Invalid packet:\n"
                << makeBufferView(bytes, std::min<std::size_t>(size, 1024), 1, 256);
    return false;
  }
  // Reached only by a packet that passed, so a failed call leaves the caller's range as it was.
  // With a preset of 32 and a 300-byte datagram that ends in a VERIFY payload, the range becomes
  // the first 268 bytes. Without a closing VERIFY, or when the datagram is shorter than the
  // preset, it is the whole datagram.
  if (signedRange != nullptr) {
    const std::size_t preset = signedRange->length;
    const std::shared_ptr<Payload> last =
        packet->payloads().empty() ? nullptr : packet->payloads().back();
    const bool endsWithVerify = last && last->type() == PayloadType::VERIFY;
    signedRange->data = bytes;
    signedRange->length = endsWithVerify && size >= preset ? size - preset : size;
  }
  return true;
}

namespace {

// The fixed header fields of bytes that do not hold a whole packet.
bool peekHeader(const std::uint8_t* p, std::size_t size, PacketHeader& header) {
  if (size < PacketHeader::kFixedSize) return false;
  IBuffer in(p, size);
  std::uint8_t type = 0;
  // The && chain reads the fields in wire order and stops at the first one that fails; reordering
  // the terms would assign bytes to the wrong fields.
  bool ok = in.readU32(header.nsi.cp) && in.readU32(header.nsi.sp) && in.readU8(type) &&
            in.readU8(header.version) && in.readU8(header.rBits) && in.readU8(header.flags) &&
            in.readU16(header.sequence) && in.readU16(header.length);
  header.type = type;
  // The optional fields follow the fixed ones, extension before tag, and each takes up bytes only
  // when its flag is set.
  if (ok && (header.flags & PacketHeader::kFlagExtension) != 0) {
    ok = in.readU64(header.nsi.extension);
  }
  if (ok && (header.flags & PacketHeader::kFlagTag) != 0) ok = in.readU16(header.tag);
  return ok;
}

}  // namespace

std::ostream& packetDumpPrinter(std::ostream& out, const BufferView& view) {
  const std::uint8_t* p = view.data;
  // A null pointer counts as an empty record, whatever size the view states, and prints nothing.
  std::size_t remaining = p != nullptr ? view.size : 0;
  if (remaining == 0) return out;
  while (remaining > 0) {
    const std::uint16_t length = Packet::peekLength(p, remaining);
    // Zero means that no further packet can be split off. Leaving here also keeps the loop from
    // running forever on a step of zero.
    if (length == 0) break;
    std::shared_ptr<Packet> packet = Packet::fromBuffer(p, length);
    if (packet->state() == Packet::DECODED) {
      // Without crypto: what travels protected is shown as cipher text at most.
      packet->readPayloads(nullptr);
      packet->print(out);
      out << '\n';
    } else {
      out << HexDump(p, length);
    }
    // The step is taken for undecoded packets too, so one that fails to decode is dumped as hex
    // and those behind it are still printed.
    p += length;
    remaining -= length;
  }
  if (remaining == 0) return out;
  PacketHeader header;
  // The header is printed only if its full size, optional fields included, fits in what is left.
  // Otherwise the whole tail goes out as hex.
  if (peekHeader(p, remaining, header) && header.size() <= remaining) {
    out << header << '\n';
    p += header.size();
    remaining -= header.size();
  }
  if (remaining > 0) out << HexDump(p, remaining);
  return out;
}

}  // namespace tarvo
