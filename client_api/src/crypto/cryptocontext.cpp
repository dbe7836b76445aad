#include "crypto/cryptocontext.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "base/log.h"

TARVO_LOG_MODULE(CRYPTO)

namespace tarvo {

namespace {
std::atomic<bool> g_ready{false};
}  // namespace

OpenSslGlobalInit::OpenSslGlobalInit() {
  TLOG(info) << "Calling OpenSSL_add_all_algorithms()";
  // All ciphers and digests and the error texts. The configuration file is neither loaded nor
  // refused here: OPENSSL_INIT_NO_LOAD_CONFIG would stop the TLS library from loading it later.
  const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                      nullptr) == 1;
  if (!ok) TLOG(error) << "OpenSSL initialisation failed";
  g_ready.store(ok, std::memory_order_release);
}

OpenSslGlobalInit::~OpenSslGlobalInit() {
  g_ready.store(false, std::memory_order_release);
  // Frees this thread's error queue; OpenSSL releases its global state itself at process exit,
  // after every static object that may still use it.
  OPENSSL_thread_stop();
}

bool OpenSslGlobalInit::ready() { return g_ready.load(std::memory_order_acquire); }

namespace {
// Constructed during static initialisation, before any export can be called.
OpenSslGlobalInit g_openSslGlobalInit;
}  // namespace

}  // namespace tarvo
