// The client facade's option, account, logging, probe and profile-removal operations, the
// session values of a logged-in client peer (base-station authentication, LAN keys) and the
// posting of data to a URL of a session.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/client/api/api_lock.h"
#include "app/client/api/basestation_auth_json.h"
#include "app/client/api/dns_heater.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_facade_impl.h"
#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/request_handler/api_request_handler.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/clientpeer/clientpeer.h"
#include "app/common/connection/reachability_probe.h"
#include "app/common/connection/session_interface.h"
#include "base/configitem.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/logoutput.h"
#include "crypto/certificatefilecache.h"
#include "crypto/certificatestore.h"
#include "util/log_masking.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

using facade::argumentText;
using facade::toContainerHandle;

namespace {

// Seconds since `start` on the monotonic clock (milliseconds / 1000).
double secondsSince(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1000;
}

// The program's log callback as a log output: each line (time text and message) with its
// length. Runs on "LogThread" (on the logging thread in unbuffered mode).
class ProgramLogOutput : public LogOutput {
 public:
  ProgramLogOutput(std::string name, TarvoLogCallback callback)
      : LogOutput(std::move(name)), callback_(callback) {}
  void output(LogLevel, const LogTime&, const std::string& timeText,
              const std::string& message) override {
    if (callback_ == nullptr) return;
    const std::string line = timeText + message;
    const std::size_t length =
        std::min(line.size(), static_cast<std::size_t>(std::numeric_limits<int>::max()));
    const ApiCallbackScope inCallback;
    callback_(line.c_str(), static_cast<int>(length));
  }

 private:
  TarvoLogCallback callback_;
};

// "yes", "true" or "1", exactly.
bool optionFlag(const std::string& value) {
  return value == "yes" || value == "true" || value == "1";
}

// A decimal 32-bit signed number: an optional sign and digits, nothing else.
bool optionNumber(const std::string& value, int& number) {
  const std::size_t digits = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (value.size() == digits) return false;
  if (value.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  return parseConfigInt(value, number);
}

// The session of a handle, under the facade mutex.
std::shared_ptr<SessionInterface> sessionOf(TarvoClientFacadeImpl& impl,
                                            TarvoSessionHandle handle) {
  std::uint32_t key = 0;
  if (!impl.sessionContainer || !toContainerHandle(handle, key)) return nullptr;
  return impl.sessionContainer->getSession(key);
}

}  // namespace

namespace facade {

void stopOptionServices(TarvoClientFacadeImpl& impl) {
  if (impl.dnsHeater) impl.dnsHeater->stop();
  // The log core keeps the callback output until logging is released.
  impl.callbackLogOutput = nullptr;
}

}  // namespace facade

int TarvoClientFacade::setOption(const char* nameText, const char* valueText) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  const std::string name = argumentText(nameText);
  const std::string value = argumentText(valueText);
  Settings& settings = impl_->settings;
  // The first six are read by start-up and work before it.
  if (name == "language") {
    CommonEnvironment::instance()->setSystemLanguage(value);
    return TARVO_OK;
  }
  if (name == "backupConfig" || name == "cleanupConfig") {
    settings.configBackup = optionFlag(value);
    return TARVO_OK;
  }
  if (name == "configFileName") {
    settings.configFileName = value;
    return TARVO_OK;
  }
  if (name == "clientWebServicePort" || name == "sessionCleanupThreads") {
    int number = 0;
    if (!optionNumber(value, number)) {
      TLOG(error) << "Bad value '" << value << "' for " << name
                  << ": bad lexical cast: source type value could not be interpreted as target";
      return TARVO_ILLEGAL_PARAMETER;
    }
    (name == "clientWebServicePort" ? settings.clientWebServicePort
                                    : settings.sessionCleanupThreads) = number;
    return TARVO_OK;
  }
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  if (name == "urlPortalHostName") {
    Configuration::setUrlPortalHostName(value);
    return TARVO_OK;
  }
  if (name == "urlPortalDomain") {
    Configuration::setUrlPortalDomain(value);
    return TARVO_OK;
  }
  if (name == "dnsHints") {
    // The heater replaced is not stopped: its own chain holds it until its list is done.
    auto heater = std::make_shared<DnsHeater>(value);
    impl_->dnsHeater = heater;
    heater->start();
    return TARVO_OK;
  }
  TLOG(error) << "Illegal option name: " << name << " (value " << value << " ignored)";
  return TARVO_ILLEGAL_PARAMETER;
}

int TarvoClientFacade::setApplicationName(const char* name) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (name == nullptr || *name == '\0') return TARVO_ILLEGAL_PARAMETER;
  impl_->settings.applicationName = name;
  return TARVO_OK;
}

int TarvoClientFacade::setStaticResourceDir(const char* directory) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  CommonEnvironment::instance()->setStaticResourceDirOverride(argumentText(directory));
  return TARVO_OK;
}

int TarvoClientFacade::registerLogCallback(TarvoLogCallback callback) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  auto output = std::make_unique<ProgramLogOutput>("tarvo-api-callback-log", callback);
  if (impl_->callbackLogOutput != nullptr) {
    logReleaseAdapter(impl_->callbackLogOutput, __FILE__, __LINE__);  // destroyed here
    impl_->callbackLogOutput = nullptr;
  }
  impl_->callbackLogOutput = logAdoptAdapter(std::move(output), true, __FILE__, __LINE__);
  return TARVO_OK;
}

