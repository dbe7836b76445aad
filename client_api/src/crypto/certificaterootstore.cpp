/*
 * Checks a certificate against a list of roots by building a throwaway OpenSSL store from the list
 * and letting X509_verify_cert find the chain. A null root is accepted by addRoot and counted by
 * size, but it is left out when verify fills that store. One mutex guards the list, so a root
 * added while a check is running waits and counts from the next check on.
 */
#include "crypto/certificaterootstore.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "base/log.h"
#include "crypto/certificate.h"
#include "crypto/openssl_ptr.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

bool CertificateRootStore::addRoot(const std::shared_ptr<Certificate>& root) {
  std::lock_guard<std::mutex> guard(mutex_);
  roots_.push_back(root);
  return true;
}

std::size_t CertificateRootStore::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return roots_.size();
}

bool CertificateRootStore::verify(const std::shared_ptr<Certificate>& certificate) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!certificate || certificate->x509() == nullptr) {
    TLOG(error) << "Tried to verify null cert";
    return false;
  }
  // A fresh store and context per call: no verification state outlives it.
  X509StorePtr store(X509_STORE_new());
  // Declared after the store so that it is destroyed first: the context keeps a pointer to the
  // store.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) {
    TLOG(error) << "Can't create certificate store";
    return false;
  }
  for (const std::shared_ptr<Certificate>& root : roots_) {
    // OpenSSL refuses a duplicate; the verification goes on regardless.
    if (root && root->x509() != nullptr) X509_STORE_add_cert(store.get(), root->x509());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate->x509(), nullptr) != 1) {
    ERR_clear_error();
    TLOG(error) << "Can't initialise certificate verification";
    return false;
  }
  if (X509_verify_cert(ctx.get()) == 1) {
    TLOG(info) << "Certificate verified";
    return true;
  }
  // Empties only this thread's error queue; the verification result read below is kept in the
  // context.
  ERR_clear_error();
  char subject[256] = "";
  X509* current = X509_STORE_CTX_get_current_cert(ctx.get());
  if (current != nullptr)
    X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof subject);
  const int error = X509_STORE_CTX_get_error(ctx.get());
  TLOG(error) << subject << " error " << error << " at depth "
              << X509_STORE_CTX_get_error_depth(ctx.get())
              << " lookup: " << X509_verify_cert_error_string(error);
  return false;
}

}  // namespace tarvo
