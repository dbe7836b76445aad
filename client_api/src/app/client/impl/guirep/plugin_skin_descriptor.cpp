/*
 * Answers the repository's questions about a skin from a name, one URL and a flag. The folder is
 * built from the name, and the zip path and the installed check build on that folder. There is no
 * separate override: setting one replaces the URL itself, and its prefix decides whether it counts
 * as one.
 */
#include "app/client/impl/guirep/plugin_skin_descriptor.h"

#include <boost/filesystem/operations.hpp>

#include "base/log.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

PluginSkinDescriptor::PluginSkinDescriptor(const std::string& name, const std::string& url)
    : name(name), url(url) {}

bool PluginSkinDescriptor::getHost(std::string& host) const { return urlGetHost(url, host); }

bool PluginSkinDescriptor::getDownloadUrl(std::string& out) const {
  out = url;
  return true;
}

bool PluginSkinDescriptor::getDefaultDownloadUrl(std::string& out) const {
  // With a single URL there is nothing else to fall back to.
  return getDownloadUrl(out);
}

bool PluginSkinDescriptor::getInstallDir(const std::string& baseDir, std::string& dir) const {
  // Base "/data" and name "blue" give "/data/skins/blue".
  dir = baseDir + "/skins" + "/" + name;
  return true;
}

bool PluginSkinDescriptor::getBundleFilePath(const std::string& baseDir, std::string& path) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  path = dir + "/skin.zip";
  return true;
}

bool PluginSkinDescriptor::isInstalled(const std::string& baseDir) const {
  std::string dir;
  if (!getInstallDir(baseDir, dir)) return false;
  const std::string marker = dir + "/" + "templates/version.tpt";
  boost::system::error_code error;
  const bool found = boost::filesystem::exists(marker, error) && !error;
  TLOG(user3) << "PluginSkinDescriptor::isInstalled(" << marker << ") returns " << (found ? 1 : 0);
  return found;
}

bool PluginSkinDescriptor::hasUrlOverride() const { return url.compare(0, 7, "file://") == 0; }

void PluginSkinDescriptor::setUrlOverride(const std::string& newUrl) { url = newUrl; }

// Once marked, this object is skipped for good, while a new descriptor for the same skin starts
// unmarked.
bool PluginSkinDescriptor::shouldInstall() const { return !installed; }

void PluginSkinDescriptor::markInstalled() { installed = true; }

bool PluginSkinDescriptor::isInstallationDisabled() const { return false; }

}  // namespace tarvo
