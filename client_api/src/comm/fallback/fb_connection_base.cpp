// The gateway handshake of the relay connections.
#include "comm/fallback/fb_connection_base.h"

#include <utility>

#include "base/configuration.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "crypto/cryptocontext.h"
#include "crypto/random.h"
#include "util/buffer.h"

TARVO_LOG_MODULE(FALLBACK)

namespace tarvo {

namespace {

constexpr std::size_t kOutSize = 65536;
constexpr std::size_t kChallengeSize = 32;

// The result owns its bytes, so it can outlive the packet and its encoding buffer. Empty when the
// packet could not be encoded.
std::optional<std::vector<std::uint8_t>> encodedBytes(Packet& packet) {
  std::shared_ptr<OBufferOwner> encoded = packet.encodedBuffer();
  if (!encoded) return std::nullopt;
  return encoded->data();
}

// Field order is the wire format and must match readIds: cp, sp and extension take 4 + 4 + 8 = 16
// bytes, then comes the gateway connection id. The first failed write stops the chain and leaves
// the earlier fields in `out`, so callers give up the buffer on false.
bool writeIds(OBuffer& out, const FallbackConnectionContext& context) {
  return out.writeU32(context.nsi.cp) && out.writeU32(context.nsi.sp) &&
         out.writeU64(context.nsi.extension) && out.writeEncodeable(context.gatewayConnectionId);
}

// On false the outputs may be partly filled; the callers read into locals and compare them with
// the context only after success.
bool readIds(IBuffer& in, Nsi& nsi, GatewayConnectionId& id) {
  return in.readU32(nsi.cp) && in.readU32(nsi.sp) && in.readU64(nsi.extension) && id.decode(in);
}

// One packet after the other through asyncSendPacket.
struct SequentialSend {
  // Not owned: the caller's handler has to keep the connection alive until it has run.
  FallbackConnection* connection;
  // Views only; the packet bytes belong to the caller and must stay valid until the handler runs.
  std::vector<boost::asio::const_buffer> packets;
  FallbackConnection::BatchSendHandler handler;
  // Index of the packet being sent, which is also the number already sent whole. If the second of
  // three packets fails, the handler gets the error and 1.
  std::size_t next = 0;

  // Each completion lambda holds the shared pointer, so the state lives exactly as long as a send
  // is outstanding. A completion sends the next packet or calls the handler, never both, so the
  // handler runs once.
  static void step(const std::shared_ptr<SequentialSend>& send) {
    // Also true at once for an empty list: the handler then runs inside asyncSendPackets, with
    // success and 0.
    if (send->next == send->packets.size()) {
      send->handler(boost::system::error_code(), send->next);
      return;
    }
    const boost::asio::const_buffer& packet = send->packets[send->next];
    send->connection->asyncSendPacket(static_cast<const std::uint8_t*>(packet.data()),
                                      packet.size(),
                                      [send](const boost::system::error_code& error) {
                                        if (error) {
                                          send->handler(error, send->next);
                                          return;
                                        }
                                        // Counted before the next step, which reads `next` to
                                        // choose the packet. If a transport completes a send
                                        // within the call itself, the steps nest one level per
                                        // packet.
                                        ++send->next;
                                        step(send);
                                      });
  }
};

}  // namespace

void FallbackConnection::asyncSendPackets(std::vector<boost::asio::const_buffer> packets,
                                          BatchSendHandler handler) {
  auto send = std::make_shared<SequentialSend>();
  send->connection = this;
  send->packets = std::move(packets);
  send->handler = std::move(handler);
  SequentialSend::step(send);
}

std::shared_ptr<FallbackConnectionContext> makeTcpFallbackContext(
    const Nsi& nsi, const GatewayConnectionId& gatewayConnectionId,
    const boost::asio::ip::tcp::endpoint& gateway, bool encrypted, std::int32_t role,
    std::shared_ptr<CryptoContext> crypto) {
  auto context = std::make_shared<FallbackConnectionContext>();
  context->nsi = nsi;
  context->gatewayConnectionId = gatewayConnectionId;
  context->gatewayEndpoint = gateway;
  context->encrypted = encrypted;
  context->role = role;
  context->crypto = std::move(crypto);
  context->localType = NP_GW_CONN_U_TYPE_TCP;
  // Collected in a plain byte and stored once into the atomic field. The role flag is still
  // missing here; makeGwConnU adds it. With keep-alive on the byte is 1 | 2 = 3, and a client
  // later sends 3 | 4 = 7.
  std::uint8_t flags = FbFlags::RELIABLE;
  if (Configuration::enableTcpRelayKeepAlive()) flags |= FbFlags::KEEPALIVE;
  context->localFlags = flags;
  return context;
}

// The form is chosen by `encrypted` alone. A null context gives an empty result without a log
// line.
std::optional<std::vector<std::uint8_t>> makeFallbackHandshake(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context) return std::nullopt;
  if (context->encrypted) {
    TLOG(trace) << prefix << " encrypted";
    return makeGwConn(std::move(prefix), context);
  }
  TLOG(trace) << prefix << " unencrypted";
  return makeGwConnU(std::move(prefix), context);
}

