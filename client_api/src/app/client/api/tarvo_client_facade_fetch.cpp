// The client facade's URL fetches and session queries: connection type, fetches through the
// request handlers, local devices, protocol prefixes, session token, built-in resources.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_facade_impl.h"
#include "app/client/impl/request_handler/api_request_handler.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "util/discovery/local_discovery.h"
#include "util/log_masking.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// The folder below a data or resource directory that holds one entry per skin.
constexpr const char* kSkinsFolder = "skins";

double secondsSince(std::chrono::steady_clock::time_point begin) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  return took.count() / 1000.0;
}

}  // namespace

int TarvoClientFacade::apiConnectionType(DeviceConnectionKind kind) {
  switch (kind) {
    case DeviceConnectionKind::P2P:
      return 1;
    case DeviceConnectionKind::LocalLegacy:
    case DeviceConnectionKind::LocalConnection:
      return 0;
    case DeviceConnectionKind::TCP:
    case DeviceConnectionKind::HTTP:
      return 2;
    default:  // Framing, Unknown and anything else
      return 3;
  }
}

// Only looks in the session's cache: it never connects.
int TarvoClientFacade::connectionType(TarvoSessionHandle handle, const char* deviceHost,
                                      int* type) {
  std::shared_ptr<SessionInterface> session;
  const int status = checkSession(handle, session);
  if (status != TARVO_OK) return status;
  const std::shared_ptr<UTarvoConnectionManager> cache = session->getUTarvoConnectionManager();
  const std::shared_ptr<UTarvoConnectionWrapperInterface> wrapper =
      cache ? cache->getConnection(deviceHost != nullptr ? deviceHost : "") : nullptr;
  if (!wrapper) return TARVO_FAILED;
  *type = apiConnectionType(wrapper->getConnectionType());
  return TARVO_OK;
}

// The facade mutex is held only for the look-up, so fetches of any number of threads run at
// once.
int TarvoClientFacade::fetchUrl(TarvoSessionHandle handle, const char* url, char** result,
                                int* resultLength, char** mimeType) {
  std::shared_ptr<SessionInterface> session;
  const int status = checkSession(handle, session);
  if (status != TARVO_OK) return status;
  return fetchUrlWithSession(session, url, result, resultLength, mimeType);
}

int TarvoClientFacade::fetchUrlWithSession(const std::shared_ptr<SessionInterface>& session,
                                           const char* url, char** result, int* resultLength,
                                           char** mimeType) {
  const std::string text = url != nullptr ? url : "";
  const std::string logged = maskSecrets(text);  // a URL may carry a password or session key
  TLOG(trace) << "fetchUrl begin " << logged;
  if (!session) return TARVO_FAILED;
  const auto begin = std::chrono::steady_clock::now();
  ApiPostDataReceiver get;
  // The factory override and the request extra stay empty: the session's factory connects.
  ApiRequestHandler handler(session, &get, text.c_str(), result, resultLength, mimeType,
                            AbstractRequestHandler::ConnectionSource{});
  if (!handler.handleRequest()) {
    TLOG(info) << "fetchUrl(" << logged << ") ended (with failure) in " << secondsSince(begin)
               << " seconds";
    return TARVO_FAILED;
  }
  TLOG(info) << "fetchUrl(" << logged << ") ended (with success) in " << secondsSince(begin)
             << " seconds, result length is " << *resultLength;
  return TARVO_OK;
}

int TarvoClientFacade::fetchUrlForAsync(const FetchUrlArguments& arguments) {
  return fetchUrlWithSession(arguments.session, arguments.url, arguments.result,
                             arguments.resultLength, arguments.mimeType);
}

// Holds the facade mutex for the whole discovery, as the listings do.
int TarvoClientFacade::getLocalDevices(char*** list, int* count) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  LocalDeviceMap devices;
  discoverLocalDevices(devices);  // finding none is not a failure
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& entry : devices) ids.push_back(entry.first);  // ascending byte order
  toCStringArray(ids, list, count);
  return TARVO_OK;
}

void TarvoClientFacade::listSkinDirectory(const std::string& directory,
                                          std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(directory) / kSkinsFolder;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) {
    TLOG(warn) << "directory iterator throwed an exception when trying to iterate throug "
               << folder.string() << ": " << error.message();
  }
}

// The user's skins first, then those of the static resource directory; duplicates kept.
int TarvoClientFacade::getProtocolPrefixes(char*** list, int* count) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  CommonEnvironment* environment = CommonEnvironment::instance();
  std::vector<std::string> names;
  std::string directory;
  if (environment->getUserDataDir(directory, Configuration::dataDirName())) {
    listSkinDirectory(directory, names);
  }
  if (environment->findStaticResourceDir(directory, kSkinsFolder)) {
    listSkinDirectory(directory, names);
  }
  toCStringArray(names, list, count);
  return TARVO_OK;
}

int TarvoClientFacade::getSessionToken(TarvoSessionHandle handle, char* buffer, int bufferSize,
                                       int* tokenLength) {
  std::shared_ptr<SessionInterface> session;
  const int status = checkSession(handle, session);
  if (status != TARVO_OK) return status;
  const std::string token = session->getSessionToken();
  if (bufferSize < 0 || static_cast<std::size_t>(bufferSize) < token.size()) return TARVO_FAILED;
  *tokenLength = static_cast<int>(token.size());
  if (!token.empty()) std::memcpy(buffer, token.data(), token.size());  // no terminator
  return TARVO_OK;
}

int TarvoClientFacade::installDefaultStaticResources(const char* targetDir) {
  const std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->initialized) return TARVO_API_NOT_INITIALIZED;
  const bool ok = targetDir != nullptr ? StaticResources::installDefault(targetDir)
                                       : StaticResources::installDefaultToUserDataDir();
  return ok ? TARVO_OK : TARVO_FAILED;
}

}  // namespace tarvo
