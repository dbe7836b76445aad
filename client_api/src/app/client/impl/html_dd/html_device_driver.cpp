/*
 * Turns an installed bundle into query models that can be looked up by URL path, plus an optional
 * manifest. The constructor only fixes the data folder; load must succeed before a lookup can find
 * anything. The descriptor supplies the file locations, and this code reads and parses them.
 */
#include "app/client/impl/html_dd/html_device_driver.h"

#include <sys/stat.h>

#include "app/client/impl/utarvo/formatted_error_handler.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/url_parts.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// Whether a '/' follows the URL's host (the splitter reports "/" for "tarvo://dev" too, which
// has no path at all).
bool hasPath(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", hostStart);
  return end != std::string::npos && url[end] == '/';
}

}  // namespace

HtmlDeviceDriver::HtmlDeviceDriver(std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor)
    : manifest(std::make_shared<UTarvoManifest>()), descriptor(std::move(descriptor)) {
  if (!CommonEnvironment::instance()->getUserDataDir(dataDir, Configuration::dataDirName())) {
    dataDir.clear();
  }
}

bool HtmlDeviceDriver::load(int& status, std::string& errorText) {
  std::string documentPath;
  std::string document;
  if (!descriptor->getQueryDocumentPath(dataDir, documentPath) ||
      !readFileToString(documentPath, document)) {
    TLOG(error) << "Could not read XML model file: " << documentPath;
    return false;
  }
  FormattedErrorHandler handler;
  // Starts from the caller's value and is copied back even when parsing fails, so the parser's
  // code reaches the caller.
  std::int32_t parseStatus = status;
  std::shared_ptr<const QueryModelMap> models =
      QueryModelFactory(document, &handler).load(parseStatus);
  status = parseStatus;
  for (const std::string& message : handler.messages) TLOG(error) << message;
  if (!models) return false;
  queryModels = std::move(models);

  std::string manifestPath;
  if (!descriptor->getManifestPath(dataDir, manifestPath, status)) return false;
  manifest = std::make_shared<UTarvoManifest>();
  struct stat info;
  // A missing manifest is no error: the empty one made above stays. One that exists must be read
  // successfully.
  if (::stat(manifestPath.c_str(), &info) == 0) {
    return manifest->read(manifestPath, status, errorText);
  }
  return true;
}

std::shared_ptr<const QueryModel> HtmlDeviceDriver::getQueryModel(const std::string& url,
                                                                  int& status) const {
  std::string path;
  if (!urlGetPath(url, path, false) || path.empty() || !hasPath(url)) {
    status = INVALID_URL;
    return nullptr;
  }
  // Models are keyed without the leading slash: "/a/b" is looked up as "a/b". An unknown path
  // gives null with `status` unchanged.
  if (path[0] == '/') path.erase(0, 1);
  if (!queryModels) return nullptr;
  const auto it = queryModels->find(path);
  return it == queryModels->end() ? nullptr : it->second;
}

std::string HtmlDeviceDriver::getStaticDir() const {
  std::string dir;
  if (!descriptor->getStaticDir(dataDir, dir)) return std::string();
  return dir;
}

}  // namespace tarvo