// Packs transport kind, relay flags and ids into one nonce payload, the only payload of the
// packet. verifyGwConnU reads the same layout from the reply.
std::optional<std::vector<std::uint8_t>> makeGwConnU(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context) return std::nullopt;
  FallbackConnectionContext& ctx = *context;
  Packet packet(ctx.version, PacketType::GW_CONN_U, 0, ctx.nsi, 0);
  OBufferOwner out(kOutSize);
  // The flag goes into the shared context, not only the packet, so later queries and log lines see
  // what was sent. Building the handshake again changes nothing, since the bit is already set; a
  // role other than 1 or 2 adds no flag.
  if (ctx.role == 1) ctx.localFlags |= FbFlags::Client;
  if (ctx.role == 2) ctx.localFlags |= FbFlags::Server;
  if (!out.writeU8(ctx.localType) || !out.writeU8(ctx.localFlags) || !writeIds(out, ctx)) {
    TLOG(error) << prefix << " Can't write values";
    return std::nullopt;
  }
  auto nonce = std::make_shared<PayloadNonce>(out.used(), out.begin());
  if (!packet.addPayload(nonce)) {
    TLOG(error) << prefix << " Could not insert payload into packet";
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> bytes = encodedBytes(packet);
  if (!bytes) {
    TLOG(error) << prefix << " Could not encode buffer";
    return std::nullopt;
  }
  TLOG(debug) << prefix << " Build Handshake:\n" << packet;
  return bytes;
}

// Builds three payloads in this order: the certificate, the ids signed with the private key, and
// the ids plus a random challenge encrypted with the public-key mode. Any step that fails drops
// the whole packet. A missing crypto context returns empty without a log line.
std::optional<std::vector<std::uint8_t>> makeGwConn(
    std::string prefix, const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context || !context->crypto) return std::nullopt;
  FallbackConnectionContext& ctx = *context;
  Packet packet(ctx.version, PacketType::GW_CONN, 0, ctx.nsi, 0);
  const std::shared_ptr<Certificate>& certificate = ctx.crypto->localCertificate();
  if (!certificate) {
    TLOG(error) << prefix << " No local certificate";
    return std::nullopt;
  }
  auto cert = std::make_shared<PayloadCert>(certificate);
  auto signedIds = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_PRIVATE_PKCS1, ctx.crypto);
  // Checked before anything is inserted, so a certificate or crypto payload that cannot be encoded
  // ends the build while the packet is still empty.
  if (!cert->isEncodable() || !signedIds->isEncodable()) {
    TLOG(error) << prefix << " Can't create paylod";
    return std::nullopt;
  }
  if (!packet.addPayload(cert)) {
    TLOG(error) << prefix << " Can't insert payload";
    return std::nullopt;
  }
  OBufferOwner out(kOutSize);
  if (!writeIds(out, ctx)) {
    TLOG(error) << prefix << " Can't write values";
    return std::nullopt;
  }
  // Covers what `out` holds at this point, the ids alone. Later writes only append, so these
  // leading bytes do not change.
  auto idNonce = std::make_shared<PayloadNonce>(out.used(), out.begin());
  if (!idNonce->isEncodable()) {
    TLOG(error) << prefix << " Can't create paylod";
    return std::nullopt;
  }
  // The nonce is embedded first and the finished signed payload then goes into the packet, after
  // the certificate.
  if (!signedIds->addEmbedded(idNonce) || !packet.addPayload(signedIds)) {
    TLOG(error) << prefix << " Can't insert payload";
    return std::nullopt;
  }
  auto sealedIds = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, ctx.crypto);
  // The challenge that follows the ids comes from the strong generator.
  std::uint8_t challenge[kChallengeSize];
  Random random(true);
  // Any result of fillBytes other than 1 counts as failure, so the handshake is not sent with an
  // unfilled challenge.
  if (random.fillBytes(challenge, sizeof challenge) != 1 ||
      !out.writeBytes(challenge, sizeof challenge)) {
    TLOG(error) << prefix << " Can't write values";
    return std::nullopt;
  }
  // `out` was not reset, so this nonce holds the same ids again followed by the 32 challenge
  // bytes: 32 bytes more than the signed one.
  auto challengeNonce = std::make_shared<PayloadNonce>(out.used(), out.begin());
  if (!challengeNonce->isEncodable()) {
    TLOG(error) << prefix << " Can't create paylod";
    return std::nullopt;
  }
  if (!sealedIds->addEmbedded(challengeNonce) || !packet.addPayload(sealedIds)) {
    TLOG(error) << prefix << " Can't insert payload";
    return std::nullopt;
  }
  TLOG(trffc) << prefix << " Handshake:\n" << packet;
  std::optional<std::vector<std::uint8_t>> bytes = encodedBytes(packet);
  if (!bytes) {
    TLOG(error) << prefix << " Can't encode data";
    return std::nullopt;
  }
  TLOG(debug) << prefix << " Build Handshake:\n" << packet;
  return bytes;
}

