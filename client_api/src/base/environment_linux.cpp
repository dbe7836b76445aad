/*
 * Answers the environment's questions from Linux sources: variables and the password database for
 * the data folder, the dynamic loader for the module folder, uname and os-release for the system's
 * name. The file-local helpers report failure as an empty string, which their callers take as the
 * cue to try the next source. The data folder and language lookups first let the base class apply
 * overrides and explicit choices. Variables are read anew on each call, so a change takes effect
 * at once.
 */
#include "base/environment_linux.h"

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/configuration.h"
#include "base/configuration_file.h"
#include "base/log.h"
#include "base/nameutil.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

// An address inside this library, for dladdr.
void moduleAnchor() {}

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminating zero, so the length has to come from its result.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// An unset variable and one set to nothing give the same empty text.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string passwordDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown user is no error for getpwuid_r: it returns 0 and leaves `found` null, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::string();
  }
  // pw_dir points into `buffer`; the conversion to a string copies it before the buffer is freed.
  return found->pw_dir;
}

// The folder for per-user application data, without the application's own folder.
std::string dataHomeBase() {
  const std::string xdg = environmentValue("XDG_DATA_HOME");
  // A relative value is ignored, as the XDG rules ask.
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = environmentValue("HOME");
  if (home.empty()) home = passwordDatabaseHome();
  if (!home.empty()) return home + "/.local/share";
  // The configured fallback, when it is a path here (its default, "C:", is none). Before the
  // configuration file is read only the default can be had.
  const Configuration* configuration = Configuration::instance();
  const bool fileRead = configuration != nullptr && configuration->fileRead();
  const std::string fallback = Configuration::fallbackHomeDir(!fileRead);
  return !fallback.empty() && fallback[0] == '/' ? fallback : std::string();
}

// Single quotes keep backslashes as they are; inside double quotes a backslash yields the
// character after it, so "a\"b" becomes a"b. Text without a matching pair comes back unchanged.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return value.substr(1, value.size() - 2);
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // The bound keeps the skip off the closing quote: a backslash right before it is copied as
    // itself.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::string osReleasePrettyName(const std::string& content) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static const char kKey[] = "PRETTY_NAME=";
    // The key must open the line, so a commented-out entry does not match. The first match
    // decides, even when its value is empty.
    if (line.compare(0, sizeof kKey - 1, kKey) == 0) return unquote(line.substr(sizeof kKey - 1));
  }
  return std::string();
}

std::string languageFromLocaleName(const std::string& localeName) {
  // "de_AT.UTF-8" is cut at the underscore to "de". Without a separator the whole name is
  // compared, so "C" becomes "c", matches nothing and ends as "en".
  const std::string language = toLowerCopy(localeName.substr(0, localeName.find_first_of("_.@")));
  static const char* const kLanguages[] = {"cs", "da", "de", "el", "es", "fr", "it", "nl"};
  for (const char* known : kLanguages) {
    if (language == known) return known;
  }
  return "en";
}

bool LinuxEnvironment::getUserDataDir(std::string& dir, const std::string& appFolderName) {
  bool result = false;
  if (useDirOverride(dir, result)) return result;
  const std::string base = dataHomeBase();
  if (base.empty()) {
    TLOG(error) << "No folder for user data: XDG_DATA_HOME and HOME are not set and "
                   "fallbackHomeDir is no absolute path";
    return false;
  }
  dir = base + "/" + appFolderName;
  return createDirectory(dir);
}

bool LinuxEnvironment::getModuleDir(std::string& dir) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  std::string file = info.dli_fname;
  if (file.empty() || file[0] != '/') {
    // The main program is named as it was started, relative to a directory that may have
    // changed since; the kernel knows its full path.
    const std::string program = executablePath();
    // Equal base names mean that the module is the main program. Otherwise it is a library loaded
    // by a relative name, which realpath resolves against the current directory. If that fails
    // too, the relative name is kept.
    if (!program.empty() &&
        std::string(fileBaseName(program.c_str())) == fileBaseName(file.c_str())) {
      file = program;
    } else if (char* resolved = ::realpath(file.c_str(), nullptr)) {
      file = resolved;
      // realpath allocated the result with malloc because it was given no buffer.
      std::free(resolved);
    }
  }
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return false;
  // For a file directly under the root the part before the slash is empty, so "/" is named
  // outright.
  dir = slash == 0 ? std::string("/") : file.substr(0, slash);
  return true;
}

std::string LinuxEnvironment::osProductName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string content;
    if (!readFileContent(path, content)) continue;
    const std::string name = osReleasePrettyName(content);
    // A readable file without a usable name does not end the search; the second path is still
    // tried.
    if (!name.empty()) return name;
  }
  TLOG(error) << "Cannot read the operating system's name from os-release";
  return "Linux";
}

std::string LinuxEnvironment::osPlatformName() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::string();
  return std::string(names.sysname) + " " + names.release;
}

bool LinuxEnvironment::setPrivateAccessMode(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  // A folder needs the execute bit to be entered. Both calls follow symbolic links, so a link's
  // target is what changes.
  return ::chmod(path.c_str(), S_ISDIR(status.st_mode) ? 0700 : 0600) == 0;
}

std::string LinuxEnvironment::getLanguage() {
  std::string language;
  if (chosenLanguage(language, false)) return language;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = environmentValue(variable);
    // The first variable that is set decides, even for a language not offered: LC_ALL=C with
    // LANG=de_DE gives "en".
    if (!value.empty()) return languageFromLocaleName(value);
  }
  return "en";
}

bool LinuxEnvironment::getOsVersion(int& major, int& minor) {
  struct utsname names {};
  if (::uname(&names) != 0) return false;
  // "6.1.0-18-amd64" gives 6 and 1; the rest is ignored. With only one number the result is false,
  // though `major` has been written.
  return std::sscanf(names.release, "%d.%d", &major, &minor) == 2;
}

}  // namespace tarvo
