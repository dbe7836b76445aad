#include "app/client/impl/magic/magic_skin_files.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/magic/magic_context.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/file_state.h"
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

bool findUserDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// `text` without leading and trailing blanks and line ends.
std::string trimmed(const std::string& text) { return trimChars(text, " \t\r\n"); }

// Names come from requests: the remembered look-ups are dropped all together past this many.
constexpr std::size_t kMaxRememberedLookups = 1024;

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// The folders one look-up consulted, each with its state from before it was consulted, and
// whether an installation was tried without giving the file.
struct MagicSkinFiles::Trail {
  std::vector<std::pair<std::string, FileState>> folders;
  // False: a missing file is not installed (the look-up only checks what is on disk).
  bool mayInstall = true;
  bool installTried = false;
  bool installFailed = false;
};

// What this instance (one request) has read of the disk.
struct MagicSkinFiles::Seen {
  std::mutex mutex;
  bool dataDirKnown = false;
  bool dataDirFound = false;
  std::string dataDir;
  std::vector<std::pair<std::string, FileState>> folders;
};

// A look-up's answer with the folder states that decided it.
struct MagicSkinFiles::RememberedLookup {
  bool found = false;
  std::string path;
  std::vector<std::pair<std::string, FileState>> folders;
  // 0, or the time from which the look-up is made again (its installation is tried again).
  std::time_t retryAt = 0;
};

struct MagicSkinFiles::RememberedLookups {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const RememberedLookup>> entries;
};

MagicSkinFiles::RememberedLookups& MagicSkinFiles::rememberedLookups() {
  static RememberedLookups* lookups = new RememberedLookups;
  return *lookups;
}

MagicSkinFiles::MagicSkinFiles() : seen_(std::make_unique<Seen>()) {}

MagicSkinFiles::~MagicSkinFiles() = default;

bool MagicSkinFiles::userDataDir(std::string& dir) const {
  const std::lock_guard<std::mutex> guard(seen_->mutex);
  if (!seen_->dataDirKnown) {
    seen_->dataDirFound = findUserDataDir(seen_->dataDir);
    seen_->dataDirKnown = true;
  }
  dir = seen_->dataDir;
  return seen_->dataDirFound;
}

FileState MagicSkinFiles::folderState(const std::string& folder) const {
  const std::lock_guard<std::mutex> guard(seen_->mutex);
  for (const auto& entry : seen_->folders) {
    if (entry.first == folder) return entry.second;
  }
  seen_->folders.emplace_back(folder, FileState::of(folder));
  return seen_->folders.back().second;
}

void MagicSkinFiles::noteFolder(const std::string& folder, Trail* trail) const {
  if (trail == nullptr) return;
  for (const auto& entry : trail->folders) {
    if (entry.first == folder) return;
  }
  trail->folders.emplace_back(folder, folderState(folder));
}

void MagicSkinFiles::forgetFolders() const {
  const std::lock_guard<std::mutex> guard(seen_->mutex);
  seen_->folders.clear();
}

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

bool MagicSkinFiles::fileInSkin(const std::string& skin, const std::string& relativeName,
                                std::string& path, Trail* trail) const {
  std::string dir;
  if (!skinInstallDir(skin, dir)) return false;
  path = dir + "/" + relativeName;
  noteFolder(folderOf(path), trail);
  return entryExists(path);
}

bool MagicSkinFiles::qualifiedSkinFilename(const std::string& skin, const std::string& relativeName,
                                           std::string& path) const {
  return fileInSkin(skin, relativeName, path, nullptr);
}

bool MagicSkinFiles::skinInstalled(const std::string& skin, Trail* trail) const {
  std::string base;
  std::string dir;
  bool installed = false;
  if (isSkinName(skin) && userDataDir(base)) {
    const PluginSkinDescriptor descriptor(skin, "file://");
    // The descriptor's marker is "templates/version.tpt".
    if (trail != nullptr && descriptor.getInstallDir(base, dir)) {
      noteFolder(dir + "/templates", trail);
    }
    installed = descriptor.isInstalled(base);
  }
  TLOG(user3) << "isSkinInstalled for " << skin << " returns " << (installed ? 1 : 0);
  return installed;
}

bool MagicSkinFiles::isSkinInstalled(const std::string& skin) const {
  return skinInstalled(skin, nullptr);
}