int TarvoClientFacade::probeNetwork(int timeLimitSeconds, const char* host) {
  // Held for the whole wait: other facade operations wait meanwhile.
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const std::string target = host != nullptr ? std::string(host) : Configuration::urlPortalHost();
  const std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(target);
  probe->start();
  const long limitMs = static_cast<long>(std::max(timeLimitSeconds, 0)) * 1000;
  return probe->wait(limitMs) ? TARVO_OK : TARVO_NO_NETWORK;
}

int TarvoClientFacade::removeProfile(const char* profileId) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  // Before start-up there is no data directory to work in (nor one to make).
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const auto start = std::chrono::steady_clock::now();
  CertificateStore store(impl_->userDataDir);
  const int result =
      CertificateFileCache::createUserCache(store, true)->remove(argumentText(profileId));
  if (result != CertificateFileCache::kDone) return mapCertificateCacheResult(result);
  TLOG(trace) << "Cert removed successfully in " << secondsSince(start) << " seconds";
  return TARVO_OK;
}

int TarvoClientFacade::resetAccountPassword(const char* emailText) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const std::string email = argumentText(emailText);
  PortalFacade portal(Configuration::urlPortalHost());
  if (!portal.portalRequestPasswordReset(email)) {
    TLOG(error) << "Could not request account reset, check earlier log for details";
    return mapStatusToApiCode(INTERNAL_ERROR);
  }
  // The portal call removed the profile already (its key is sealed with the old password);
  // this finds nothing left unless that removal failed.
  CertificateStore store(impl_->userDataDir);
  if (CertificateFileCache::createUserCache(store, true)->remove(email) !=
      CertificateFileCache::kDone) {
    TLOG(trace) << "Certificate removal failed for user " << email
                << ", no biggie - user probably forgot password without an installed "
                   "certificate on this client";
  }
  return TARVO_OK;
}

int TarvoClientFacade::signup(const char* email, const char* password) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const auto start = std::chrono::steady_clock::now();
  PortalFacade portal(Configuration::urlPortalHost());
  int code = 0;
  std::string errorText;
  if (portal.portalSignup(argumentText(email), argumentText(password), code, errorText)) {
    TLOG(trace) << "Account creation succeeded in " << secondsSince(start) << " seconds";
    return TARVO_OK;
  }
  TLOG(error) << "Could not create account: status " << code << " - " << errorText;
  return mapStatusToApiCode(code);
}

int TarvoClientFacade::setBasestationAuthJson(TarvoSessionHandle handle, const char* json) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const std::shared_ptr<SessionInterface> session = sessionOf(*impl_, handle);
  if (!session) return TARVO_INVALID_SESSION;
  ClientPeer::AuthValues values;
  if (json != nullptr && !parseBasestationAuthJson(json, values)) {
    TLOG(error) << "Base station authentication values are not a JSON object of plain values";
    return TARVO_FAILED;
  }
  const std::shared_ptr<ClientPeer> peer = session->getClientPeer();
  if (!peer) return TARVO_FAILED;  // not logged in
  peer->setBasestationAuth(std::move(values));
  return TARVO_OK;
}

int TarvoClientFacade::setLocalConnectionPsk(TarvoSessionHandle handle, const char* deviceHost,
                                             const unsigned char* keyId, const unsigned char* key) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const std::shared_ptr<SessionInterface> session = sessionOf(*impl_, handle);
  if (!session) return TARVO_INVALID_SESSION;
  // False without a client peer (or without key id or key).
  return session->setSharedKey(argumentText(deviceHost), keyId, key) ? TARVO_OK : TARVO_FAILED;
}

// The facade mutex is held only for the look-up: posts of any number of threads run at once.
int TarvoClientFacade::submitPostData(TarvoSessionHandle handle, const char* url, const char* data,
                                      int length, const char* mimeType, char** result,
                                      int* resultLength, char** resultMimeType) {
  std::shared_ptr<SessionInterface> session;
  const int status = checkSession(handle, session);
  if (status != TARVO_OK) return status;
  return runPostRequest(session, url, data, length, mimeType, result, resultLength, resultMimeType);
}

int TarvoClientFacade::submitPostData(const PostDataArguments& a) {
  return runPostRequest(a.session, a.url, a.data, a.length, a.mimeType, a.result, a.resultLength,
                        a.resultMimeType);
}

int TarvoClientFacade::runPostRequest(const std::shared_ptr<SessionInterface>& session,
                                      const char* url, const char* data, int length,
                                      const char* mimeType, char** result, int* resultLength,
                                      char** resultMimeType) {
  const std::string text = argumentText(url);
  const std::string logged = maskSecrets(text);
  TLOG(trace) << "submitPostData begin " << logged;
  if (!session) return TARVO_FAILED;
  if (length < 0) {
    TLOG(error) << "Negative post data length " << length << " for " << logged;
    return TARVO_FAILED;
  }
  ApiPostDataReceiver post(data, static_cast<std::size_t>(length), argumentText(mimeType));
  // The factory override and the request extra stay empty: the session's factory connects.
  ApiRequestHandler handler(session, &post, text.c_str(), result, resultLength, resultMimeType,
                            AbstractRequestHandler::ConnectionSource{});
  const bool handled = handler.handleRequest();
  TLOG(trace) << "submitPostData end " << logged;
  return handled ? TARVO_OK : TARVO_FAILED;
}

}  // namespace tarvo
