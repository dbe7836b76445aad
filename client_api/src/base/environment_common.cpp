/*
 * Finds directories, resource files and the user's language by asking one source after another
 * until one answers. The virtual getUserDataDir supplies the data directory to the resource and
 * language lookups, so a mere lookup may create that directory. The settable texts are copied out
 * under the environment's mutex, and file work happens after it is released. The word read from
 * the language file is kept for the whole process, behind a lock of its own.
 */
#include "base/environment_common.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <iostream>
#include <shared_mutex>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/configuration_file.h"
#include "base/file_state.h"
#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace fs = boost::filesystem;

namespace tarvo {

namespace {

// The problem goes to the standard error stream, as start-up problems always did, and into
// the log, which a library caller reads more often.
void reportDirectoryProblem(const std::string& text) {
  std::cerr << text << std::endl;
  TLOG(error) << text;
}

// Gives category and number, such as "system:13" for EACCES on Linux, not the message text.
std::string errorText(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

// mkdir -p with owner-only folders: the data directory holds private keys.
bool makeDirectories(const std::string& path, boost::system::error_code& ec) {
  // Without this test an empty path would yield one empty prefix, be skipped below and count as
  // success.
  if (path.empty()) {
    ec.assign(ENOENT, boost::system::system_category());
    return false;
  }
  std::size_t pos = 0;
  // Makes each parent before its child: "/a/b" gives the prefixes "", "/a" and "/a/b". The empty
  // one is skipped, and after the last one pos is size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty()) continue;
    // The mode applies to folders made here; those that already exist keep theirs.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int error = errno;
    struct stat status {};
    // A directory that is already there is fine, also when another process made it a moment ago.
    // stat follows symbolic links, so a link to a directory passes too.
    if (error == EEXIST && ::stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      continue;
    }
    // EEXIST would be misleading here, since what stands in the way is not a directory.
    ec.assign(error == EEXIST ? ENOTDIR : error, boost::system::system_category());
    return false;
  }
  return true;
}

// An entry whose status cannot be queried counts as absent, so a search goes on to its next place
// instead of failing.
bool exists(const std::string& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return status.type() != fs::status_error && status.type() != fs::file_not_found;
}

// What the language file said when it was last read whole, with its state then. Every page
// asks for the language: the file is read again only when its state has changed.
struct KnownLanguageFile {
  std::shared_mutex mutex;
  bool known = false;
  // Compared along with the state, since a new home directory override leads to another file.
  std::string path;
  FileState state;
  // The first word; empty when the file holds none.
  std::string word;
};

KnownLanguageFile& knownLanguageFile() {
  // Allocated once and not freed, so that a call during static destruction still finds a usable
  // mutex.
  static KnownLanguageFile* known = new KnownLanguageFile;
  return *known;
}

}  // namespace

CommonEnvironment::~CommonEnvironment() = default;

bool CommonEnvironment::createDirectory(const std::string& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  switch (status.type()) {
    case fs::status_error:
      reportDirectoryProblem("An error occurred when stat'ing directory " + path + ": " +
                             errorText(ec));
      return false;
    case fs::file_not_found:
      if (!makeDirectories(path, ec)) {
        reportDirectoryProblem("Could not create Tarvo directory " + path +
                               " (ec=" + errorText(ec) + ")");
        return false;
      }
      return true;
    // Accepted as it is: neither its access mode nor whether it can be written to is looked at.
    case fs::directory_file:
      return true;
    default:
      reportDirectoryProblem("Please remove file " + path + ", it is in the way");
      return false;
  }
}

// The return value says only that an override exists; whether it works is in `result`. A caller
// must therefore stop on true even when `result` is false, and not fall back to the default
// folder.
bool CommonEnvironment::useDirOverride(std::string& dir, bool& result) {
  const std::string override = homeDirOverride();
  if (override.empty()) return false;
  dir = override;
  result = createDirectory(dir);
  // A library must not end its host process over a bad argument: the caller reports it.
  if (!result) TLOG(error) << "Home directory override " << override << " not valid";
  return true;
}

bool CommonEnvironment::findInDir(const std::string& dir, const std::string& relativePath) {
  return exists(dir + "/" + relativePath);
}

bool CommonEnvironment::dirContains(const std::string& dir, const std::string& name) {
  return exists((fs::path(dir) / name).string());
}

bool CommonEnvironment::findStaticResourceDir(std::string& dir, const std::string& name) {
  const std::string override = staticResourceDirOverride();
  if (!override.empty()) {
    // The override is taken without looking for `name` in it, and made when missing. One that
    // cannot be used ends the search; the other places are not tried.
    if (createDirectory(override)) {
      dir = override;
      return true;
    }
    TLOG(error) << "Home directory override " << override << " not valid";
    return false;
  }

  std::string moduleDir;
  if (!getModuleDir(moduleDir)) {
    TLOG(error) << "static resource dir not found (since module path wasn't found)";
    return false;
  }
  if (dirContains(moduleDir, name)) {
    dir = moduleDir;
    TLOG(trace) << "static resource dir: " << moduleDir << " contains " << name;
    return true;
  }
  // The ".." stays in the path: a module in /opt/x/lib gives "/opt/x/lib/../share/tarvo".
  const std::string share = (fs::path(moduleDir) / ".." / "share" / "tarvo").string();
  if (dirContains(share, name)) {
    dir = share;
    TLOG(trace) << "static resource dir: " << moduleDir << " contains " << name;
    return true;
  }
  std::string dataDir;
  if (getUserDataDir(dataDir, Configuration::dataDirName()) && dirContains(dataDir, name)) {
    dir = dataDir;
    TLOG(trace) << "user home dir contains resource, falling back to this instead of static "
                   "resource dir: "
                << dataDir << " contains " << name;
    return true;
  }
  TLOG(error) << "static resource dir not found (" << moduleDir << " was base for the search for "
              << name << ")";
  return false;
}

// The user's data directory comes first, so a file there hides one of the same name in the static
// resources. `path` is written only on success.
bool CommonEnvironment::findResourceFile(std::string& path, const std::string& relativePath) {
  std::string dir;
  if (getUserDataDir(dir, Configuration::dataDirName())) {
    TLOG(debug) << "searching in: " << dir;
    if (findInDir(dir, relativePath)) {
      path = dir + "/" + relativePath;
      return true;
    }
  }
  // The directory is chosen by its "devices" entry, not by `relativePath`. If the file is missing
  // from the chosen one, the later candidates are not searched for it.
  if (!findStaticResourceDir(dir, "devices")) return false;
  TLOG(debug) << "searching in: " << dir;
  if (!findInDir(dir, relativePath)) return false;
  path = dir + "/" + relativePath;
  return true;
}

bool CommonEnvironment::getTemplateDir(std::string& dir) {
  std::string moduleDir;
  if (!getModuleDir(moduleDir)) return false;
  // Only the text is put together; nobody checks here that the folder exists.
  dir = moduleDir + "/" + Configuration::magicTemplateDir();
  return true;
}

std::string CommonEnvironment::osDescription() {
  std::string description = osPlatformName();
  const std::string product = osProductName();
  // The space is added only between two non-empty parts, so a failed platform query leaves the
  // product name alone.
  if (!description.empty() && !product.empty()) description += ' ';
  return description + product;
}

bool CommonEnvironment::readLanguageFile(std::string& language) {
  std::string dir;
  if (!getUserDataDir(dir, Configuration::dataDirName())) return false;
  const std::string file = dir + "/language.txt";
  // Taken before the file is read. If the file changes in between, the remembered state is the
  // older one, so the next call notices the difference and reads again.
  const FileState state = FileState::of(file);
  if (!state.exists) return false;
  KnownLanguageFile& known = knownLanguageFile();
  std::string word;
  bool remembered = false;
  {
    // The word is copied out and the shared lock ends with this block. It must be gone before the
    // exclusive lock below, because a shared_mutex cannot be upgraded and would block on its own
    // thread.
    const std::shared_lock<std::shared_mutex> guard(known.mutex);
    if (known.known && known.path == file && known.state == state) {
      word = known.word;
      remembered = true;
    }
  }
  if (!remembered) {
    // A language code is a few bytes: a larger file is damaged and never read whole.
    std::string content;
    const BoundedReadResult result = readBoundedFile(file, kSmallStateFileMaxBytes, content);
    if (result == BoundedReadResult::cannotOpen) return false;
    std::istringstream in(content);
    if (!(in >> word)) word.clear();
    // A word from an incomplete read or an unsettled state is used for this call but not
    // remembered, so the next call reads the file again.
    if (result == BoundedReadResult::ok && state.settled) {
      const std::lock_guard<std::shared_mutex> guard(known.mutex);
      known.known = true;
      known.path = file;
      known.state = state;
      // An empty word is remembered as well: an invalid file is then reported on each call without
      // being read each time.
      known.word = word;
    }
  }
  if (word.empty()) {
    TLOG(error) << "Language file '" << file << "' is invalid";
    return false;
  }
  TLOG(trace) << "Got user language pref: " << word;
  language = word;
  return true;
}

// The file wins over the language set by the program. `language` stays untouched when neither
// gives one, which lets callers apply their own fallback.
bool CommonEnvironment::chosenLanguage(std::string& language, bool logExplicit) {
  if (readLanguageFile(language)) return true;
  const std::string explicitLanguage = systemLanguage();
  if (explicitLanguage.empty()) return false;
  if (logExplicit) {
    TLOG(trace) << "Read explicitly set system language: " << explicitLanguage
                << " (this=" << static_cast<const void*>(this) << ")";
  }
  language = explicitLanguage;
  return true;
}

std::string CommonEnvironment::getLanguage() {
  std::string language;
  return chosenLanguage(language, true) ? language : std::string("en");
}

void CommonEnvironment::setHomeDirOverride(const std::string& dir) {
  // The mutex is not recursive: none of these setters and getters may be called by code that
  // already holds it.
  std::lock_guard<std::mutex> guard(mutex_);
  if (&dir != &homeDirOverride_) homeDirOverride_ = dir;
}

void CommonEnvironment::setStaticResourceDirOverride(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (&dir != &staticResourceDirOverride_) staticResourceDirOverride_ = dir;
}

void CommonEnvironment::setSystemLanguage(const std::string& language) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (&language != &systemLanguage_) systemLanguage_ = language;
}

// This getter and those below return copies made while the lock is held; a reference would let the
// caller read the text while a setter changes it.
std::string CommonEnvironment::getUserAgent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return userAgent_;
}

std::string CommonEnvironment::homeDirOverride() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return homeDirOverride_;
}

std::string CommonEnvironment::staticResourceDirOverride() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return staticResourceDirOverride_;
}

std::string CommonEnvironment::systemLanguage() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return systemLanguage_;
}

}  // namespace tarvo
