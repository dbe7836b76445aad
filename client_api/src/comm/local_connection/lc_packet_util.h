// The datagrams of the two local connects: request payload builders, the checks that decide
// whether a received datagram is an acceptable reply, the readers that pull the device's
// answers out of it, and the mapping of device status codes to errors. Stateless free
// functions; the readers never change the packet and log why they found nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "base/nsi.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcapability.h"

namespace tarvo {

class CryptoContext;
class Packet;

namespace lc {

using Bytes32 = std::array<std::uint8_t, 32>;

constexpr std::uint8_t kTypeConnect = 131;      // U_CONNECT
constexpr std::uint8_t kTypeConfirm = 134;      // U_CONNECT_PSK_CONFIRM
constexpr std::uint8_t kTypePsk = 135;          // U_CONNECT_PSK
constexpr std::uint32_t kAbortCode = 0x800E;    // the client gives up the attempt
constexpr std::uint16_t kPskCryptoCode = 8970;  // AES-128-CBC with HMAC-SHA256

// Device status codes beyond those of NotifyCode.
constexpr std::uint32_t kStatusBadKeyId = 0x800F;
constexpr std::uint32_t kStatusClientMissingCapabilities = 0x8010;
constexpr std::uint32_t kStatusBadKey = 0x8011;

// ---- builders
// IPX with both endpoints 0.0.0.0:0 and flags 0xA0 (no rendezvous, client async).
std::shared_ptr<Payload> makeIpxPayload();
// CP_ID kind 1 with the e-mail; null without one.
std::shared_ptr<Payload> makeCpIdPayload(const std::optional<std::string>& email);
// FINGERPRINT only when the device advertises one and the client has one.
std::shared_ptr<Payload> makeFingerprintPayload(bool deviceHasFingerprint,
                                                const std::optional<Bytes32>& fingerprint);
// KEY_ID with the key's 16-byte id; null without a key.
std::shared_ptr<Payload> makeKeyIdPayload(const std::optional<LocalConnectionPsk>& psk);
// The client's capability: bits 0, 5, 6, 8, 11 known and set, code 8970.
PeerCapability clientPskCapability();
std::shared_ptr<Payload> makeCapabilityPayload();
std::shared_ptr<Payload> makeNoncePayload(const std::uint8_t* bytes32);
std::shared_ptr<Payload> makeRandomPayload(const std::uint8_t* bytes32);
// CRYPTO of the first PSK step: the context's code, nothing inside.
std::shared_ptr<Payload> makePskCryptoPayload(const std::shared_ptr<CryptoContext>& context);
// CRYPTO of the second PSK step: RANDOM then NONCE inside.
std::shared_ptr<Payload> makeConfirmCryptoPayload(const std::shared_ptr<CryptoContext>& context,
                                                  const std::uint8_t* clientRandom,
                                                  const std::uint8_t* deviceNonce);
std::shared_ptr<Payload> makeNotifyPayload(std::uint32_t code);
// Version 2, sequence 0, tag 0.
std::shared_ptr<Packet> makePacket(std::uint8_t type, const Nsi& nsi);

// ---- reply checks (decode the payloads on success)
bool acceptConnectReply(const std::shared_ptr<Packet>& packet);
bool acceptPskReply(const std::shared_ptr<Packet>& packet,
                    const std::shared_ptr<CryptoContext>& context);
bool acceptPskConfirmReply(const std::shared_ptr<Packet>& packet);

// ---- readers
// The first payload of `type` in `list`; a CRYPTO payload met before it is searched first.
std::shared_ptr<Payload> findTypedPayload(const PayloadList& list, std::uint8_t type);
// Device status to error: 1 gives success; unknown codes give nothing (logged).
std::optional<boost::system::error_code> mapDeviceStatus(std::uint32_t code);
std::optional<PeerCapability> readPeerCapabilities(const std::shared_ptr<Packet>& packet);
std::optional<boost::system::error_code> readNotifyError(const std::shared_ptr<Packet>& packet);
std::optional<std::uint32_t> readNotifyValue(const std::shared_ptr<Packet>& packet);
std::optional<Bytes32> readNonce(const std::shared_ptr<Packet>& packet);
std::optional<Bytes32> readCryptoNonce(const std::shared_ptr<Packet>& packet);
std::optional<Bytes32> readCryptoRandom(const std::shared_ptr<Packet>& packet);
bool hasRequiredPskCapabilities(const PeerCapability& capability);

}  // namespace lc
}  // namespace tarvo
