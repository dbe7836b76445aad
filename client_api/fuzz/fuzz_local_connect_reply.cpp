// Fuzzes the checks and readers of the local connects' replies as the client runs them on a
// datagram from the device: the U_CONNECT reply, the first pre-shared-key step (integrity with
// the key's handshake context, then decryption) and its confirmation, and the status codes of
// flag-E notifications. The first byte picks the step; for the first pre-shared-key step bit 2
// has the device's integrity bytes written over the end of the datagram, so that decryption and
// the readers behind the MAC check run on fuzzed bytes too. Checks that nothing reads out of
// bounds and that an accepted reply is of the step's type and a response.
//
// With TARVO_FUZZ_SEED_DIR set, the start writes a seed for each step.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadnonce.h"
#include "crypto/cryptocontext.h"
#include "throwaway_configuration.h"
#include "util/buffer.h"

namespace {

using tarvo::CryptoContext;
using tarvo::Packet;
namespace lc = tarvo::lc;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kDeviceId = "012345678901";
constexpr std::uint16_t kCode = 8970;

std::shared_ptr<CryptoContext> handshakeContext(int direction) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x22 + i);
  auto context = std::make_shared<CryptoContext>();
  check(context->deriveDataKeys(direction, kDeviceId, key.data()));
  return context;
}

std::shared_ptr<CryptoContext> g_client;
std::shared_ptr<CryptoContext> g_device;

// The readers every step runs on an accepted reply.
void readAll(const std::shared_ptr<Packet>& packet) {
  (void)lc::readPeerCapabilities(packet);
  (void)lc::readNotifyError(packet);
  if (auto value = lc::readNotifyValue(packet)) {
    (void)lc::mapDeviceStatus(*value);
  }
  if (auto nonce = lc::readNonce(packet)) check(nonce->size() == 32);
  (void)lc::readCryptoNonce(packet);
  (void)lc::readCryptoRandom(packet);
  if (auto capability = lc::readPeerCapabilities(packet)) {
    (void)lc::hasRequiredPskCapabilities(*capability);
  }
}

// The reply as the device encodes it: response flag, then its integrity bytes when signed.
std::vector<std::uint8_t> reply(const std::shared_ptr<Packet>& packet,
                                const std::shared_ptr<CryptoContext>& context) {
  std::shared_ptr<tarvo::OBufferOwner> encoded = packet->encodedBuffer();
  check(encoded != nullptr);
  std::vector<std::uint8_t> bytes(encoded->begin(), encoded->begin() + encoded->used());
  bytes[11] |= tarvo::PacketHeader::kFlagResponse;
  if (context) context->addIntegrity(kCode, bytes.data(), bytes.size());
  return bytes;
}

void writeSeed(const std::string& dir, const std::string& name, std::uint8_t selector,
               const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Seeds for each step, made with the client's own payload builders as the device uses them.
void writeSeeds(const std::string& dir) {
  const tarvo::Nsi nsi{1001, 7, 0};
  std::uint8_t bytes32[32];
  for (int i = 0; i < 32; ++i) bytes32[i] = static_cast<std::uint8_t>(i * 3 + 1);

  auto connect = lc::makePacket(lc::kTypeConnect, nsi);
  const std::uint8_t part[4] = {0, 0, 0, 7};
  connect->addPayload(std::make_shared<tarvo::PayloadNotify>(1, sizeof part, part));
  auto capability = std::make_shared<tarvo::PayloadCapability>();
  capability->setCapability(tarvo::PeerCapability(0, 0x1, 0x1));
  connect->addPayload(capability);
  writeSeed(dir, "u_connect", 0, reply(connect, nullptr));

  auto refusal = lc::makePacket(lc::kTypePsk, nsi);
  refusal->setFlagE();
  refusal->addPayload(std::make_shared<tarvo::PayloadNotify>(lc::kStatusBadKeyId, 0, nullptr));
  writeSeed(dir, "psk_refused", 3, reply(refusal, nullptr));

  auto step1 = lc::makePacket(lc::kTypePsk, nsi);
  step1->setCryptoContext(g_device);
  auto pskCapability = std::make_shared<tarvo::PayloadCapability>();
  pskCapability->setCapability(lc::clientPskCapability());
  step1->addPayload(pskCapability);
  step1->addPayload(lc::makeNoncePayload(bytes32));
  auto sealed = std::make_shared<tarvo::PayloadCrypto>(kCode, g_device);
  sealed->addEmbedded(lc::makeRandomPayload(bytes32));
  sealed->addEmbedded(lc::makeNoncePayload(bytes32));
  step1->addPayload(sealed);
  const std::vector<std::uint8_t> signedStep1 = reply(step1, g_device);
  writeSeed(dir, "psk_step1", 1, signedStep1);
  writeSeed(dir, "psk_step1_resigned", 5, signedStep1);

  auto confirm = lc::makePacket(lc::kTypeConfirm, nsi);
  confirm->addPayload(lc::makeNotifyPayload(1));
  writeSeed(dir, "psk_confirm", 2, reply(confirm, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();
  g_client = handshakeContext(1);
  g_device = handshakeContext(0);
  if (const char* dir = std::getenv("TARVO_FUZZ_SEED_DIR")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t step = data[0] & 3;
  const bool resign = (data[0] & 4) != 0;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if (step == 1 && resign) {
    const std::size_t integrity = CryptoContext::integrityLength(kCode);
    if (datagram.size() >= 16 + integrity) {
      check(g_device->addIntegrity(kCode, datagram.data(), datagram.size()) ==
            static_cast<int>(integrity));
    }
  }
  auto packet = Packet::fromBuffer(datagram.data(), datagram.size());
  check(packet != nullptr);
  bool accepted = false;
  switch (step) {
    case 0:
      accepted = lc::acceptConnectReply(packet);
      if (accepted) check(packet->type() == lc::kTypeConnect && packet->isResponse());
      break;
    case 1:
      accepted = lc::acceptPskReply(packet, g_client);
      if (accepted) check(packet->type() == lc::kTypePsk && packet->isResponse());
      break;
    case 2:
      accepted = lc::acceptPskConfirmReply(packet);
      if (accepted) check(packet->type() == lc::kTypeConfirm && packet->isResponse());
      break;
    default:
      // A refusal as the device sends it: flag E and a status in clear, for any step.
      accepted = lc::acceptConnectReply(packet) || lc::acceptPskConfirmReply(packet);
      break;
  }
  if (accepted) readAll(packet);
  return 0;
}
