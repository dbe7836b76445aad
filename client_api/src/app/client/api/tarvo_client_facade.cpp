/*
 * Carries the client facade from start-up to shutdown and serves the session look-ups, status
 * mapping and profile calls in between. One plain mutex in the impl object guards the started
 * flag, data directory, settings and session container. startup() fills these in and sets the flag
 * last; shutdown() undoes the container and the flag, after which a new start-up may follow. A
 * session call turns the caller's handle into a container key, fetches a shared pointer under the
 * mutex and can then work without the lock. Profile calls hand over to ProfileOperations, with a
 * mapping function that turns internal codes into API statuses.
 */
#include "app/client/api/tarvo_client_facade.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "app/client/api/facade_holder.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade_impl.h"
#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/profile_operations.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "crypto/certificatefilecache.h"
#include "util/tarvo_application.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

using facade::argumentText;
using facade::HandleText;
using facade::toContainerHandle;

TarvoClientFacadeImpl::~TarvoClientFacadeImpl() { TLOG(trace) << "Client facade dtor"; }

// Constructor and destructor are defined here, where TarvoClientFacadeImpl is complete. The header
// only forward-declares it, and unique_ptr cannot delete an incomplete type.
TarvoClientFacade::TarvoClientFacade() : impl_(std::make_unique<TarvoClientFacadeImpl>()) {}

TarvoClientFacade::~TarvoClientFacade() = default;

// The mutex is held throughout, so of two threads starting at once the second waits and then finds
// the library initialized. A failure returns with the flag still false, so the caller may try
// again.
int TarvoClientFacade::startup(const char* homeDir) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (impl_->initialized) {
    TLOG(warn) << "Tarvo client api was already initialized, doing nothing.";
    return TARVO_OK;
  }
  CommonEnvironment* environment = CommonEnvironment::instance();
  // Set ahead of the directory look-up on the next line. A null homeDir leaves the environment as
  // it is.
  if (homeDir != nullptr) environment->setHomeDirOverride(homeDir);
  if (!environment->getUserDataDir(impl_->userDataDir, Configuration::dataDirName())) {
    TLOG(error) << "Could not get the user data dir.";
    return TARVO_FAILED;
  }
  // With the default settings this gives "tarvo-api-log". The name is read once here, so
  // setApplicationName after start-up has no effect on it until another start-up.
  const std::string logName = impl_->settings.applicationName + "-log";
  if (!TarvoApplication::instance()->initialize(logName, impl_->settings.configBackup,
                                                impl_->settings.configFileName)) {
    TLOG(error) << "Reading of the configuration failed.";
    return TARVO_ERROR_READING_CONFIG;
  }
  WebUiHooks::initBrowsingHistory();
  // Kept local until its threads run. If init fails, the container is shut down and dropped, and
  // sessionContainer never points to a half-started one.
  auto container = std::make_shared<SessionContainer>();
  if (!container->init(impl_->settings.sessionCleanupThreads)) {
    TLOG(error) << "Could not start the session clean-up threads.";
    container->shutdown();
    return TARVO_FAILED;
  }
  impl_->sessionContainer = std::move(container);
  TLOG(trace) << "API init complete";
  // Set only after the container is stored. Other operations test this flag alone and then
  // dereference sessionContainer without a null check, so the two must change together under the
  // mutex.
  impl_->initialized = true;
  return TARVO_OK;
}

// Needs no earlier start-up and can be repeated: the container is tested for null and the flag is
// simply cleared. Settings and userDataDir survive. The clean-up threads are joined with the mutex
// held, so code on them must not call a facade operation that locks it, or both sides wait
// forever.
void TarvoClientFacade::shutdown() {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  // Also forgets the callback log output, so that a registerLogCallback after a restart does not
  // release a pointer left from the previous run.
  facade::stopOptionServices(*impl_);
  if (impl_->sessionContainer) {
    impl_->sessionContainer->shutdown();
    impl_->sessionContainer.reset();
  }
  impl_->initialized = false;
}

