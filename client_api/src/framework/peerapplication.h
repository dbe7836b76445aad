// The base of an application that speaks the peer-to-peer protocol: it checks the peer's own
// certificate and private key before start-up and keeps the certificate that passed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/application.h"

namespace tarvo {

class Certificate;

class PeerApplication : public Application {
 public:
  // `ownerReference` is kept alive for the application's lifetime and not otherwise used.
  PeerApplication(const std::string& name, std::int32_t workerCount,
                  std::shared_ptr<void> ownerReference);
  ~PeerApplication() override;

  // The key pair must pass the self test; a self-signed certificate must verify with its own
  // key, any other must chain to a root of `rootStore` (filled by the owner beforehand). On
  // success the certificate is kept; on failure (error line) the earlier one stays.
  bool checkCertificate(const std::shared_ptr<Certificate>& certificate);
  // The certificate that passed the check; empty until then. Any thread.
  std::shared_ptr<Certificate> certificate() const;

  // Appends " " + name per controller, or " (DNS)" when the text is still empty then.
  void controllersText(std::string& text) const;
  std::vector<std::string>& controllers() { return controllers_; }

 private:
  mutable std::mutex certificateLock_;
  std::shared_ptr<Certificate> certificate_;
  std::shared_ptr<void> ownerReference_;
  std::vector<std::string> controllers_;
};

}  // namespace tarvo
