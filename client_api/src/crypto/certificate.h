// An X.509 certificate, optionally with its RSA private key: the user's own profile, a
// certificate a base station or device sends, or a trusted root.
//
// Immutable after construction and shared between threads through shared pointers. Loaders
// never throw: they log and return null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/instance_tracker.h"
#include "crypto/openssl_ptr.h"

namespace tarvo {

using Fingerprint = std::array<std::uint8_t, 32>;

// Certificate and key files larger than this are refused unread: a certificate or an RSA key
// file is a few KB, a long chain a few tens.
constexpr std::size_t kCertificateFileMaxBytes = 64 * 1024;
using TruncatedFingerprint = std::array<std::uint8_t, 16>;

class Certificate : public std::enable_shared_from_this<Certificate> {
 public:
  // Subject entries the library reads.
  static constexpr int kNidCommonName = 13;
  static constexpr int kNidEmail = 48;
  // Type of a certificate read from PEM text or files.
  static constexpr int kTypePem = 1;

  // Takes ownership of both; `privateKey` may be null. Logs when the DER encoding fails.
  Certificate(X509Ptr x509, EvpPkeyPtr privateKey, int type);
  virtual ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // PEM text (up to its first NUL); type 1, no key.
  static std::shared_ptr<Certificate> createFromPem(const std::string& pem);
  // Exactly `length` bytes of DER; trailing bytes are refused.
  static std::shared_ptr<Certificate> createFromDer(const std::uint8_t* der, std::size_t length,
                                                    int type);
  // A PEM certificate file; `quiet` suppresses every log line.
  static std::shared_ptr<Certificate> createFromFile(const std::string& path, bool quiet = false);
  // A PEM certificate file and its RSA key file (encrypted with `password`, or plain); null
  // when the key does not belong to the certificate. Files over kCertificateFileMaxBytes, and
  // paths that are not regular files, are refused.
  static std::shared_ptr<Certificate> createFromFiles(const std::string& certPath,
                                                      const std::string& keyPath,
                                                      const std::string& password,
                                                      bool quiet = false);

  // SHA-256 of the subjectPublicKey bit string; nothing without a certificate or on failure.
  std::optional<Fingerprint> fingerprint() const;

  // First subject entry with this NID as UTF-8; "" when missing.
  std::string subjectEntry(int nid) const;
  std::string email() const { return subjectEntry(kNidEmail); }

  // Common name when self-signed, else the subject e-mail address ("" when missing).
  const std::string& id() const { return id_; }
  const std::string& commonName() const { return commonName_; }
  int type() const { return type_; }
  const std::vector<std::uint8_t>& der() const { return der_; }
  X509* x509() const { return x509_.get(); }
  // Owned by the certificate; null when it has none.
  EVP_PKEY* privateKey() const { return privateKey_.get(); }

  // Subject name equals issuer name (the signature is not looked at).
  bool isSelfSigned() const;
  // Self-signed, or exactly one e-mail address in subject and subjectAltName together.
  bool isClientCertificate() const;
  // The signature verifies with the certificate's own public key.
  bool verifySelfSignature() const;
  // A new reference to the RSA public key, or null (logged) when there is none or it is not RSA.
  EvpPkeyPtr publicKey() const;

  // Writes the certificate as PEM; true when written.
  bool writePem(const std::string& path) const;

 private:
  InstanceTracker tracker_{"tarvo::Certificate"};
  std::string id_;
  std::string commonName_;
  int type_;
  std::vector<std::uint8_t> der_;
  X509Ptr x509_;
  EvpPkeyPtr privateKey_;
};

// The first 16 bytes of a fingerprint.
TruncatedFingerprint truncateFingerprint(const Fingerprint& fingerprint);

// OpenSSL's text form of the certificate.
std::ostream& operator<<(std::ostream& out, const Certificate& certificate);

}  // namespace tarvo
