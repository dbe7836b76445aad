// Test helper: keys, certificates and small PKIs made at test time with OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/openssl_ptr.h"

namespace tarvo {
class Certificate;
}

namespace tarvo::test {

// A fresh RSA key (exponent 65537).
EvpPkeyPtr makeRsaKey(int bits = 1024);

// A key kept for the whole test run, one per (slot, bits): RSA generation is slow under the
// sanitizers. Owned by the cache; thread-safe.
EVP_PKEY* cachedRsaKey(int slot, int bits = 1024);

// What a test certificate holds.
struct CertFields {
  std::string commonName;               // subject CN; none when empty
  std::string email;                    // subject emailAddress; none when empty
  std::vector<std::string> altEmails;   // subjectAltName rfc822Name entries
  long notBeforeSeconds = -3600;        // validity start, relative to now
  long notAfterSeconds = 365L * 86400;  // validity end, relative to now
  bool ca = false;                      // basicConstraints CA:TRUE and keyCertSign
  long serial = 1;
};

// These subject fields, the defaults otherwise.
CertFields certFields(const std::string& commonName, const std::string& email = "",
                      const std::vector<std::string>& altEmails = {});

// A certificate for `key`, signed by `issuerKey` under `issuer`'s subject name, or self-signed
// when `issuer` is null (`issuerKey` then defaults to `key`).
X509Ptr makeCertificate(const CertFields& fields, EVP_PKEY* key, X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr);

// A copy of the certificate whose last signature byte is changed.
X509Ptr withBrokenSignature(X509* x509);

X509Ptr copyOf(X509* x509);
std::string toPem(X509* x509);
std::vector<std::uint8_t> toDer(X509* x509);

// Key file forms as stored profiles hold them.
enum class KeyFormat {
  Pkcs1,  // "RSA PRIVATE KEY", DES-EDE3-CBC with Proc-Type/DEK-Info when a password is given
  Pkcs8,  // "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" (DES-EDE3-CBC)
};
std::string keyToPem(EVP_PKEY* key, const std::string& password = "",
                     KeyFormat format = KeyFormat::Pkcs1);

// A Certificate over a copy of `x509` with a new reference to `key` (may be null).
std::shared_ptr<Certificate> toCertificate(X509* x509, EVP_PKEY* key = nullptr, int type = 1);

// A small PKI: a root CA, an intermediate CA under it, and end certificates. Keys come from
// the cache, so making one is cheap.
struct TestPki {
  TestPki();

  X509Ptr root;                // "Test Root CA", self-signed CA
  X509Ptr intermediate;        // "Test Intermediate CA", issued by root
  X509Ptr user;                // "Test User" / user@example.com, issued by root
  X509Ptr userOfIntermediate;  // "Deep User" / deep@example.com, issued by intermediate
  X509Ptr expired;             // "Old User" / old@example.com, issued by root, expired yesterday
  X509Ptr wrongKeySize;        // "Big User" / big@example.com, 2048-bit key, issued by root
  EVP_PKEY* rootKey;
  EVP_PKEY* intermediateKey;
  EVP_PKEY* userKey;
  EVP_PKEY* wrongKeySizeKey;
};

}  // namespace tarvo::test
