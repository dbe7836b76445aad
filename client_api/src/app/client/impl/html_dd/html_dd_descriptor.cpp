/*
 * Derives a device bundle's download URLs and disk paths from the device's URL, an optional
 * override and the configuration. The host taken from the device URL serves twice, as the server
 * in the default download URL and as the name of the install folder, so it is checked before
 * either use. An override changes where the zip comes from but not where it is stored. The path
 * methods all build on `getInstallDir` and fail when it does.
 */
#include "app/client/impl/html_dd/html_dd_descriptor.h"

#include <sys/stat.h>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/version.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

const char* const kFileScheme = "file://";

}  // namespace

HtmlDeviceDriverDescriptor::HtmlDeviceDriverDescriptor(const std::string& url,
                                                       const std::string& language,
                                                       const std::string& userAgent,
                                                       const std::string& hwVersion,
                                                       const std::string& urlOverride)
    : url(url),
      language(language),
      userAgent(userAgent),
      hwVersion(hwVersion),
      urlOverride(urlOverride) {
  // Works on the member. The parameter of the same name hides it in this body and keeps the
  // unchecked text, hence the `this->` below.
  validateOverride();
  if (!this->urlOverride.empty()) {
    TLOG(trace) << "Created html dd descriptor (" << static_cast<const void*>(this)
                << ") with override '" << this->urlOverride << "'";
  } else {
    TLOG(trace) << "Created html dd descriptor (" << static_cast<const void*>(this)
                << ") with no override";
  }
}

void HtmlDeviceDriverDescriptor::validateOverride() {
  if (urlOverride.empty()) return;
  const std::size_t colon = urlOverride.find(':');
  const std::string scheme =
      colon == std::string::npos ? std::string() : urlOverride.substr(0, colon);
  if (scheme == "http" || scheme == "https") return;
  TLOG(trace) << "Ignoring invalid override URL '" << urlOverride << "' received from device";
  urlOverride.clear();
}

// The host becomes one folder name below "html_dd", so '/' and the names "." and ".." would lead
// elsewhere and are refused. "printer-1.local" passes; "host:8080" and "fe80::1" do not, because
// ':' is not in the set.
bool HtmlDeviceDriverDescriptor::isSafeHost(const std::string& host) {
  if (host.empty() || host == "." || host == "..") return false;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool HtmlDeviceDriverDescriptor::getHost(std::string& host) const {
  std::string found;
  if (!urlGetHost(url, found) || !isSafeHost(found)) {
    TLOG(error) << "Malformed URL: " << url;
    return false;
  }
  // Assigned only after both checks, so on failure the caller's string is unchanged.
  host = found;
  return true;
}

std::string HtmlDeviceDriverDescriptor::baseDownloadUrl(const std::string& host) {
  return "http://" + host + "/html_dd";
}

// Expects a base without a query, since it adds the '?' itself.
std::string HtmlDeviceDriverDescriptor::appendQuery(const std::string& base) const {
  return base + "?lang=" + language + "&userAgent=" + userAgent +
         "&clientVersion=" + Version::current().toString() + "&hwVersion=" + hwVersion;
}

bool HtmlDeviceDriverDescriptor::getDownloadUrl(std::string& out) const {
  if (urlOverride.compare(0, 7, kFileScheme) == 0) {
    out = urlOverride;
    TLOG(user1) << "HtmlDDD " << static_cast<const void*>(this)
                << " created download url based on file override: '" << out << "'";
    return true;
  }
  std::string base;
  if (!urlOverride.empty()) {
    // The device's host is not consulted here, so this URL can be formed even when `getHost` would
    // fail.
    base = urlOverride;
    TLOG(user1) << "HtmlDDD " << static_cast<const void*>(this)
                << " created url (base part) based on device override: '" << base << "'";
  } else {
    std::string host;
    if (!getHost(host)) return false;
    base = baseDownloadUrl(host);
  }
  out = appendQuery(base);
  TLOG(user1) << "HtmlDDD " << static_cast<const void*>(this) << " created download url: '" << out
              << "'";
  return true;
}

// Leaves the override out on purpose of the call: the retriever asks for this URL when the
// override's local file is missing.
bool HtmlDeviceDriverDescriptor::getDefaultDownloadUrl(std::string& out) const {
  std::string host;
  if (!getHost(host)) return false;
  out = appendQuery(baseDownloadUrl(host));
  TLOG(user1) << "Created download url based on host only (no override): '" << out << "'";
  return true;
}

bool HtmlDeviceDriverDescriptor::getInstallDir(const std::string& baseDir, std::string& dir) const {
  std::string host;
  const std::string forced = Configuration::forceGuiRepHost();
  // A forced host applies when the setting differs from what the same call returns with `true`. It
  // changes the folder only: with device host "a" and forced host "b" the default download still
  // goes to "a", while the files land in "/html_dd/b". The repository's retrieval times are keyed
  // by this folder, so devices under one forced host share an entry.
  if (forced != Configuration::forceGuiRepHost(true)) {
    // The configured value passes the same check as a device's host, as it becomes a folder name
    // in the same way.
    if (!isSafeHost(forced)) {
      TLOG(error) << "Malformed URL: " << forced;
      return false;
    }
    host = forced;
    TLOG(info) << "Forcing download host to " << host;
  } else if (!getHost(host)) {
    return false;
  }
  dir = baseDir + "/html_dd" + "/" + host;
  return true;
}

bool HtmlDeviceDriverDescriptor::getBundleFilePath(const std::string& baseDir,
                                                   std::string& path) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  path = dir + "/html_device_driver.zip";
  return true;
}

