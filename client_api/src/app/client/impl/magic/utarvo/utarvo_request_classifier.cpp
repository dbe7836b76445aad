/*
 * Sorts a device URL into a request kind by a fixed sequence of tests, in which the first match
 * wins. The driver's queries are consulted before its folder, so a query takes precedence over a
 * file of the same name, and the disk is touched only for a path that passed the safety check.
 */
#include "app/client/impl/magic/utarvo/utarvo_request_classifier.h"

#include <sys/stat.h>

#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// True for whatever stat can reach, directories included.
bool entryExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

RequestKind classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                     PostDataReceiverInterface* postData) {
  if (postData != nullptr && postData->isPostRequest()) return RequestKind::DEVICE_REQUEST;
  const std::shared_ptr<HtmlDDManager> manager = session ? session->getHtmlDDManager() : nullptr;
  int status = 0;
  std::string errorText;
  const std::shared_ptr<HtmlDeviceDriver> driver =
      manager ? manager->getDriver(url, status, errorText) : nullptr;
  // Without a driver the URL still counts as a device request: DeviceRequestTask repeats the
  // lookup and keeps the error code and text, which are dropped here.
  if (!driver) return RequestKind::DEVICE_REQUEST;
  const bool isQuery = driver->getQueryModel(url, status) != nullptr;
  std::string path;
  std::string query;
  if (!splitUrl(url, nullptr, nullptr, nullptr, &path, &query) || path.empty() || path == "/") {
    return RequestKind::SHOW_QUERY_LIST;
  }
  // Tested before isQuery, as the form's URL names a query too and would otherwise run it. The
  // match is exact: "_show_form&a=1" on a query's path is a device request.
  if (query == "_show_form") return RequestKind::SHOW_FORM;
  if (isQuery) return RequestKind::DEVICE_REQUEST;
  // Nothing outside the driver's folder is looked at.
  const std::string folder = driver->getStaticDir();
  if (folder.empty() || !isSafeDevicePath(url)) return RequestKind::UNKNOWN_REQUEST;
  // The template is tried first. With folder "/d" and path "/info", "/d/info.tpt" gives
  // SHOW_TEMPLATE even if "/d/info" exists as well.
  if (entryExists(folder + path + ".tpt")) return RequestKind::SHOW_TEMPLATE;
  if (entryExists(folder + path)) return RequestKind::SHOW_STATIC_DATA;
  return RequestKind::UNKNOWN_REQUEST;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, RequestKind kind) {
  return out << static_cast<int>(kind);
}

bool isSafeDevicePath(const std::string& url) {
  std::string path;
  if (!urlGetPath(url, path, true)) return true;  // nothing to look up
  return path.empty() || MagicContext::isSafeRelativePath(path);
}

RequestKind classifyRequest(const std::shared_ptr<SessionInterface>& session,
                            const std::string& url, PostDataReceiverInterface* postData) {
  const RequestKind kind = classify(session, url, postData);
  TLOG(trace) << "Classified URL " << maskSecrets(url) << " as kind " << kind;
  return kind;
}

}  // namespace tarvo