bool TarvoClientFacade::isInitialized() {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->initialized;
}

// Before start-up `session` is left untouched; afterwards it is always assigned, so an old value
// cannot pass for a match. The shared pointer keeps the session object alive after the lock is
// released, even if another thread closes the handle.
int TarvoClientFacade::getSession(TarvoSessionHandle handle,
                                  std::shared_ptr<SessionInterface>& session) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  std::uint32_t key = 0;
  // A handle outside 32 bits, such as -1 or 4294967296, never reaches the container and gives an
  // empty pointer, rather than being cut down to a key that might belong to another session.
  session = toContainerHandle(handle, key) ? impl_->sessionContainer->getSession(key) : nullptr;
  return TARVO_OK;
}

// Takes no lock itself, because getSession does and the mutex is not recursive. For the same
// reason it must not be called with the mutex held.
int TarvoClientFacade::checkSession(TarvoSessionHandle handle,
                                    std::shared_ptr<SessionInterface>& session) {
  const int status = getSession(handle, session);
  if (status != TARVO_OK) return status;
  return session ? TARVO_OK : TARVO_INVALID_SESSION;
}

// An unknown handle gives TARVO_OK with an empty pointer here, unlike checkSession, so the caller
// has to test the pointer.
int TarvoClientFacade::getSessionForStream(TarvoSessionHandle handle,
                                           std::shared_ptr<SessionInterface>& session) {
  return getSession(handle, session);
}

TarvoClientFacade::Settings TarvoClientFacade::settings() {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->settings;
}

// Replaces every field. Start from a copy returned by settings(); an option set between the two
// calls is overwritten.
void TarvoClientFacade::setSettings(const Settings& settings) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->settings = settings;
}

std::shared_ptr<SessionContainer> TarvoClientFacade::sessionContainer() {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->sessionContainer;
}

std::string TarvoClientFacade::userDataDir() {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->userDataDir;
}

int TarvoClientFacade::closeSession(TarvoSessionHandle session) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  std::uint32_t handle = 0;
  // Looks the session up directly, since checkSession would lock the mutex a second time. Look-up
  // and removal share one lock, so of two threads closing the same handle only one can get past
  // this test before the removal.
  if (!toContainerHandle(session, handle) || !impl_->sessionContainer->getSession(handle)) {
    return TARVO_INVALID_SESSION;
  }
  TLOG(info) << "Closing session, handle=" << HandleText{handle};
  impl_->sessionContainer->removeSession(handle);
  TLOG(trace) << "Closed session, handle=" << HandleText{handle};
  return TARVO_OK;
}

// Static and lock-free, so ProfileOperations can call it through the pointer from createProfile
// while the facade mutex is held.
int TarvoClientFacade::mapStatusToApiCode(int code) {
  switch (code) {
    case OK:
      TLOG(error) << "Received OPERATION_OK, We only map error codes";
      return TARVO_FAILED;
    case CERT_ID_NOT_FOUND:
    case CERT_FILE_NOT_FOUND:
    case CERT_FILE_INVALID:
    case CERT_KEY_FILE_MISSING:
    case CERT_CREATION_ERROR:
      return TARVO_OPEN_CERT_OR_PK_FAILED;
    case CERT_INVALID_PSW:
      return TARVO_UNLOCK_PK_FAILED;
    case CERT_SIGNING_ERROR:
      return TARVO_CERT_SIGNING_ERROR;
    case CERT_SAVING_ERROR:
      return TARVO_CERT_SAVING_FAILURE;
    case PORTAL_LOGIN_FAILURE:
      return TARVO_PORTAL_LOGIN_FAILURE;
    case INVALID_EMAIL_ADDRESS:
      return TARVO_INVALID_ADDRESS;
    case EMAIL_ADDRESS_IN_USE:
      return TARVO_ADDRESS_IN_USE;
    default:
      // Many codes collapse into one status here; this log line is where the original number is
      // kept.
      TLOG(info) << "Event " << code << " mapped to generic TARVO_FAILED (18)";
      return TARVO_FAILED;
  }
}