bool verifyFallbackHandshake(IBuffer& received, Packet& packet, std::string prefix,
                             const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context) return false;
  if (!packet.isValid()) {
    // used() + remaining() spans the buffer from its beginning, so the dump shows the whole
    // message however far decoding had advanced.
    TLOG_LIMITED(warn) << prefix << " Invalid packet:\n"
                       << packet << "\n"
                       << HexDump(received.begin(), received.used() + received.remaining());
    return false;
  }
  if (packet.type() == PacketType::GW_CONN_U) {
    if (context->encrypted) {
      // The reply's form is the gateway's choice: logged, then verified in its own form.
      TLOG_LIMITED(error)
          << prefix
          << " Mixing encrypted and unencrypted fallback traffic, the connection is "
             "marked as encrypted but a GW_CONN_U packet was received from the other end.";
    }
    if (!verifyGwConnU(received, packet, prefix, context)) return false;
    context->unencryptedHandshake = true;
    return true;
  }
  if (packet.type() == PacketType::GW_CONN) {
    if (!context->encrypted) {
      TLOG_LIMITED(error)
          << prefix
          << " Mixing encrypted and unencrypted fallback traffic, the connection is marked "
             "as using unencrypted fallback handshake. But a packet of Type GW_CONN was "
             "received.";
    }
    // Needs context->crypto, so a context without one refuses this form. This path leaves the
    // remote flags and kind as they were, because GW_CONN carries neither.
    return verifyGwConn(received, packet, prefix, context);
  }
  TLOG_LIMITED(error) << "expected packet type GW_CONN or GW_CONN_U but got "
                      << static_cast<int>(packet.type());
  return false;
}

// Repeats the validity and type checks because it can be called without verifyFallbackHandshake.
// It stores the remote flags and kind itself, but `unencryptedHandshake` is set by that caller.
bool verifyGwConnU(IBuffer& /*received*/, Packet& packet, std::string prefix,
                   const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context || !packet.isValid()) return false;
  if (packet.type() != PacketType::GW_CONN_U) {
    TLOG_LIMITED(error) << "expected packet type GW_CONN_U but got "
                        << static_cast<int>(packet.type());
    return false;
  }
  // The payloads must be read before findPayload can look for one. This form needs no crypto
  // context, hence the null.
  if (!packet.readPayloads(nullptr)) {
    TLOG(trace) << prefix << " Receive Handshake:\n" << packet;
    TLOG_LIMITED(warn) << prefix << " Invalid payloads";
    return false;
  }
  TLOG(debug) << prefix << " Receive Handshake:\n" << packet;
  std::shared_ptr<Payload> crypto;
  std::shared_ptr<Payload> nonce = packet.findPayload(PayloadType::NONCE, 0, crypto);
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  // Size and pointer come from the payload, which `nonce` keeps alive while `in` reads below.
  if (!nonce || !nonce->nonce(size, bytes)) {
    TLOG_LIMITED(warn) << prefix << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
    return false;
  }
  IBuffer in(bytes, size);
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  Nsi nsi;
  GatewayConnectionId id;
  // The order mirrors makeGwConnU: one byte of kind, one byte of flags, then the ids.
  if (!in.readU8(type) || !in.readU8(flags) || !readIds(in, nsi, id)) {
    TLOG_LIMITED(warn) << prefix << " Error reading NONCE payload in GW_CONN_U";
    return false;
  }
  TLOG(debug) << prefix << " Received: " << nsi;
  // The reply has to carry this side's own Nsi, with cp and sp in the same places as in the
  // request, not swapped.
  if (nsi != context->nsi) {
    TLOG_LIMITED(warn) << prefix << " NSI's don't match, my: " << context->nsi << " recvd: " << nsi;
    return false;
  }
  if (id != context->gatewayConnectionId) {
    TLOG_LIMITED(warn) << prefix << " GWconnID's don't match";
    return false;
  }
  TLOG(debug) << prefix << " Fallback Connection established: " << nsi << " Type: ("
              << gwConnUTypeToString(context->localType) << "," << gwConnUTypeToString(type)
              << ") localFbFlags: [" << fbFlagsToString(context->localFlags)
              << "], remoteFbFlags: [" << fbFlagsToString(flags) << "]";
  // Stored only after both id checks passed, so a refused reply leaves the remote values
  // untouched. The connection's isReliable depends on this byte.
  context->remoteFlags = flags;
  context->remoteType = type;
  return true;
}

