/*
 * Builds the two requests a client sends to a base station and checks the two answers, leaving the
 * outcome in the packet or in `valid_`. The first round brings the server's challenge and
 * certificate; the second sends a fresh secret sealed, the challenge signed and a keyed hash over
 * the packet. Request and answer meet through the context: the last answer is checked against the
 * encoded bytes of the current facade, with the secret its request completed. The constructors
 * therefore have to run in handshake order on one context.
 */
#include "comm/handshake/facadeconnect.h"

#include <vector>

#include "base/configuration.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "base/peer_version.h"
#include "comm/handshake/facadecontextconnect.h"
#include "comm/handshake/handshake_labels.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/keyedhash.h"
#include "util/buffer.h"
#include "util/gateway_connection_id.h"
#include "util/stun/ipx_info.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

::tarvo::LogHandle facadeLog_(__FILE__, __LINE__, ::tarvo::LogModule::FACADE);

constexpr int kBitRendezvousFree = 2;
// The same bit number that FacadeContextConnect::peerHasAsync() reads from the peer's record.
constexpr int kBitAsync = 8;
constexpr int kBitClU = 10;

// A null or empty certificate adds no bytes and no marker, so both ends must agree on which
// certificates exist or their hashes differ.
void hashCertificate(KeyedHash& hash, const std::shared_ptr<Certificate>& certificate) {
  if (certificate && !certificate->der().empty()) {
    hash->update(certificate->der().data(), certificate->der().size());
  }
}

// A payload directly in the packet (not inside a CRYPTO payload).
std::shared_ptr<Payload> findTopLevel(const Packet& packet, std::uint8_t type) {
  std::shared_ptr<Payload> crypto;
  // The search also looks inside CRYPTO payloads and reports the enclosing one in `crypto`. Index
  // 0 takes the first match, so a first match that is embedded gives null.
  std::shared_ptr<Payload> payload = packet.findPayload(type, 0, crypto);
  return crypto ? nullptr : payload;
}

}  // namespace

// Reads the configuration anew on each call. The record is built once for sending and again for
// hashing, so async, connect mode and the two settings have to stay the same between the rounds;
// otherwise the hash covers a record the base station did not receive.
PeerCapability createCapabilities(std::uint8_t async, int connectMode, bool useDefaultConfig) {
  PeerCapability capability(0, 0x63, 0x63);
  capability.set(PeerCapability::kDirect,
                 !Configuration::disableDirectConnection(useDefaultConfig));
  capability.set(PeerCapability::kFallback, !Configuration::disableFallback(useDefaultConfig));
  capability.set(kBitClU, true);
  if (connectMode == 1 || connectMode == 2) capability.set(kBitRendezvousFree, true);
  if (async != 0) capability.set(kBitAsync, true);
  TLOG(trace) << "Created capabilities " << capability;
  return capability;
}

FacadeImplCPRequireReq::FacadeImplCPRequireReq(FacadeContextConnect& context, std::uint8_t kind,
                                               const std::string& id) {
  // An empty id leaves the facade without a packet, which createRequest() treats as a failed
  // request.
  if (id.empty()) return;
  // The client part of the Nsi is enough here: the base station's part is learned from the answer
  // to this packet.
  auto packet =
      std::make_shared<Packet>(context.proposedVersion(), PacketType::CP_REQ_SP, context.nsi().cp);
  packet->addPayload(std::make_shared<PayloadSPId>(kind, id));
  const std::shared_ptr<Certificate>& own = context.crypto()->localCertificate();
  if (!own || own->der().empty()) {
    TLOG(error) << "No ClientPeer certificate found in context";
    return;
  }
  packet->addPayload(std::make_shared<PayloadCert>(own));
  PeerVersion version;
  // Kind 1 and the current version return in the hash record of CP_CONN_SP; a change here needs
  // the same change there.
  version.kind = 1;
  version.version = Version::current();
  packet->addPayload(std::make_shared<PayloadVersion>(version));
  auto capability = std::make_shared<PayloadCapability>();
  capability->setCapability(
      createCapabilities(context.async(), context.connectMode(), context.useDefaultConfig()));
  packet->addPayload(capability);
  if (packet->encode()) setPacket(std::move(packet));
}

FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(const std::shared_ptr<Packet>& packet,
                                               FacadeContextConnect& context) {
  if (!receivePacket(context, packet, PacketType::CP_REQ_SP, true)) return;
  // Only a notification in clear counts: the state machine reads it the same way.
  if (findTopLevel(*packet, PayloadType::NOTIFY)) {
    valid_ = true;
    return;
  }
  // The nonce is the challenge that FacadeImplCPConnectReq signs and appends to the secret, so the
  // handshake cannot go on without it.
  if (!findTopLevel(*packet, PayloadType::NONCE)) {
    TLOG_LIMITED(error) << "Server Challenge Missing";
    return;
  }
  std::shared_ptr<Payload> cert = findTopLevel(*packet, PayloadType::CERT);
  if (!cert || !cert->certificate()) {
    TLOG_LIMITED(error) << "Server Certificate missing";
    return;
  }
  valid_ = true;
}

FacadeImplCPConnectReq::FacadeImplCPConnectReq(FacadeContextConnect& context,
                                               const FacadeImpl& response, const IpxInfo& thisEnd) {
  CryptoContext& crypto = *context.crypto();
  auto packet = std::make_shared<Packet>(context.version(), PacketType::CP_CONN_SP, context.seqI(),
                                         context.nsi(), 0);
  std::shared_ptr<Packet> answer = response.getPacket();
  if (!answer) return;
  std::shared_ptr<Payload> noncePayload = findTopLevel(*answer, PayloadType::NONCE);
  std::size_t challengeSize = 0;
  const std::uint8_t* challenge = nullptr;
  if (!noncePayload || !noncePayload->nonce(challengeSize, challenge)) return;

  // The IPX payload below carries the fresh secret to the base station, so generate() comes first.
  // The challenge is appended later, after that payload was built from the bare secret.
  if (!crypto.secret().generate()) return;

  auto sealed = std::make_shared<PayloadCrypto>(crypto.cryptSPConnect(), context.crypto());
  if (!sealed->addEmbedded(std::make_shared<PayloadIPX>(thisEnd, crypto.secret().secret(),
                                                        crypto.secret().secretSize()))) {
    return;
  }
  if (!context.basestationAuth().empty()) {
    PayloadKeyValue::Map auth(context.basestationAuth().begin(), context.basestationAuth().end());
    if (!sealed->addEmbedded(std::make_shared<PayloadBasestationAuth>(auth))) return;
  }
  if (!packet->addPayload(sealed)) return;

  // The label is embedded ahead of the challenge, so the signed content is label plus challenge
  // and not just the bytes the other side chose. The order of the two nonces is part of that
  // content.
  auto signedPart = std::make_shared<PayloadCrypto>(crypto.signSPConnect(), context.crypto());
  if (!signedPart->addEmbedded(std::make_shared<PayloadNonce>(
          handshake::kSignedChallengeLabelSize,
          reinterpret_cast<const std::uint8_t*>(handshake::kSignedChallengeLabel))) ||
      !signedPart->addEmbedded(std::make_shared<PayloadNonce>(challengeSize, challenge)) ||
      !packet->addPayload(signedPart)) {
    return;
  }

  // The keyed hash below is made from the secret, so both steps must have succeeded first. The
  // base station has to join the same two parts in the same order to reach the same keys.
  if (!crypto.secret().append(challengeSize, challenge) ||
      !crypto.secret().complete(crypto.keyMaterialLength())) {
    return;
  }
  const int hashCode = crypto.hashCode();
  KeyedHash hash("CPcp", hashCode, crypto.secret(), 0, 0);
  // VERIFY reserves room for the hash before encoding, because the hash covers the encoded packet
  // and must not change its length afterwards.
  if (!packet->addPayload(std::make_shared<PayloadVerify>(KeyedHash::hashLength(hashCode)))) {
    return;
  }
  std::shared_ptr<OBufferOwner> encoded = packet->encodedBuffer();
  if (!encoded) return;

  hashCertificate(hash, crypto.localCertificate());
  hashCertificate(hash, crypto.remoteCertificate());
  // Version 1 has no such record in the hash. From version 2 on it fills exactly 18 bytes: 1 for
  // the kind, 4 + 4 for the version numbers, 1 for the capability kind and 4 + 4 for bits and
  // mask.
  if (context.version() > 1) {
    const Version own = Version::current();
    const PeerCapability capability =
        createCapabilities(context.async(), context.connectMode(), context.useDefaultConfig());
    std::uint8_t record[18] = {};
    OBuffer out(record, sizeof(record));
    out.writeU8(1);
    out.writeU32(own.major);
    out.writeU32(own.minor);
    out.writeU8(capability.kind());
    out.writeU32(capability.bits());
    out.writeU32(capability.mask());
    hash->update(record, sizeof(record));
  }
  // The whole packet with the VERIFY bytes still zero.
  hash->update(encoded->begin(), packet->length());
  hash->final(handshake::kClientSideLabel);
  if (!packet->addSignature(hash)) return;
  setPacket(std::move(packet));
}

FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(const std::shared_ptr<Packet>& packet,
                                               FacadeContextConnect& context) {
  CryptoContext& crypto = *context.crypto();
  const bool nullCrypto = isNullCryptoHandshake(crypto);
  SignedRange range;
  // The range goes in with the hash length, and its bytes are hashed near the end. With null
  // crypto no range is passed, and the constructor returns before it would be read.
  range.length = KeyedHash::hashLength(crypto.hashCode());
  if (!receivePacket(context, packet, PacketType::CP_CONN_SP, true,
                     nullCrypto ? nullptr : &range)) {
    return;
  }
  if (!findTopLevel(*packet, PayloadType::CRYPTO)) {
    // Without a CRYPTO payload the one acceptable answer is a notification in clear, which
    // analyse() turns into the error state.
    if (findTopLevel(*packet, PayloadType::NOTIFY)) {
      valid_ = true;
    } else {
      TLOG_LIMITED(error) << "Encrypted payload missing";
    }
    return;
  }
  std::shared_ptr<Payload> verify = findTopLevel(*packet, PayloadType::VERIFY);
  const std::uint8_t* verifyBytes = nullptr;
  std::size_t verifySize = 0;
  if (!verify || !verify->verifyData(verifyBytes, verifySize)) {
    TLOG_LIMITED(error) << "Client Hash missing or not acessible";
    return;
  }
  if (nullCrypto) {
    valid_ = true;
    return;
  }
  KeyedHash hash("CPsp", crypto.hashCode(), crypto.secret(), 0, 0);
  const std::uint8_t* request = nullptr;
  std::size_t requestSize = 0;
  // The hash ties the answer to the exact bytes of the request, so the context must still hold the
  // CP_CONN_SP facade here; analyse() releases it after this check.
  if (!context.currentFacade() || !context.currentFacade()->encodedBytes(request, requestSize)) {
    TARVO_LOG_WITH(facadeLog_, error) << "Can't get previously sent message";
    return;
  }
  hashCertificate(hash, crypto.localCertificate());
  hashCertificate(hash, crypto.remoteCertificate());
  hash->update(request, requestSize);

  std::shared_ptr<Payload> enclosing;
  std::shared_ptr<Payload> ipx = packet->findPayload(PayloadType::IPX, 0, enclosing);
  IpxInfo otherEnd;
  if (!ipx || !enclosing || !ipx->ipx(otherEnd, nullptr, nullptr)) {
    TLOG_LIMITED(error) << "Server IPX missing";
    return;
  }
  context.setOtherEnd(otherEnd);

  // A gateway is optional, so its absence is logged and the check goes on. One that is present has
  // to be readable and inside CRYPTO; the logged number is 1 for a GW in clear and 0 for an
  // unreadable one.
  std::shared_ptr<Payload> gw = packet->findPayload(PayloadType::GW, 0, enclosing);
  if (!gw) {
    TLOG_LIMITED(warn) << "No Gateway present";
  } else {
    Payload::UdpEndpoint gatewayEndpoint;
    GatewayConnectionId id;
    if (!enclosing || !gw->gateway(gatewayEndpoint, nullptr, &id)) {
      TLOG_LIMITED(error) << "Can't retrieve Gateway (" << (enclosing ? 0 : 1) << ")";
      return;
    }
  }
  hash->update(range.data, range.length);
  hash->final(handshake::kServerSideLabel);
  if (!hash->verify(verifyBytes, verifySize)) {
    TLOG_LIMITED(error) << "Verification failure";
    return;
  }
  valid_ = true;
}

}  // namespace tarvo