int TarvoClientFacade::mapCertificateCacheResult(int result) {
  switch (result) {
    case CertificateFileCache::kDone:
      return TARVO_OK;
    case CertificateFileCache::kExists:
    case 7:
    case CertificateFileCache::kKeyNotRemoved:
    case CertificateFileCache::kRenameFailed:
    case CertificateFileCache::kTempKeyNotDeleted:
      return TARVO_CERT_SAVING_FAILURE;
    case CertificateFileCache::kInvalidId:
    case CertificateFileCache::kUnknownId:
    case 5:
    case 6:
    case CertificateFileCache::kNoKeys:
    case CertificateFileCache::kEmptyPassword:
    case CertificateFileCache::kEmptyCommonName:
      return TARVO_OPEN_CERT_OR_PK_FAILED;
    default:  // kFailed, and anything the cache does not return
      return TARVO_FAILED;
  }
}

void TarvoClientFacade::toCStringArray(const std::vector<std::string>& texts, char*** list,
                                       int* count) {
  const std::size_t n = texts.size();
  // Keeps the count within int and leaves room for the closing NULL entry.
  if (n >= static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  // Two texts take three pointers, the last NULL, with a count of 2. An empty list still allocates
  // a block, holding just the NULL, which the caller must free too.
  auto** block = static_cast<char**>(std::malloc((n + 1) * sizeof(char*)));
  if (block == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < n; ++i) {
    block[i] = ::strdup(texts[i].c_str());
    if (block[i] == nullptr) {
      // Entries from i onwards are not valid pointers yet, so only those before i are freed.
      // Failing at i = 2 frees entries 0 and 1, then the block.
      for (std::size_t j = 0; j < i; ++j) std::free(block[j]);
      std::free(block);
      throw std::bad_alloc();
    }
  }
  block[n] = nullptr;
  *list = block;
  *count = static_cast<int>(n);
}

// Profiles. Creating and listing hold the facade mutex for the whole operation (the portal
// exchange and the key generation included); the fingerprint holds it only to copy the data
// directory and makes no start-up check.
int TarvoClientFacade::createProfile(const char* email, const char* password) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  return ProfileOperations::createProfile(argumentText(email), argumentText(password),
                                          &TarvoClientFacade::mapStatusToApiCode);
}

int TarvoClientFacade::createSelfSignedProfile(const char* commonName, const char* password) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  return ProfileOperations::createSelfSignedProfile(impl_->userDataDir, argumentText(commonName),
                                                    argumentText(password),
                                                    &TarvoClientFacade::mapCertificateCacheResult);
}

int TarvoClientFacade::getCertificates(char*** list, int* count) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  // If this throws, the guard still releases the mutex.
  toCStringArray(ProfileOperations::getCertificates(), list, count);
  return TARVO_OK;
}

int TarvoClientFacade::getFingerprint(const char* profileId, unsigned char* fingerprint) {
  std::string dir;
  {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    // Before start-up there is no data directory to read (nor one to make).
    if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
    // A copy, because a later start-up may rewrite userDataDir while the fingerprint is being read
    // without the lock.
    dir = impl_->userDataDir;
  }
  return ProfileOperations::getFingerprint(dir, argumentText(profileId), fingerprint);
}

int TarvoClientFacade::unavailable(bool testsStartup) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  return testsStartup && !impl_->initialized ? TARVO_API_NOT_INITIALIZED : TARVO_FAILED;
}

// Progress events are not offered.
int TarvoClientFacade::registerForProgressEvent(const void*, TarvoUserData) {
  return TARVO_FAILED;  // not supported: no lock, no effect
}

std::shared_ptr<TarvoClientFacade> clientFacade(bool reset) {
  // Allocated once, with thread-safe initialization, and never deleted, so no static destructor
  // takes the holder away at program exit while other threads may still be calling.
  static auto* holder = new FacadeHolder<TarvoClientFacade>;
  return holder->get(reset);
}

}  // namespace tarvo
