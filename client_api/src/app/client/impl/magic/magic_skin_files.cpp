#include "app/client/impl/magic/magic_skin_files.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/filesystem.hpp>

#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/log_masking.h"
#include "util/url_parts.h"
#include "util/util.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kDefaultSkin = "tarvo";
constexpr const char* kBundleName = "skin.zip";

// Installations of skins, and the look-ups that may find a skin half unpacked, run one at a
// time; a skin that is installed is read without it.
std::mutex& installMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// A skin's name comes from a URL's scheme: it names a folder, so it must be a plain word.
bool isSkinName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool entryExists(const std::string& path) {
  boost::system::error_code error;
  const boost::filesystem::file_status status = boost::filesystem::status(path, error);
  return !error && status.type() != boost::filesystem::file_not_found &&
         status.type() != boost::filesystem::status_error;
}

bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// `text` without leading and trailing blanks and line ends.
std::string trimmed(const std::string& text) { return trimChars(text, " \t\r\n"); }

}  // namespace

std::string MagicSkinFiles::prefixOfUrl(const std::string& url) {
  std::string scheme;
  if (urlGetScheme(url, scheme) && isSkinName(scheme)) return scheme;
  TLOG(warn) << "Could not extract prefix from url " << maskSecrets(url) << ", using default";
  return Configuration::urlScheme();
}

bool MagicSkinFiles::getSkinBundleSourceDir(const std::string& skin, std::string& dir) const {
  const std::string override = Configuration::skinBundleDirOverride();
  if (!override.empty()) {
    dir = override;
    return true;
  }
  std::string staticDir;
  if (!CommonEnvironment::instance()->findStaticResourceDir(
          staticDir,
          std::string(Configuration::skinsDir()) + "/" + kDefaultSkin + "/" + kBundleName)) {
    TLOG(user3) << "could not get static res dir";
    return false;
  }
  TLOG(user3) << "got static res dir: " << staticDir;
  dir = staticDir + "/" + Configuration::skinsDir() + "/" + skin;
  TLOG(user3) << "got skin bundle dir: " << dir;
  return true;
}

bool MagicSkinFiles::findBundle(const std::string& skin, std::string& zipPath) const {
  std::string dir;
  if (!getSkinBundleSourceDir(skin, dir)) {
    TLOG(user3) << "getSkinBundleSourceDir failed";
    return false;
  }
  const std::string path = dir + "/" + kBundleName;
  if (!entryExists(path)) {
    TLOG(trace) << "findBundle could not find bundle at " << path;
    return false;
  }
  TLOG(trace) << "Found bundle at " << path;
  zipPath = path;
  return true;
}

bool MagicSkinFiles::installPluginBundle(const std::string& skin) const {
  std::string zipPath;
  if (!isSkinName(skin) || !findBundle(skin, zipPath)) {
    TLOG(trace) << "installPluginBundle - could not find bundle";
    return false;
  }
  TLOG(user3) << "installPluginBundle - found bundle at " << zipPath;
  std::string base;
  int status = 0;
  std::string errorText;
  bool downloaded = false;
  // The repository's pause between downloads of one bundle is no reason to leave a skin that
  // is not on disk at all (a new data directory, a removed folder) without its files.
  const bool force = !isSkinInstalled(skin);
  if (!userDataDir(base) ||
      !GuiRepManager::instance().installBundle(
          base, std::make_shared<PluginSkinDescriptor>(skin, "file://" + zipPath), status,
          errorText, downloaded, force)) {
    TLOG(error) << "Could not install skin bundle";
    return false;
  }
  return true;
}

bool MagicSkinFiles::skinInstallDir(const std::string& skin, std::string& dir) const {
  std::string base;
  if (!isSkinName(skin) || !userDataDir(base)) return false;
  return PluginSkinDescriptor(skin, "file://").getInstallDir(base, dir);
}

bool MagicSkinFiles::qualifiedSkinFilename(const std::string& skin, const std::string& relativeName,
                                           std::string& path) const {
  std::string dir;
  if (!skinInstallDir(skin, dir)) return false;
  path = dir + "/" + relativeName;
  return entryExists(path);
}

