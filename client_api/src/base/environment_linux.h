// The environment on Linux: XDG data folder, module folder through dladdr, language from the
// locale variables, operating system from uname and os-release, owner-only access modes.
#pragma once

#include <string>

#include "base/environment_common.h"

namespace tarvo {

class LinuxEnvironment : public CommonEnvironment {
 public:
  LinuxEnvironment() = default;

  // The override, else $XDG_DATA_HOME (when absolute), else $HOME/.local/share, else the
  // password database's home + "/.local/share", else `fallbackHomeDir` when it is an absolute
  // path; then + "/" + `appFolderName`, created when missing.
  bool getUserDataDir(std::string& dir, const std::string& appFolderName) override;
  bool getModuleDir(std::string& dir) override;
  // PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); "Linux" when neither gives one.
  std::string osProductName() override;
  // Kernel name and release from uname ("Linux 6.1.0-18-amd64"); empty when uname fails.
  std::string osPlatformName() override;
  // 0600 for a file, 0700 for a folder.
  bool setPrivateAccessMode(const std::string& path) override;
  // "language.txt", else the explicit language, else the locale's language (see
  // languageFromLocaleName) of the first of LC_ALL, LC_MESSAGES and LANG that is set.
  std::string getLanguage() override;

  // Major and minor number of the running kernel.
  static bool getOsVersion(int& major, int& minor);
};

// The value of PRETTY_NAME in the text of an os-release file, unquoted; empty when absent.
std::string osReleasePrettyName(const std::string& content);

// The user-interface language of a locale name such as "de_AT.UTF-8": "cs", "da", "de", "el",
// "es", "fr", "it" or "nl" by its language part, "en" for any other (also "C" and "POSIX").
std::string languageFromLocaleName(const std::string& localeName);

}  // namespace tarvo
