// The trusted root certificates of one application and the chain check against them.
//
// Thread-safe: one mutex serialises adding and verifying (a verification holds it throughout).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/instance_tracker.h"

namespace tarvo {

class Certificate;

class CertificateRootStore {
 public:
  CertificateRootStore() = default;
  CertificateRootStore(const CertificateRootStore&) = delete;
  CertificateRootStore& operator=(const CertificateRootStore&) = delete;

  // Appends a root (a root added twice is kept twice). Always true.
  bool addRoot(const std::shared_ptr<Certificate>& root);

  // True when the certificate's chain leads to one of the roots, every issuer above it being
  // a root, with every signature and validity period correct now. Logs the reason otherwise.
  bool verify(const std::shared_ptr<Certificate>& certificate);

  std::size_t size() const;

 private:
  std::vector<std::shared_ptr<Certificate>> roots_;
  mutable std::mutex mutex_;
  InstanceTracker tracker_{"tarvo::CertificateRootStore"};
};

}  // namespace tarvo