bool MagicSkinFiles::ensureFile(const std::string& skin, const std::string& relativeName,
                                std::string& path, Trail* trail) const {
  const std::lock_guard<std::mutex> guard(installMutex());
  if (fileInSkin(skin, relativeName, path, trail)) {
    TLOG(trace) << "Skin bundle already installed for file " << relativeName;
    return true;
  }
  TLOG(user3) << "ensureSkinContentFileExists, qualifiedSkinFilename failed";
  if (trail != nullptr && !trail->mayInstall) return false;
  if (trail != nullptr) trail->installTried = true;
  const bool installed = installPluginBundle(skin);
  // What this request saw of the skin's folders is out of date now.
  forgetFolders();
  if (installed && fileInSkin(skin, relativeName, path, trail)) return true;
  if (trail != nullptr) trail->installFailed = true;
  return false;
}

bool MagicSkinFiles::ensureSkinContentFileExists(const std::string& skin,
                                                 const std::string& relativeName,
                                                 std::string& path) const {
  return ensureFile(skin, relativeName, path, nullptr);
}

bool MagicSkinFiles::lookUp(const std::string& prefix, const std::string& relativeName,
                            std::string& path, Trail* trail) const {
  // An installed skin's files are complete (its marker is unpacked last); a skin that is not
  // installed yet may be being unpacked by another request, so it is looked at under the lock.
  const bool installed = skinInstalled(prefix, trail);
  if (installed && fileInSkin(prefix, relativeName, path, trail)) return true;
  if (installed) {
    TLOG(user3) << "skin installed but does not provide requested file - try default";
    return ensureFile(kDefaultSkin, relativeName, path, trail);
  }
  TLOG(user3) << "custom skin not installed - install or use default";
  return ensureFile(prefix, relativeName, path, trail) ||
         ensureFile(kDefaultSkin, relativeName, path, trail);
}

bool MagicSkinFiles::prepareSkinFile(const std::string& prefix, const std::string& relativeName,
                                     std::string& path) const {
  TLOG(user3) << "prepareSkinFile: customPrefix=" << prefix << ", fileName=" << relativeName
              << ", qualifiedSkinFileName=" << path;
  std::string base;
  if (!userDataDir(base)) return lookUp(prefix, relativeName, path, nullptr);
  std::string key = base;
  key.append(1, '\0').append(prefix).append(1, '\0').append(relativeName);
  RememberedLookups& lookups = rememberedLookups();
  std::shared_ptr<const RememberedLookup> known;
  {
    const std::shared_lock<std::shared_mutex> guard(lookups.mutex);
    const auto it = lookups.entries.find(key);
    if (it != lookups.entries.end()) known = it->second;
  }
  if (known && (known->retryAt == 0 || std::time(nullptr) < known->retryAt) &&
      std::all_of(known->folders.begin(), known->folders.end(), [this](const auto& folder) {
        return folderState(folder.first) == folder.second;
      })) {
    // Also without the file: the path tried last, which a missing template's error page names.
    path = known->path;
    return known->found;
  }

  Trail trail;
  const bool found = lookUp(prefix, relativeName, path, &trail);
  if (trail.installTried) {
    // The folder states from before the installation describe no disk that is left: the answer
    // is remembered with the states of a second look at the disk as the installation left it,
    // when that look agrees.
    Trail after;
    after.mayInstall = false;
    std::string again;
    if (lookUp(prefix, relativeName, again, &after) != found || again != path) {
      return found;
    }
    after.installFailed = trail.installFailed;
    trail = std::move(after);
  }
  auto remembered = std::make_shared<RememberedLookup>();
  if (trail.installFailed) {
    const int pause = Configuration::htmlDeviceDriverCacheTimeout();
    if (pause <= 0 || Configuration::deviceDriverInstallation() == "always") return found;
    remembered->retryAt = std::time(nullptr) + pause;
  }
  for (const auto& folder : trail.folders) {
    if (!folder.second.settled) return found;
  }
  remembered->found = found;
  remembered->path = path;
  remembered->folders = std::move(trail.folders);
  const std::lock_guard<std::shared_mutex> guard(lookups.mutex);
  if (lookups.entries.size() >= kMaxRememberedLookups) lookups.entries.clear();
  lookups.entries[key] = std::move(remembered);
  return found;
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
  // The file's path is its skin's install directory + "/" + relativeName: the prefix's when it
  // has the file, else the default's, as skinDirForFile finds it.
  dir = path.substr(0, path.size() - relativeName.size() - 1);
  return true;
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
