/*
 * Builds a small certificate hierarchy in memory: a self-signed root and leaf certificates signed
 * with its key. The constructor makes the keys first, then the certificates, and last fills the
 * store, which receives a copy of the root without its private key. The copy with the key stays
 * private and signs what is issued later. Any OpenSSL failure ends the process, so callers get
 * complete objects or nothing.
 */
#include "base_station/test_identities.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>

#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/openssl_ptr.h"
#include "crypto/rsakey.h"

namespace tarvo::testing {

namespace {

// A plain function, not assert, so the calls made in its argument also run in builds with NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();  // a broken OpenSSL set-up: no measurement makes sense
}

// Without an issuer the certificate is self-signed with `key` and gets the CA extensions. For a
// leaf, `issuer` and `issuerKey` must belong together, or its signature will not verify against
// the issuer.
X509Ptr makeCertificate(const std::string& commonName, const std::string& email, EVP_PKEY* key,
                        X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509Ptr x509(X509_new());
  require(x509 != nullptr);
  X509* x = x509.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  require(X509_set_version(x, 2) == 1);
  require(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1);
  // Valid from an hour ago, so a slightly slow clock does not reject it, and for 30 days from now.
  require(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr);
  require(X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30) != nullptr);
  require(X509_set_pubkey(x, key) == 1);
  // Points into the certificate, so the entries added below change its subject directly. They must
  // be complete before the name is copied as the issuer of a root.
  X509_NAME* name = X509_get_subject_name(x);
  require(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1);
  if (!email.empty()) {
    require(X509_NAME_add_entry_by_NID(name, NID_pkcs9_emailAddress, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(email.c_str()), -1,
                                       -1, 0) == 1);
  }
  require(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1);
  if (issuer == nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:TRUE"},
          {NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      require(extension != nullptr && X509_add_ext(x, extension, -1) == 1);
      // X509_add_ext stored a copy, so this one is still ours to free.
      X509_EXTENSION_free(extension);
    }
  }
  // Comes last because the signature covers the fields set above. X509_sign returns the
  // signature's length, hence the test for more than 0.
  require(X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0);
  return x509;
}

std::shared_ptr<Certificate> withKey(X509Ptr x509, EvpPkeyPtr key) {
  return std::make_shared<Certificate>(std::move(x509), std::move(key), 1);
}

}  // namespace

TestIdentities::TestIdentities() : roots(std::make_unique<CertificateRootStore>()) {
  EvpPkeyPtr rootKey = createRsaKey(1024);
  EvpPkeyPtr stationKey = createRsaKey(1024);
  EvpPkeyPtr clientKey = createRsaKey(1024);
  require(rootKey && stationKey && clientKey);
  X509Ptr rootX509 = makeCertificate("Handshake Test Root", "", rootKey.get(), nullptr, nullptr, 1);
  X509Ptr stationX509 = makeCertificate("Base Station", "bs@tarvo.test", stationKey.get(),
                                        rootX509.get(), rootKey.get(), 2);
  X509Ptr clientX509 = makeCertificate("Client", "client@tarvo.test", clientKey.get(),
                                       rootX509.get(), rootKey.get(), 3);
  baseStation = withKey(std::move(stationX509), std::move(stationKey));
  client = withKey(std::move(clientX509), std::move(clientKey));
  // Duplicated before the next line moves the original away. The leaves above also had to be
  // signed before `rootKey` is moved.
  root = withKey(X509Ptr(X509_dup(rootX509.get())), nullptr);
  rootWithKey_ = withKey(std::move(rootX509), std::move(rootKey));
  require(roots->addRoot(root));
}

std::shared_ptr<Certificate> TestIdentities::issue(const std::string& commonName, bool trusted,
                                                   const std::string& email) const {
  EvpPkeyPtr key = createRsaKey(1024);
  require(key != nullptr);
  std::shared_ptr<Certificate> signer = rootWithKey_;
  if (!trusted) {
    EvpPkeyPtr otherKey = createRsaKey(1024);
    require(otherKey != nullptr);
    // Same name and serial as the trusted root but another key, so matching the issuer by name is
    // not enough to accept the new certificate; its signature fails against the trusted root.
    X509Ptr other = makeCertificate("Handshake Test Root", "", otherKey.get(), nullptr, nullptr, 1);
    signer = withKey(std::move(other), std::move(otherKey));
  }
  // Shared by all instances and atomic, so concurrent calls get different numbers. The first one
  // issued is 101, clear of the 1 to 3 used in the constructor.
  static std::atomic<long> serial{100};
  X509Ptr x509 =
      makeCertificate(commonName, email, key.get(), signer->x509(), signer->privateKey(), ++serial);
  return withKey(std::move(x509), std::move(key));
}

TestIdentities::~TestIdentities() = default;

}  // namespace tarvo::testing
