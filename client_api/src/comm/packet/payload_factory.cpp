// Payload::create: turns the bytes of one received payload into its class.
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/payload.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stream_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadendpoint.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadstats.h"
#include "comm/packet/payloadstream.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(PROTOCOL)

namespace tarvo {

namespace {

// The class of a known type decoded from its body window, and the text logged before it.
std::shared_ptr<Payload> decodeKnown(std::uint8_t type, std::uint8_t flags, IBuffer& window,
                                     const std::shared_ptr<CryptoContext>& context, int depth,
                                     const std::shared_ptr<const void>& owner,
                                     const char*& logText) {
  // Covers each id of PayloadType, so a new id needs a case here as well as a class. Cases that
  // leave logText alone keep it null, and create() then writes no log line for them. The text is
  // logged after decoding, together with the object's address.
  switch (type) {
    case PayloadType::CERT:
      logText = "- payload CERT: ";
      return std::make_shared<PayloadCert>(window);
    case PayloadType::SP_ID:
      logText = "- payload SP_ID: ";
      return std::make_shared<PayloadSPId>(window);
    case PayloadType::NONCE:
      logText = "- payload NONCE: ";
      return std::make_shared<PayloadNonce>(window);
    case PayloadType::NONCE_ID:
      logText = "- payload NONCE_ID: ";
      return std::make_shared<PayloadNonceId>(window);
    case PayloadType::NOTIFY:
      logText = "- payload NOTIFY: ";
      return std::make_shared<PayloadNotify>(window);
    case PayloadType::IPX:
      logText = "- payload IPX: ";
      return std::make_shared<PayloadIPX>(window);
    case PayloadType::CRYPTO:
      logText = "- payload CRYPTO: ";
      // CRYPTO needs more than its window: the context for decryption, the depth for the nesting
      // limit and the owner for decrypting in place. The flags are passed in because create()
      // stores flags_ only after the constructor has returned.
      return std::make_shared<PayloadCrypto>(window, flags, context, depth, owner);
    case PayloadType::VERIFY:
      logText = "- payload VERIFY: ";
      return std::make_shared<PayloadVerify>(window);
    case PayloadType::GW:
      logText = "- payload GW: ";
      return std::make_shared<PayloadGW>(window);
    case PayloadType::EP:
      logText = "- payload EP: ";
      return std::make_shared<PayloadEP>(window);
    case PayloadType::VERSION:
      logText = "- payload VERSION: ";
      return std::make_shared<PayloadVersion>(window);
    case PayloadType::CAPABILITY:
      logText = "- payload CAPABILITY: ";
      return std::make_shared<PayloadCapability>(window);
    case PayloadType::PIGGY:
      logText = "- payload PIGGY: ";
      return std::make_shared<PayloadPiggy>(window);
    case PayloadType::WINDOW:
      logText = "- payload WINDOW: ";
      return std::make_shared<PayloadWindow>(window);
    case PayloadType::TIME:
      logText = "- payload TIME: ";
      return std::make_shared<PayloadTime>(window);
    case PayloadType::CP_ID:
      logText = "- payload CP_ID: ";
      return std::make_shared<PayloadCPId>(window);
    case PayloadType::DESCR:
      logText = "- payload DESCR: ";
      return std::make_shared<PayloadDescr>(window);
    case PayloadType::SACK:
      logText = "- payload SACK: ";
      return std::make_shared<PayloadSack>(window);
    case PayloadType::STATS:
      logText = "- payload STATS: ";
      return std::make_shared<PayloadStats>(window);
    case PayloadType::CONNECT_STATS:
      logText = "- payload CONNECT_STATS: ";
      return std::make_shared<PayloadConnectStats>(window);
    case PayloadType::RENDEZVOUS_STATS:
      logText = "- payload RENDEZVOUS_STATS: ";
      return std::make_shared<PayloadRendezvousStats>(window);
    case PayloadType::CONNECTION_STATS:
      logText = "- payload CONNECTION_STATS: ";
      return std::make_shared<PayloadConnectionStats>(window);
    case PayloadType::ATTACH_STATS:
      logText = "- payload ATTACH_STATS: ";
      return std::make_shared<PayloadAttachStats>(window);
    case PayloadType::PING:
      logText = " - payload PING: ";
      return std::make_shared<PayloadPing>(window);
    case PayloadType::SYSLOG_CONFIG:
      return std::make_shared<PayloadSyslogConfig>(window);
    case PayloadType::GWWS:
      logText = "- payload GWWS: ";
      return std::make_shared<PayloadGWWS>(window);
    case PayloadType::SYSTEM_INFO:
      return std::make_shared<PayloadSystemInfo>(window);
    case PayloadType::FINGERPRINT:
      return std::make_shared<PayloadFingerprint>(window);
    case PayloadType::PUSH:
      return std::make_shared<PayloadPush>(window);
    case PayloadType::PUSH_DATA:
      return std::make_shared<PayloadPushData>(window);
    case PayloadType::STREAM_STATS:
      return std::make_shared<PayloadStreamStats>(window);
    case PayloadType::BASESTATION_AUTH:
      return std::make_shared<PayloadBasestationAuth>(window);
    case PayloadType::CONNECTION_INFO:
      return std::make_shared<PayloadConnectionInfo>(window);
    case PayloadType::RANDOM:
      return std::make_shared<PayloadRandom>(window);
    case PayloadType::KEY_ID:
      return std::make_shared<PayloadKeyId>(window);
    default:
      // Null means the type is unknown. The window has not been read, so create() can hand it on
      // to PayloadUnknown with the whole body still in it.
      return nullptr;
  }
}

}  // namespace

// Reads the header, limits a window to the body, lets the matching class decode it, then stores
// the received header in the object. A payload that fails to decode is still returned, with a
// state that makes it invalid; null is kept for a header that cannot be used. Callers must
// therefore check isValid() as well as null.
std::shared_ptr<Payload> Payload::create(IBuffer& in, const std::shared_ptr<CryptoContext>& context,
                                         int depth, const std::shared_ptr<const void>& owner) {
  // Kept because the end position is computed from the header's start, not from how far a decoder
  // happened to read.
  std::uint8_t* start = in.position();
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t length = 0;
  // A header that does not fit consumes what it read; the caller's loop then ends.
  // Malformed lengths come from the network: each kind writes a limited number of lines.
  std::uint64_t leftOut = 0;
  if (!in.readU8(type) || !in.readU8(flags) || !in.readU16(length)) {
    // A function-local static is shared by all calls. Each kind of error has its own, so a flood
    // of short headers does not use up the lines of the other kinds.
    static LogRateLimit shortHeaderLimit;
    if (shortHeaderLimit.allow(leftOut)) {
      TLOG(error) << "pl == 0" << LogRateLimit::leftOutText(leftOut);
    }
    return nullptr;
  }
  if (length < kHeaderSize) {
    // A length of 0 to 3 cannot cover its own header. Moving by that length would land back inside
    // the header just read, and with 0 a caller's loop would read the same bytes again.
    in.goTo(start + kHeaderSize);
    static LogRateLimit shortLengthLimit;
    if (shortLengthLimit.allow(leftOut)) {
      TLOG(error) << "pl == 0" << LogRateLimit::leftOutText(leftOut);
    }
    return nullptr;
  }

  // Cannot wrap, as lengths below 4 have left already; a length of 4 gives an empty body.
  const std::size_t body = length - kHeaderSize;
  std::shared_ptr<Payload> payload;
  if (body > in.remaining()) {
    // The payload claims more than the packet holds: it takes the rest and is invalid.
    IBuffer empty(in, 0);
    // Built on an empty window, so none of the cut-off body is kept. The object is a
    // PayloadUnknown even for a known type, and the typed getters it inherits answer false or
    // null.
    payload = std::make_shared<PayloadUnknown>(empty);
    // Replaces the DECODE_UNKNOWN set by the constructor. The optional flag is not looked at in
    // this branch, so an overlong payload is invalid even with 0x80 set.
    payload->state_ = DECODE_ERROR;
    TLOG(user1) << "Size too large";
    static LogRateLimit overlongLimit;
    if (overlongLimit.allow(leftOut)) {
      TLOG(error) << "size > buf.free(): " << body << " > " << in.remaining()
                  << LogRateLimit::leftOutText(leftOut);
    }
    // Shortened to what is there: a claimed length of 20 with 10 bytes left has a body of 16, so
    // length becomes 14 and the final goTo() lands on the buffer's end. The cast loses nothing,
    // since remaining() is below body here.
    length = static_cast<std::uint16_t>(kHeaderSize + in.remaining());
    payload->type_ = type;
    payload->flags_ = flags;
    payload->length_ = length;
  } else {
    // Ends at this payload's body, so a decoder that wants more bytes runs out instead of reading
    // into the next payload.
    IBuffer window(in, body);
    const char* logText = nullptr;
    payload = decodeKnown(type, flags, window, context, depth, owner, logText);
    if (payload) {
      if (logText != nullptr) TLOG(log) << logText << static_cast<const void*>(payload.get());
    } else {
      payload = std::make_shared<PayloadUnknown>(window);
    }
    // The header fields are set after construction, and before the trace lines below, whose
    // print() shows type, flags and length. For PayloadUnknown this replaces the placeholder type
    // 0.
    payload->type_ = type;
    payload->flags_ = flags;
    payload->length_ = length;
    if (payload->state_ == DECODE_UNKNOWN) {
      // The sender marks with 0x80 what a receiver may ignore. Type 0x60 with flags 0x80 becomes
      // DECODE_UNKNOWN_OPTIONAL and passes isValid(); with flags 0 it stays DECODE_UNKNOWN, and
      // allValid() fails for a list holding it.
      if ((flags & kFlagOptional) != 0) {
        payload->state_ = DECODE_UNKNOWN_OPTIONAL;
        TLOG(trace) << "- payload (" << static_cast<unsigned>(type) << ") UNKNOWN OPTIONAL("
                    << static_cast<unsigned>(type) << "): " << *payload;
      } else {
        TLOG(trace) << "Receive payload (" << static_cast<unsigned>(type) << ") UNKNOWN("
                    << static_cast<unsigned>(type) << "): " << *payload << " size " << body;
      }
    }
    // Left-over body bytes cause a warning but do not change the state, so a payload with extra
    // bytes at its end can still be valid.
    if (window.remaining() > 0) {
      TLOG_LIMITED(warn) << "Excess bytes in payload type '" << typeName(type) << "', "
                         << window.remaining() << " bytes ignored";
    }
  }

  // Passes the peer's certificate on to the context while the packet is still being decoded. An
  // overlong CERT payload adds nothing, because PayloadUnknown inherits the certificate() that
  // returns null.
  if (context && type == PayloadType::CERT) {
    std::shared_ptr<Certificate> certificate = payload->certificate();
    if (certificate) context->setUnconfirmedCertificate(std::move(certificate));
  }
  // Sets the position to the payload's end whatever the decoder consumed, so ignored bytes are
  // skipped and the next call starts at the next header.
  in.goTo(start + length);
  return payload;
}

}  // namespace tarvo
