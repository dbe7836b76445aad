// Start-up housekeeping of the user data directory: the version check and clean-up after an
// upgrade, the default configuration file, the configuration read, syslog and the log file.
#pragma once

#include <mutex>
#include <string>

#include "base/version.h"

namespace tarvo {

class LogOutputFile;

class TarvoApplication {
 public:
  // The one start-up object, made on first use and never deleted.
  static TarvoApplication* instance();

  TarvoApplication() = default;
  TarvoApplication(const TarvoApplication&) = delete;
  TarvoApplication& operator=(const TarvoApplication&) = delete;

  // In this order: version check and clean-up, default configuration copy, configuration
  // read (`configFileName`, "tarvo_config.ini" when empty), syslog, log file `logName` (unless
  // `disableDiscUsage`). With `backupConfig` an upgrade moves the configuration file to
  // "<name>.bak". False when a step fails; the caller reports "Reading of the configuration
  // failed.". Holds the object's lock throughout.
  bool initialize(const std::string& logName, bool backupConfig, const std::string& configFileName);

  // Cleans up when "version.txt" is missing, unreadable or names an older major.minor.patch,
  // then records the running version. True unless the clean-up failed.
  bool checkVersionAndCleanUp(bool backupConfig, const std::string& configFileName);
  // Removes "html_dd" and "skins" and, with `backupConfig`, moves the configuration file to
  // "<name>.bak". False only without user data directory.
  bool cleanUpAfterUpgrade(bool backupConfig, const std::string& configFileName);
  // The version in "version.txt"; `version` is unchanged when its text does not parse. False
  // when the file is missing or cannot be read.
  bool readVersionFile(Version& version);
  // Writes Version::current() to "version.txt" (no line end); failures are not reported.
  void writeVersionFile();
  // Copies the default configuration file from the static resources when the user has none,
  // then reads the configuration.
  bool readConfiguration(const std::string& configFileName);

  // The log file adapter made by the last initialize (owned by the log core).
  LogOutputFile* logOutputFile() const { return logOutputFile_; }

 private:
  std::mutex lock_;
  LogOutputFile* logOutputFile_ = nullptr;
};

}  // namespace tarvo
