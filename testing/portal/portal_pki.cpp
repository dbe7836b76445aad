/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * The constructor creates a self-signed CA, and serverCertificate() and sign() then issue
 * certificates through makeCertificate(), normally under that CA. Neither method changes the CA.
 * Smart pointers own the keys and certificates, while raw pointers such as issuer only borrow
 * them, so the owners must outlive the signing.
 */
#include "portal/portal_pki.h"

#include <atomic>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvo::testing {

namespace {

using X509NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;
using X509ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake portal PKI: ") + what);
}

EvpPkeyPtr makeEcKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key");
  return key;
}

// One counter for the whole process, starting at 1001. Every CA here has the same name, so a
// shared counter keeps the pair of issuer and serial unique across portals; it is atomic because
// portals sign on their own threads.
long nextSerial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

// `value` is written as in an OpenSSL configuration file, such as "critical,CA:TRUE". The
// certificate's signature does not cover an extension added later, so a signed certificate must be
// signed again.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(extension != nullptr, "extension");
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` with `subject`, signed by `issuerKey` under `issuer` (self-signed
// when null).
X509Ptr makeCertificate(X509_NAME* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                        bool ca) {
  X509Ptr cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial());
  // Validity starts an hour in the past, so a small clock difference does not make a new
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // A self-signed certificate is its own issuer.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because it covers everything set above. X509_sign returns the signature's
  // size, hence the test for more than 0.
  require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "signature");
  return cert;
}

X509NamePtr nameWithCommonName(const std::string& commonName) {
  X509NamePtr name(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return name;
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no password the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

PortalPki::PortalPki() : caKey_(makeEcKey()) {
  X509NamePtr name = nameWithCommonName("Fake Portal CA");
  ca_ = makeCertificate(name.get(), caKey_.get(), nullptr, nullptr, true);
  caPem_ = certPem(ca_.get());
}

void PortalPki::serverCertificate(ServerCertificate kind, std::string& certPemOut,
                                  std::string& keyPemOut) const {
  EvpPkeyPtr key = makeEcKey();
  X509NamePtr name = nameWithCommonName("fake portal");
  X509* issuer = ca_.get();
  EVP_PKEY* issuerKey = caKey_.get();
  // These own the second CA and are declared outside the block, because issuer and issuerKey point
  // into them until the final signature.
  EvpPkeyPtr strangerKey;
  X509Ptr stranger;
  if (kind == ServerCertificate::Untrusted) {
    strangerKey = makeEcKey();
    // Has the same common name as the real CA, so the two are told apart by key and signature, not
    // by name.
    X509NamePtr strangerName = nameWithCommonName("Fake Portal CA");
    stranger = makeCertificate(strangerName.get(), strangerKey.get(), nullptr, nullptr, true);
    issuer = stranger.get();
    issuerKey = strangerKey.get();
  }
  X509Ptr cert = makeCertificate(name.get(), key.get(), issuer, issuerKey, false);
  // The extension must be in place before signing: sign again after adding it.
  addExtension(cert.get(), issuer, NID_subject_alt_name,
               kind == ServerCertificate::OtherName ? "DNS:other.portal.test" : "IP:127.0.0.1");
  addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "server signature");
  certPemOut = certPem(cert.get());
  keyPemOut = keyPem(key.get());
}

std::string PortalPki::sign(const std::string& requestPem, const SignOptions& options) const {
  BioPtr bio(BIO_new_mem_buf(requestPem.data(), static_cast<int>(requestPem.size())));
  X509ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
  if (!request) return std::string();
  // Owned by the request, so it must not be freed here.
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
  // The request is signed with the key it carries; a match shows that the requester holds the
  // private key.
  if (requestKey == nullptr || X509_REQ_verify(request.get(), requestKey) != 1) {
    return std::string();
  }
  X509NamePtr subject(X509_NAME_dup(X509_REQ_get_subject_name(request.get())), X509_NAME_free);
  if (!options.email.empty()) {
    // The new name holds the e-mail address alone; nothing of the request's subject is kept.
    subject.reset(X509_NAME_new());
    X509_NAME_add_entry_by_txt(subject.get(), "emailAddress", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.email.c_str()), -1,
                               -1, 0);
  }
  EvpPkeyPtr otherKey;
  EVP_PKEY* key = requestKey;
  if (options.otherKey) {
    // The resulting certificate does not fit the requester's private key.
    otherKey = makeEcKey();
    key = otherKey.get();
  }
  X509Ptr cert = makeCertificate(subject.get(), key, ca_.get(), caKey_.get(), false);
  return certPem(cert.get());
}

}  // namespace tarvo::testing