bool HtmlDeviceDriverDescriptor::getManifestPath(const std::string& baseDir, std::string& path,
                                                 int& status) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) {
    // `status` is written only on failure; on success the caller's value stays.
    status = GUIREP_BAD_STRUCTURE;
    return false;
  }
  path = dir + "/" + "manifest.json";
  return true;
}

bool HtmlDeviceDriverDescriptor::getTarvoDir(const std::string& baseDir, std::string& path) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  path = dir + "/tarvo";
  return true;
}

bool HtmlDeviceDriverDescriptor::getQueryDocumentPath(const std::string& baseDir,
                                                      std::string& path) const {
  std::string dir;
  if (!getTarvoDir(baseDir, dir)) return false;
  path = dir + "/" + "utarvo_queries.xml";
  return true;
}

bool HtmlDeviceDriverDescriptor::getStaticDir(const std::string& baseDir, std::string& path) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  path = dir + "/static";
  return true;
}

bool HtmlDeviceDriverDescriptor::getFirmwareDir(const std::string& baseDir,
                                                std::string& path) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  path = dir + "/firmware";
  return true;
}

bool HtmlDeviceDriverDescriptor::isInstalled(const std::string& baseDir) const {
  std::string tarvoDir;
  std::string document;
  if (!getTarvoDir(baseDir, tarvoDir) || !getQueryDocumentPath(baseDir, document)) return false;
  struct stat info;
  // Both the folder and the query document must be there, so a folder without the document does
  // not count as installed. Any stat failure, not just a missing file, gives false.
  if (::stat(tarvoDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::stat(document.c_str(), &info) == 0;
}

bool HtmlDeviceDriverDescriptor::isInstallationDisabled() const {
  // The repository reads the same setting: "never" stops the installation here, "always" lifts the
  // waiting time there, and other values leave the timeout in charge.
  return Configuration::deviceDriverInstallation() == "never";
}

bool HtmlDeviceDriverDescriptor::metaDataChanged(const HtmlDeviceDriverDescriptor& other) const {
  // Compares just these two; a different device URL, language or user agent does not count as a
  // change.
  return hwVersion != other.hwVersion || urlOverride != other.urlOverride;
}

std::shared_ptr<HtmlDeviceDriverDescriptor> createHtmlDeviceDriverDescriptor(
    const std::string& url, const std::string& hwVersion, const std::string& urlOverride) {
  CommonEnvironment* environment = CommonEnvironment::instance();
  // Language and user agent are read from the environment at the time of this call; the caller
  // supplies the rest.
  return std::make_shared<HtmlDeviceDriverDescriptor>(
      url, environment->getLanguage(), environment->getUserAgent(), hwVersion, urlOverride);
}

std::shared_ptr<HtmlDeviceDriverDescriptor> createHtmlDeviceDriverDescriptor(
    const std::string& url, const std::string& hwVersion) {
  return createHtmlDeviceDriverDescriptor(url, hwVersion, std::string());
}

}  // namespace tarvo