// Accepts a reply whose first crypto payload is the encrypted one and encloses the nonce with
// matching ids. Nothing in the context is written; the result is the return value alone.
bool verifyGwConn(IBuffer& /*received*/, Packet& packet, std::string prefix,
                  const std::shared_ptr<FallbackConnectionContext>& context) {
  if (!context || !context->crypto || !packet.isValid()) return false;
  if (packet.type() != PacketType::GW_CONN) {
    TLOG_LIMITED(error) << "expected packet type GW_CONN but got "
                        << static_cast<int>(packet.type());
    return false;
  }
  // Reading the payloads needs the crypto context here, because the nonce sits inside an encrypted
  // one.
  if (!packet.readPayloads(context->crypto)) {
    TLOG(trace) << prefix << " Receive Handshake:\n" << packet;
    TLOG_LIMITED(warn) << prefix << " Invalid payloads";
    return false;
  }
  TLOG(debug) << prefix << " Receive Handshake:\n" << packet;
  std::shared_ptr<Payload> outer;
  std::shared_ptr<Payload> crypto = packet.findPayload(PayloadType::CRYPTO, 0, outer);
  std::uint16_t code = 0;
  // The first crypto payload must be the encrypted one. This differs from the request of
  // makeGwConn, where the signed payload comes first.
  if (!crypto || !crypto->cryptoCode(code) || code != CryptoContext::CRYPT_W_PUBLIC_OAEP) {
    TLOG_LIMITED(warn) << prefix << " Crypto payload not valid (" << (crypto ? 1 : 0) << ")";
    return false;
  }
  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> nonce = packet.findPayload(PayloadType::NONCE, 0, enclosing);
  std::size_t size = 0;
  const std::uint8_t* bytes = nullptr;
  // Compares pointers: the nonce must lie in the very payload checked above. One that stands
  // outside it, or inside another crypto payload, is refused.
  if (!nonce || enclosing != crypto || !nonce->nonce(size, bytes)) {
    TLOG_LIMITED(warn) << prefix << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
    return false;
  }
  IBuffer in(bytes, size);
  Nsi nsi;
  GatewayConnectionId id;
  // Ids that are cut short refuse the reply without a log line, unlike the other failures after
  // the type check.
  if (!readIds(in, nsi, id)) return false;
  TLOG(debug) << prefix << " Received: " << nsi;
  if (nsi != context->nsi) {
    TLOG_LIMITED(warn) << prefix << " NSI's don't match, my: " << context->nsi << " recvd: " << nsi;
    return false;
  }
  if (id != context->gatewayConnectionId) {
    TLOG_LIMITED(warn) << prefix << " GWconnID's don't match";
    return false;
  }
  TLOG(debug) << prefix << " Fallback Connection established: " << context->nsi;
  return true;
}

// Walks the table in its fixed order: 5 gives "RELIABLE,Client", 11 gives
// "RELIABLE,KEEPALIVE,Server". With no named bit set, such as 0 or 16, the text is empty.
std::string fbFlagsToString(std::uint8_t flags) {
  static const struct {
    std::uint8_t bit;
    const char* name;
  } kNames[] = {{FbFlags::RELIABLE, "RELIABLE"},
                {FbFlags::KEEPALIVE, "KEEPALIVE"},
                {FbFlags::Client, "Client"},
                {FbFlags::Server, "Server"}};
  std::string text;
  for (const auto& entry : kNames) {
    if ((flags & entry.bit) == 0) continue;
    // A comma goes in only once a name is present, so the text neither starts nor ends with one.
    if (!text.empty()) text += ",";
    text += entry.name;
  }
  return text;
}

std::string gwConnUTypeToString(std::uint8_t type) {
  switch (type) {
    case NP_GW_CONN_U_TYPE_TCP:
      return "NP_GW_CONN_U_TYPE_TCP";
    case NP_GW_CONN_U_TYPE_WEBSOCKET:
      return "NP_GW_CONN_U_TYPE_WEBSOCKET";
    default:
      // to_string prints the byte as a number, where streaming a uint8_t would print a character:
      // 7 ends in "(7)". The kind arrives from the gateway unchecked, so values outside the two
      // constants can reach this case.
      return "Unknown NP_GW_CONN_U_TYPE (" + std::to_string(type) + ")";
  }
}

}  // namespace tarvo
