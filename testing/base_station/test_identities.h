// Certificates for a base-station handshake outside the unit tests (benchmarks): a root made at
// run time, the base station's and the client's certificates under it, and a root store that
// trusts it. Nothing is read from or written to disk.
#pragma once

#include <memory>
#include <string>

namespace tarvo {
class Certificate;
class CertificateRootStore;
}  // namespace tarvo

namespace tarvo::testing {

struct TestIdentities {
  TestIdentities();
  ~TestIdentities();

  std::shared_ptr<Certificate> root;
  std::shared_ptr<Certificate> baseStation;  // "bs@tarvo.test", with its key
  std::shared_ptr<Certificate> client;       // "client@tarvo.test", with its key
  std::unique_ptr<CertificateRootStore> roots;

  // A new certificate with its own key for `commonName` (and `email` when not empty): signed by
  // `root` when `trusted`, else by a root of its own that no store trusts.
  std::shared_ptr<Certificate> issue(const std::string& commonName, bool trusted,
                                     const std::string& email = std::string()) const;

 private:
  std::shared_ptr<Certificate> rootWithKey_;
};

}  // namespace tarvo::testing
