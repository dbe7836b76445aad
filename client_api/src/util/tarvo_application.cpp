/*
 * Prepares the user data directory for a run, then starts configuration and logging from it. A
 * stored version that is older than the running one, or that cannot be read from disk, clears
 * cached directories and can move the configuration file aside; the configuration read then finds
 * that file missing and tries to put the default in its place. So the version step must come
 * before the read, and the read before syslog and the log file, which depend on its settings.
 */
#include "util/tarvo_application.h"

#include <atomic>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/configuration_file.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/logfile.h"
#include "base/nameutil.h"
#include "util/syslog_adapter.h"

TARVO_LOG_MODULE(DEFAULT)

namespace {
// The version file's reader and writer log under BROWSER.
::tarvo::LogHandle versionLogHandle_(__FILE__, __LINE__, ::tarvo::LogModule::BROWSER);
}  // namespace

namespace fs = boost::filesystem;

namespace tarvo {

namespace {

std::mutex g_applicationCreation;
std::atomic<TarvoApplication*> g_application{nullptr};

bool userDataDir(std::string& dir) {
  return CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
}

// A status error, such as a parent directory that may not be searched, counts as missing too, so
// true does not prove that the name is free.
bool isMissing(const std::string& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return status.type() == fs::status_error || status.type() == fs::file_not_found;
}

}  // namespace

// Once the object exists, callers need only the atomic load; its acquire pairs with the release
// store below, so they see a fully constructed object.
TarvoApplication* TarvoApplication::instance() {
  TarvoApplication* application = g_application.load(std::memory_order_acquire);
  if (application != nullptr) return application;
  std::lock_guard<std::mutex> guard(g_applicationCreation);
  // Another thread may have created the object while this one waited for the mutex; without this
  // second look there could be two.
  application = g_application.load();
  if (application == nullptr) {
    application = new TarvoApplication;
    g_application.store(application, std::memory_order_release);
  }
  return application;
}

// The helper methods do not take lock_ themselves: they run here with it held, and the mutex is
// not recursive.
bool TarvoApplication::initialize(const std::string& logName, bool backupConfig,
                                  const std::string& configFileName) {
  std::lock_guard<std::mutex> guard(lock_);
  // Escaped once, so that the backup and the later read work on the same file name.
  const std::string name = escapeFileName(
      configFileName.empty() ? Configuration::defaultConfigFileName() : configFileName);
  if (!checkVersionAndCleanUp(backupConfig, name)) return false;
  if (!readConfiguration(name)) return false;
  std::string dir;
  if (!userDataDir(dir)) return false;
  // The result is ignored: it is also false when no syslog host is configured, which must not stop
  // the start-up.
  setupSyslogAdapter(std::string());
  if (Configuration::disableDiscUsage()) return true;
  return setupLogFile(dir, logName, logOutputFile_);
}

bool TarvoApplication::checkVersionAndCleanUp(bool backupConfig,
                                              const std::string& configFileName) {
  const Version current = Version::current();
  // Starts equal to the running version, so a file whose text does not parse counts as up to date.
  // A newer stored version is left alone as well: with 2.1.0 stored and 2.0.5 running nothing is
  // cleaned and the file keeps 2.1.0, while a stored 2.0.4 leads to a clean-up and a rewrite.
  Version stored = current;
  if (readVersionFile(stored) && !(stored < current)) return true;
  const bool result = cleanUpAfterUpgrade(backupConfig, configFileName);
  writeVersionFile();
  return result;
}

bool TarvoApplication::readVersionFile(Version& version) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string file = dir + "/version.txt";
  if (isMissing(file)) return false;
  // A few bytes hold a version: a larger file is damaged and read as unreadable.
  std::string content;
  const BoundedReadResult result = readBoundedFile(file, kSmallStateFileMaxBytes, content);
  if (result != BoundedReadResult::ok) {
    TARVO_LOG_WITH(versionLogHandle_, error)
        << "Error reading " << file << " (" << boundedReadText(result, kSmallStateFileMaxBytes)
        << ")";
    return false;
  }
  if (const std::optional<Version> parsed = Version::parse(content)) version = *parsed;
  TARVO_LOG_WITH(versionLogHandle_, trace) << "Read file " << file << " of size " << content.size();
  return true;
}

void TarvoApplication::writeVersionFile() {
  std::string dir;
  if (!userDataDir(dir)) return;
  // Replaced, not written through: whatever sits at the name (a FIFO, a damaged file) goes.
  std::string error;
  if (!replaceFileContent(dir + "/version.txt", Version::current().toString(), false, error)) {
    TARVO_LOG_WITH(versionLogHandle_, error) << "Could not write version file: " << error;
  }
}

bool TarvoApplication::cleanUpAfterUpgrade(bool backupConfig, const std::string& configFileName) {
  TLOG(trace) << "Cleaning up cached data after binary upgrade";
  std::string dir;
  if (!userDataDir(dir)) return false;
  boost::system::error_code ec;
  // Failed removals are logged and passed over, so a leftover cache does not stop the start-up.
  fs::remove_all(dir + "/html_dd", ec);
  if (ec) TLOG(warn) << "Could not remove HTML dd cache";
  ec.clear();
  fs::remove_all(dir + "/skins", ec);
  if (ec) TLOG(warn) << "Could not remove skin cache";
  if (backupConfig) {
    const std::string config = dir + "/" + configFileName;
    ec.clear();
    // The old backup goes first, even if it is a directory, which a file could not be renamed
    // onto. When there is no configuration file yet, the rename below fails and only a warning
    // results.
    fs::remove_all(config + ".bak", ec);
    if (ec) TLOG(warn) << "Could not remove old config backup";
    ec.clear();
    fs::rename(config, config + ".bak", ec);
    if (ec) TLOG(warn) << "Could not backup config file";
  }
  return true;
}

bool TarvoApplication::readConfiguration(const std::string& configFileName) {
  std::string dir;
  // Start-up has found the directory before; without one there is nowhere to read from.
  if (!userDataDir(dir)) return false;
  const std::string target = dir + "/" + configFileName;
  if (isMissing(target)) {
    std::string resourceDir;
    const std::string relative = "configuration/" + configFileName;
    if (CommonEnvironment::instance()->findStaticResourceDir(resourceDir, relative)) {
      boost::system::error_code ec;
      // Without an overwrite option an existing target is not replaced, even if isMissing
      // misjudged it. A failed copy is not reported here; the read below decides the result.
      fs::copy_file(resourceDir + "/" + relative, target, fs::copy_options::none, ec);
    }
  }
  return Configuration::read(dir, true, configFileName);
}

}  // namespace tarvo