bool MagicSkinFiles::isSkinInstalled(const std::string& skin) const {
  std::string base;
  const bool installed = isSkinName(skin) && userDataDir(base) &&
                         PluginSkinDescriptor(skin, "file://").isInstalled(base);
  TLOG(user3) << "isSkinInstalled for " << skin << " returns " << (installed ? 1 : 0);
  return installed;
}

bool MagicSkinFiles::ensureSkinContentFileExists(const std::string& skin,
                                                 const std::string& relativeName,
                                                 std::string& path) const {
  const std::lock_guard<std::mutex> guard(installMutex());
  if (qualifiedSkinFilename(skin, relativeName, path)) {
    TLOG(trace) << "Skin bundle already installed for file " << relativeName;
    return true;
  }
  TLOG(user3) << "ensureSkinContentFileExists, qualifiedSkinFilename failed";
  return installPluginBundle(skin) && qualifiedSkinFilename(skin, relativeName, path);
}

bool MagicSkinFiles::prepareSkinFile(const std::string& prefix, const std::string& relativeName,
                                     std::string& path) const {
  TLOG(user3) << "prepareSkinFile: customPrefix=" << prefix << ", fileName=" << relativeName
              << ", qualifiedSkinFileName=" << path;
  // An installed skin's files are complete (its marker is unpacked last); a skin that is not
  // installed yet may be being unpacked by another request, so it is looked at under the lock.
  const bool installed = isSkinInstalled(prefix);
  if (installed && qualifiedSkinFilename(prefix, relativeName, path)) return true;
  if (installed) {
    TLOG(user3) << "skin installed but does not provide requested file - try default";
    return ensureSkinContentFileExists(kDefaultSkin, relativeName, path);
  }
  TLOG(user3) << "custom skin not installed - install or use default";
  return ensureSkinContentFileExists(prefix, relativeName, path) ||
         ensureSkinContentFileExists(kDefaultSkin, relativeName, path);
}

bool MagicSkinFiles::skinDirForFile(const std::string& prefix, const std::string& relativeName,
                                    std::string& dir) const {
  std::string path;
  if (qualifiedSkinFilename(prefix, relativeName, path)) return skinInstallDir(prefix, dir);
  if (qualifiedSkinFilename(kDefaultSkin, relativeName, path)) {
    return skinInstallDir(kDefaultSkin, dir);
  }
  return false;
}

bool MagicSkinFiles::readTemplateText(const std::string& prefix, const std::string& name,
                                      std::string& text) const {
  std::string path;
  if (!MagicContext::isSafeRelativePath(name) ||
      !prepareSkinFile(prefix, "templates/" + name, path)) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    TLOG(error) << "Error reading " << path;
    return false;
  }
  if (!in.is_open()) {
    TLOG(error) << "Error reading " << path;
    return false;
  }
  text = trimmed(content);
  TLOG(trace) << "Read file " << path << " of size " << content.size();
  return true;
}

bool MagicSkinFiles::imageDir(const std::string& prefix, const std::string& name,
                              std::string& dir) const {
  const std::string relativeName = "images/" + name;
  std::string path;
  if (!MagicContext::isSafeRelativePath(name) || !prepareSkinFile(prefix, relativeName, path)) {
    TLOG(warn) << "Cannot read file from skin bundle " << relativeName
               << " - either an invalid file was specified or bundle could not be installed, "
                  "see log above for details";
    return false;
  }
  return skinDirForFile(prefix, relativeName, dir);
}

bool MagicSkinFiles::defaultHtmlDdBundleUrl(const std::string& address,
                                            std::string& fileUrl) const {
  std::string scheme;
  std::string dir;
  if (!urlGetScheme(address, scheme) || !isSkinName(scheme) ||
      !getSkinBundleSourceDir(scheme, dir)) {
    return false;
  }
  const std::string path = dir + "/default_html_dd.zip";
  if (!entryExists(path)) {
    TLOG(user2) << "No such default html bundle " << path;
    return false;
  }
  TLOG(trace) << "Default html dd bundle exists at " << path;
  fileUrl = "file://" + path;
  return true;
}

}  // namespace tarvo
