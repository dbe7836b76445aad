// Fuzzes the packet decoder as a receiver sees datagrams: header, integrity check, payload list
// (CRYPTO payloads decrypted with a context), validity, search and printing. The first byte
// picks the receiving context: none, null data (code 10), the AES data keys of a device
// (direction 0, keys from a fixed test secret) or an RSA-1024 key pair. Checks that nothing
// reads out of bounds and that every decoded payload that encodes again is stable: decoding its
// encoding and encoding again gives the same bytes.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/configuration.h"
#include "base/endpoint.h"
#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/rsakey.h"
#include "throwaway_configuration.h"
#include "util/buffer.h"

namespace {

using tarvo::CryptoContext;
using tarvo::Payload;

void check(bool condition) {
  if (!condition) abort();
}

std::shared_ptr<CryptoContext> g_contexts[4];

// A self-signed certificate over a fresh RSA-1024 key, for the RSA codes.
std::shared_ptr<tarvo::Certificate> rsaCertificate() {
  tarvo::EvpPkeyPtr key = tarvo::createRsaKey(1024);
  check(key != nullptr);
  tarvo::X509Ptr x509(X509_new());
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
  X509_set_pubkey(x509.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  check(X509_sign(x509.get(), key.get(), EVP_sha256()) > 0);
  return std::make_shared<tarvo::Certificate>(std::move(x509), std::move(key), 1);
}

std::vector<std::uint8_t> encoded(const Payload& payload) {
  std::vector<std::uint8_t> out(70000);
  tarvo::OBuffer buffer(out.data(), out.size());
  if (!payload.encode(buffer)) {
    check(buffer.used() == 0);
    return {};
  }
  out.resize(buffer.used());
  return out;
}

// Decoding an encoding and encoding again gives the same bytes (TIME writes the clock, VERIFY
// leaves its body to the packet, unknown payloads never encode). A received payload whose body
// did not decode whole re-encodes to other bytes than its length field says; a packet refuses
// to encode it, so it is left out here.
void checkStable(const Payload& payload, const std::shared_ptr<CryptoContext>& context) {
  if (payload.type() == tarvo::PayloadType::TIME || payload.type() == tarvo::PayloadType::VERIFY) {
    return;
  }
  const std::vector<std::uint8_t> first = encoded(payload);
  if (first.empty() || first.size() != payload.length()) return;
  tarvo::IBuffer in(first);
  std::shared_ptr<Payload> again = Payload::create(in, context);
  check(again != nullptr);
  check(in.remaining() == 0);
  check(encoded(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();

  g_contexts[1] = tarvo::makeCryptoContext();
  check(g_contexts[1]->setDataMode(CryptoContext::CRYPT_W_NULL_DATA));
  g_contexts[2] = tarvo::makeCryptoContext();
  const std::uint8_t secret[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  check(g_contexts[2]->deriveDataKeys(0, "fuzz", secret));
  g_contexts[3] = tarvo::makeCryptoContext();
  std::shared_ptr<tarvo::Certificate> certificate = rsaCertificate();
  g_contexts[3]->setLocalCertificate(certificate);
  g_contexts[3]->setRemoteCertificate(certificate);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::shared_ptr<CryptoContext>& context = g_contexts[data[0] % 4];
  const std::uint8_t* bytes = data + 1;
  const std::size_t length = size - 1;

  const std::uint16_t peeked = tarvo::Packet::peekLength(bytes, length);
  check(peeked <= length);
  tarvo::Packet packet(bytes, length, tarvo::Endpoint());
  if (packet.state() == tarvo::Packet::DECODED) {
    check(packet.length() == length);
    check(peeked == length);
    // The header encodes back to the bytes it came from.
    std::vector<std::uint8_t> header(packet.header().size());
    tarvo::OBuffer out(header.data(), header.size());
    check(packet.header().encode(out));
    check(std::equal(header.begin(), header.end(), bytes));
  }
  if (context) packet.checkIntegrity(context);
  const bool read = packet.readPayloads(context);
  check(read == (packet.state() == tarvo::Packet::DECODED));
  packet.isValid();

  std::shared_ptr<Payload> crypto;
  for (int type = 0x30; type <= 0x52; ++type) {
    for (int n = 0; n < 3; ++n) {
      std::shared_ptr<Payload> found =
          packet.findPayload(static_cast<std::uint8_t>(type), n, crypto);
      if (!found) break;
      check(found->type() == type);
    }
  }
  for (const auto& payload : packet.payloads()) {
    check(payload->length() <= Payload::kMaxLength);
    checkStable(*payload, context);
  }

  std::ostringstream text;
  text << packet << tarvo::PacketSummary{packet, false};
  for (const auto& payload : packet.payloads()) text << *payload;
  return 0;
}
