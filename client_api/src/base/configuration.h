// The library's typed configuration and its file "tarvo_config.ini".
//
// One process-wide Configuration exists from static initialisation on. Every key has a static
// getter named like the key: `Configuration::timeoutCP()` returns the current value,
// `Configuration::timeoutCP(true)` the built-in default. Getters lock, copy and return, and may
// be called from any thread. Reading the value of a key that the file may set before
// `Configuration::read` has run ends the process (log fatal, stack dump, exit status 1); keys the
// file cannot set, and all defaults, can be read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/configitem.h"
#include "base/configuration_keys.h"

namespace tarvo {

class ConfigurationImpl;

class Configuration {
 public:
  // The process-wide configuration; never null once any file including this header has been
  // initialised.
  static Configuration* instance() { return instance_; }

#define TARVO_CONFIG_GETTER(name, cls, modifiable, def) \
  static Config##cls::Result name(bool useDefault = false);
  TARVO_CONFIG_KEYS(TARVO_CONFIG_GETTER)
#undef TARVO_CONFIG_GETTER

  // Reads "<directory>/<fileName>" ("tarvo_config.ini" when `fileName` is empty), applies its
  // lines, rewrites it when its text differs from the canonical text, applies `logSetting` and
  // checks the protocol versions. Without `force` a second call only logs. False when the file
  // exists but cannot be read (it is then left untouched). Call on one thread at a time.
  static bool read(const std::string& directory, bool force, const std::string& fileName);

  // "Tarvo": the library's folder in the user's data area.
  static const std::string& dataDirName();
  // "tarvo_config.ini"
  static std::string defaultConfigFileName();
  // The current urlScheme followed by "://".
  static std::string protocolPrefix();
  // Run-time settings, in memory only (the file is not rewritten).
  static void forceUrlScheme(const std::string& scheme);
  static void setUrlPortalDomain(const std::string& domain);
  static void setUrlPortalHostName(const std::string& hostName);

  // Back to the built-in state, as before the first read: every item at its default, no path,
  // not read. For tests.
  static void resetForTesting();

  // Full path of the configuration file; empty until `read` has run.
  std::string path() const;
  // Result of the last read.
  bool readOk() const;
  // Whether `read` has stored a path (the condition for reading modifiable keys).
  bool fileRead() const { return fileRead_.load(std::memory_order_acquire); }
  ConfigurationImpl& impl() const { return *impl_; }

 private:
  friend struct ConfigurationInitializer;
  Configuration();
  ~Configuration();

  static Configuration* instance_;
  std::unique_ptr<ConfigurationImpl> impl_;
  std::string path_;
  bool readOk_ = false;
  std::atomic<bool> fileRead_{false};
};

// Creates the configuration in the static initialisation of the first file that includes this
// header; it is never destroyed.
struct ConfigurationInitializer {
  ConfigurationInitializer();
  ~ConfigurationInitializer();
};
static ConfigurationInitializer configurationInitializer_;

}  // namespace tarvo
