// Fuzzes the data phase's decrypt-and-verify as the client runs it on every received datagram,
// with the null data code (10) and with AES and HMAC-SHA256 (8970). The first byte picks the
// code and what is done to the rest before it is received:
//   bit 0    AES (else null)
//   bits 1-2 0: received as it is; 1: the device's integrity bytes written over its end (so the
//            check passes and decryption runs on fuzzed cipher text); 2: the rest is the plain
//            text of a DATA packet the device encrypts (tag and flag E from the next bytes)
// Checks that nothing reads out of bounds, that a packet the device sealed is taken with the
// same plain bytes (or as its exception), and that a packet taken was sealed under this code.
// With TARVO_FUZZ_SEED_DIR set, the start writes sealed datagrams of each code as seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcrypto.h"
#include "crypto/cryptocontext.h"
#include "throwaway_configuration.h"
#include "util/buffer.h"

namespace {

using tarvo::CryptoContext;
using tarvo::CryptoHelper;
using tarvo::Packet;

void check(bool condition) {
  if (!condition) std::abort();
}

const tarvo::Nsi kNsi{1001, 7, 99};

struct Ends {
  std::shared_ptr<CryptoContext> client;
  std::shared_ptr<CryptoContext> device;
};
Ends g_ends[2];

std::shared_ptr<CryptoContext> context(int code, int direction) {
  std::shared_ptr<CryptoContext> made = tarvo::makeCryptoContext();
  if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
    std::uint8_t block[128];
    for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    check(made->deriveDataKeys(direction, block));
  } else {
    check(made->setDataMode(code));
  }
  return made;
}

const tarvo::PayloadCrypto* sealedPayload(const Packet& packet) {
  std::shared_ptr<tarvo::Payload> enclosing;
  std::shared_ptr<tarvo::Payload> found =
      packet.findPayload(tarvo::PayloadType::CRYPTO, 0, enclosing);
  return dynamic_cast<const tarvo::PayloadCrypto*>(found.get());
}

// Seeds of received datagrams as the device sends them, with each code.
void writeSeeds(const std::string& dir) {
  const char* names[2] = {"datagram_null", "datagram_aes"};
  for (int aes = 0; aes < 2; ++aes) {
    CryptoHelper device(g_ends[aes].device, kNsi, 2);
    const std::uint8_t body[] = {'d', 'a', 't', 'a', 0, 1, 2, 3};
    std::uint16_t used = 0;
    std::shared_ptr<Packet> sent =
        device.encrypt(body, sizeof body, 0x1001, {}, std::nullopt, 0, used);
    check(sent != nullptr);
    std::shared_ptr<tarvo::OBufferOwner> wire = sent->encodedBuffer();
    std::ofstream out(dir + "/" + names[aes], std::ios::binary);
    out.put(static_cast<char>(aes));
    out.write(reinterpret_cast<const char*>(wire->begin()), sent->length());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();
  const int codes[2] = {CryptoContext::CRYPT_W_NULL_DATA,
                        CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256};
  for (int i = 0; i < 2; ++i) {
    g_ends[i].client = context(codes[i], 1);
    g_ends[i].device = context(codes[i], 0);
  }
  if (const char* dir = std::getenv("TARVO_FUZZ_SEED_DIR")) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int aes = data[0] & 1;
  const int mode = (data[0] >> 1) & 3;
  const Ends& ends = g_ends[aes];
  const int code =
      aes ? CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256 : CryptoContext::CRYPT_W_NULL_DATA;
  std::vector<std::uint8_t> datagram(data + 1, data + size);

  std::optional<std::vector<std::uint8_t>> sealedPlain;
  bool exception = false;
  if (mode == 2) {
    if (datagram.size() < 3) return 0;
    const std::uint16_t tag = static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);
    exception = (datagram[2] & 1) != 0;
    std::vector<std::uint8_t> plain(datagram.begin() + 3, datagram.end());
    if (plain.size() > 1400) return 0;
    std::shared_ptr<Packet> sent;
    if (exception) {
      // As the device reports an exception: flag E (covered by the integrity bytes) on a DATA
      // packet whose body starts with the code.
      sent = std::make_shared<Packet>(2, tarvo::PacketType::DATA, 1, kNsi, tag);
      sent->setFlagE();
      sent->setCryptoContext(ends.device);
      check(sent->addPayload(std::make_shared<tarvo::PayloadCrypto>(
          code, ends.device,
          std::make_shared<const std::vector<std::uint8_t>>(plain.begin(), plain.end()))));
    } else {
      CryptoHelper device(ends.device, kNsi, 2);
      std::uint16_t used = 0;
      sent = device.encrypt(plain.data(), plain.size(), tag, {}, std::nullopt, 0, used);
    }
    check(sent != nullptr);
    std::shared_ptr<tarvo::OBufferOwner> wire = sent->encodedBuffer();
    check(wire != nullptr);
    datagram.assign(wire->begin(), wire->begin() + sent->length());
    sealedPlain = std::move(plain);
  } else if (mode == 1) {
    const std::size_t integrity = CryptoContext::integrityLength(code);
    if (datagram.size() < 16 + integrity) return 0;
    check(ends.device->addIntegrity(code, datagram.data(), datagram.size()) ==
          static_cast<int>(integrity));
  }

  CryptoHelper client(ends.client, kNsi, 2);
  auto packet = std::make_shared<Packet>(std::move(datagram), tarvo::Endpoint());
  const bool taken = client.decryptAndVerify(packet);
  std::uint32_t pending = 0;
  std::uint16_t pendingTag = 0;
  const bool hasException = client.takeException(pending, pendingTag);
  if (taken) {
    const tarvo::PayloadCrypto* sealed = sealedPayload(*packet);
    // Either decrypted data under this code, or an accepted notification in clear.
    if (sealed != nullptr && sealed->hasPlain()) {
      std::uint16_t sealedCode = 0;
      check(sealed->cryptoCode(sealedCode) && sealedCode == code);
    }
  }
  if (sealedPlain) {
    if (exception) {
      // The exception code is the body's first four bytes, when it has them (0 stands for
      // "none pending" and is not reported).
      check(!taken);
      if (sealedPlain->size() >= 4) {
        const std::vector<std::uint8_t>& b = *sealedPlain;
        const std::uint32_t sent = (static_cast<std::uint32_t>(b[0]) << 24) |
                                   (static_cast<std::uint32_t>(b[1]) << 16) |
                                   (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
        check(hasException == (sent != 0));
        if (sent != 0) check(pending == sent);
      }
    } else {
      check(taken);
      const tarvo::PayloadCrypto* sealed = sealedPayload(*packet);
      check(sealed != nullptr && sealed->hasPlain());
      check(sealed->plainSize() == sealedPlain->size());
      check(std::equal(sealedPlain->begin(), sealedPlain->end(), sealed->plainData()));
    }
  }
  return 0;
}
