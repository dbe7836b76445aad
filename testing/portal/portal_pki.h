// Certificates of the fake portal, made at run time: a CA, the portal's TLS certificates (for
// 127.0.0.1, for another name, or under a CA nobody trusts) and the signing of certificate
// requests. EC P-256 keys, so making them is quick under the sanitizers.
#pragma once

#include <string>

#include "crypto/openssl_ptr.h"

namespace tarvo::testing {

class PortalPki {
 public:
  PortalPki();

  // The CA that signs the portal's TLS certificate and the users' certificates (PEM).
  const std::string& caPem() const { return caPem_; }
  // The TLS certificate and key of a server: for the IP address 127.0.0.1 under the CA, for the
  // DNS name "other.portal.test" only under the CA, or for 127.0.0.1 under a CA of its own.
  enum class ServerCertificate { Trusted, OtherName, Untrusted };
  void serverCertificate(ServerCertificate kind, std::string& certPem, std::string& keyPem) const;

  struct SignOptions {
    std::string email;      // replaces the request's subject with this e-mail address
    bool otherKey = false;  // certifies a key of its own instead of the request's
  };
  // The request (PEM) signed by the CA as a user certificate (PEM), its subject copied from the
  // request; "" when the request does not parse or its signature does not verify.
  std::string sign(const std::string& requestPem, const SignOptions& options) const;

 private:
  EvpPkeyPtr caKey_;
  X509Ptr ca_;
  std::string caPem_;
};

}  // namespace tarvo::testing
