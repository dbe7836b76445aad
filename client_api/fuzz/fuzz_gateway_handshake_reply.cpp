// Fuzzes the check of the gateway's handshake reply (GW_CONN_U and GW_CONN) as a relay
// connection runs it on the first packet from the gateway. The first byte picks the connection:
// unprotected (it sent GW_CONN_U) or protected (it sent GW_CONN with its RSA key pair, which
// here is also the gateway's, so that a reply sealed for the client decrypts). Checks that
// nothing reads out of bounds and that an accepted reply is one the connection takes: GW_CONN
// only on a protected connection (only it holds the keys), GW_CONN_U on either (the reply's
// form is the gateway's choice), and that the connection records which form it accepted.
//
// With TARVO_FUZZ_SEED_DIR set, the start writes the seeds: the client's own handshake packets
// for the same ids, which the check accepts as replies, GW_CONN_U also to a protected one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "comm/fallback/fb_connection_base.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"
#include "crypto/rsakey.h"
#include "throwaway_configuration.h"
#include "util/buffer.h"
#include "util/gateway_connection_id.h"

namespace {

using tarvo::CryptoContext;
using tarvo::FallbackConnectionContext;

void check(bool condition) {
  if (!condition) std::abort();
}

const tarvo::Nsi kNsi{1001, 7, 99};
std::shared_ptr<CryptoContext> g_crypto;

// A self-signed certificate over a fresh RSA-1024 key.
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

std::shared_ptr<FallbackConnectionContext> connectionContext(bool protectedForm) {
  return tarvo::makeTcpFallbackContext(
      kNsi, tarvo::GatewayConnectionId(std::vector<std::uint8_t>(20, 0xA5)),
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 4433), protectedForm,
      1, protectedForm ? g_crypto : nullptr);
}

void writeSeed(const std::string& dir, const std::string& name, std::uint8_t selector,
               const std::optional<std::vector<std::uint8_t>>& bytes) {
  check(bytes.has_value());
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();
  g_crypto = tarvo::makeCryptoContext();
  std::shared_ptr<tarvo::Certificate> certificate = rsaCertificate();
  g_crypto->setLocalCertificate(certificate);
  g_crypto->setRemoteCertificate(certificate);
  if (const char* dir = std::getenv("TARVO_FUZZ_SEED_DIR")) {
    writeSeed(dir, "gw_conn_u", 0, tarvo::makeGwConnU("seed", connectionContext(false)));
    writeSeed(dir, "gw_conn", 1, tarvo::makeGwConn("seed", connectionContext(true)));
    writeSeed(dir, "gw_conn_u_protected", 1, tarvo::makeGwConnU("seed", connectionContext(false)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool protectedForm = (data[0] & 1) != 0;
  const std::uint8_t* bytes = data + 1;
  const std::size_t length = size - 1;
  tarvo::Packet packet(bytes, length, tarvo::Endpoint());
  // The connection reads exactly one packet's bytes.
  if (packet.length() != length) return 0;
  std::shared_ptr<FallbackConnectionContext> context = connectionContext(protectedForm);
  tarvo::IBuffer received(bytes, length);
  const bool accepted = tarvo::verifyFallbackHandshake(received, packet, "fuzz", context);
  if (accepted) {
    const bool unprotectedReply = packet.type() == tarvo::PacketType::GW_CONN_U;
    check(unprotectedReply || (packet.type() == tarvo::PacketType::GW_CONN && protectedForm));
    check(context->unencryptedHandshake.load() == unprotectedReply);
  } else {
    check(!context->unencryptedHandshake.load());
  }
  return 0;
}
