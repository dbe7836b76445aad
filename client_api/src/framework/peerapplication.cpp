/*
 * Admits a peer's certificate in steps and keeps the last one that passed. checkCertificate tests
 * the key pair, then the self-signature or the chain, and stores the certificate only after both.
 * certificateLock_ guards the stored pointer alone; controllers_ is read and changed without a
 * lock.
 */
#include "framework/peerapplication.h"

#include <utility>

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/cryptocontext.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

PeerApplication::PeerApplication(const std::string& name, std::int32_t workerCount,
                                 std::shared_ptr<void> ownerReference)
    : Application(name, workerCount), ownerReference_(std::move(ownerReference)) {}

PeerApplication::~PeerApplication() {
  controllers_.clear();
  ownerReference_.reset();
  std::lock_guard<std::mutex> guard(certificateLock_);
  certificate_.reset();
}

bool PeerApplication::checkCertificate(const std::shared_ptr<Certificate>& certificate) {
  if (!CryptoContext::selfTest(certificate)) {
    TLOG(error) << name() << ": The certificate has no consistent private key";
    return false;
  }
  if (certificate->isSelfSigned()) {
    if (!certificate->verifySelfSignature()) {
      TLOG(error) << name() << ": The self signed certificate cannot be verified";
      return false;
    }
  } else if (!rootStore().verify(certificate)) {
    TLOG(error) << name() << ": The certificate cannot be verified against the root certificate";
    return false;
  }
  // Locked only now, so readers in certificate() do not wait for the cryptographic checks.
  std::lock_guard<std::mutex> guard(certificateLock_);
  certificate_ = certificate;
  return true;
}

std::shared_ptr<Certificate> PeerApplication::certificate() const {
  std::lock_guard<std::mutex> guard(certificateLock_);
  return certificate_;
}

void PeerApplication::controllersText(std::string& text) const {
  for (const std::string& controller : controllers_) text += " " + controller;
  // Tests the text, not the list: with no controllers, "x" stays "x" and an empty text becomes "
  // (DNS)".
  if (text.empty()) text += " (DNS)";
}

}  // namespace tarvo
