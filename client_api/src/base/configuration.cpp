/*
 * Builds the table of configuration items from the key list macro, fills it from the text file,
 * and serves the values through one generated getter per key. A read runs in a fixed order: mark
 * the configuration as read, parse the lines into the items, derive the portal host, write the
 * file back if its text would change, then apply the log setting and the protocol version check.
 * The items, the path and the read result share one recursive mutex, so a method that holds it can
 * call another that takes it. Rejected lines are logged and skipped, and their keys keep the value
 * they had.
 */
#include "base/configuration.h"

#include <cstdlib>
#include <iomanip>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "base/configuration_file.h"
#include "base/configuration_impl.h"
#include "base/internal_error.h"
#include "base/log.h"
#include "base/nameutil.h"
#include "base/version.h"

TARVO_LOG_MODULE(CONFIG)

namespace tarvo {

namespace {

// Expanded from the same key list as the item table. parseLine and write use a position in this
// array directly as an index into items, so the order here must match the numeric values of
// ConfigKey.
const char* const kKeyNames[] = {
#define TARVO_CONFIG_KEY_NAME(name, cls, modifiable, def) #name,
    TARVO_CONFIG_KEYS(TARVO_CONFIG_KEY_NAME)
#undef TARVO_CONFIG_KEY_NAME
};
// Catches a difference in the number of entries at build time, but not a difference in their
// order.
static_assert(sizeof kKeyNames / sizeof kKeyNames[0] == kConfigKeyCount, "key table");

const char kSeparatorLine[] = "#---------------------------------------------------------------";

const char* const kHeaderLines[] = {
    "# Lines starting with '#' are treated as comments.",
    "# The last '#' and the rest of the keyValue is treated as a comment.",
    "#",
    "# WARNING:",
    "#   - This file is read and then overwritten by the program.",
    "#   - Values defined by you will be retained in the file",
    "#     only if the value is still in use.",
    "#   - When relevant, the default value is added as a comment.",
    "#",
    "# ADVICE: Changing values from default to special value",
    "#   - Write the new value after '='.",
    "#   - Remove the '#' in front of the keyValue.",
};

const char kLogfileMaxAgeComment[] =
    "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour\n"
    "##                       5:10-min 6:minute 7:10-sec 8:second\n"
    "## is overriden by a nonzero logfileMaxSize";
const char kDeviceDriverInstallationComment[] =
    "## deviceDriverInstallation values: automatic (default), always, never, force-default";
const char kClientProxyFallbackOverrideComment[] =
    "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: disable "
    "http proxy";

// Width of a changed key line before its " # default: " comment.
constexpr std::size_t kValueColumn = 49;

// Keys whose values are secrets. Lines naming them in any case are never logged.
const char* const kSecretKeyNames[] = {"gspMasterSecretKey", "deviceDummyPassword"};

// Both sides are lower-cased and the name may stand anywhere in the line, so a commented-out
// "#gspMasterSecretKey=..." matches as well as an active one.
bool namesSecret(const std::string& line) {
  const std::string lower = toLowerCopy(line);
  for (const char* name : kSecretKeyNames) {
    if (lower.find(toLowerCopy(name)) != std::string::npos) return true;
  }
  return false;
}

// Decides whether an unforced read is skipped. It is separate from fileRead_, which guards the
// getters, and resetForTesting has to clear both.
std::atomic<bool> g_configurationAlreadyRead{false};
// Counts the live ConfigurationInitializer objects, one for each source file that includes the
// header. Being initialised with a constant, it is zero before the first of them runs, whichever
// file that belongs to.
int g_initializerCount = 0;

// `"` and `&` inside a quoted path are preceded by `&`.
std::string quotedPath(const std::string& path) {
  // For example, the path a&"b becomes "a&&&"b" with the outer quotes: the & is doubled and the
  // inner quote gets one & in front.
  std::string text = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') text += '&';
    text += c;
  }
  return text + "\"";
}

// Used for log messages. If the current directory cannot be determined, the path comes back as it
// was given, still relative.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  boost::system::error_code ec;
  const boost::filesystem::path current = boost::filesystem::current_path(ec);
  return ec ? path : (current / path).string();
}

}  // namespace

const char* configKeyName(ConfigKey key) {
  const auto index = static_cast<std::size_t>(key);
  return index < kConfigKeyCount ? kKeyNames[index] : "";
}

// Strips the space character and nothing else, so tabs stay. For "  a b " first is 2 and last is
// 4, which keeps the three characters "a b". A text of spaces alone becomes empty.
void trimSpaces(std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const std::size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
}

// Called by ConfigValue::get for modifiable items. A null instance counts as not read, so such a
// read during early static initialisation is caught too.
void requireConfigurationFileRead() {
  const Configuration* configuration = Configuration::instance();
  if (configuration != nullptr && configuration->fileRead()) return;
  TARVO_INTERNAL_ERROR("The configuration file has not yet been read");
}

// ---- ConfigurationImpl ----

namespace {
// The general case drops the owner pointer. All item types share this signature so that the key
// list macro can create each of them with the same expression.
template <class Item>
std::unique_ptr<ConfigItem> makeItem(bool modifiable, const char* builtIn,
                                     const ConfigurationImpl*) {
  return std::make_unique<Item>(modifiable, builtIn);
}
// URL items need the owner for their scheme and host. The owner is still under construction when
// this runs, so its other items may not exist yet.
template <>
std::unique_ptr<ConfigItem> makeItem<ConfigUrlStr>(bool modifiable, const char* builtIn,
                                                   const ConfigurationImpl* owner) {
  return std::make_unique<ConfigUrlStr>(modifiable, builtIn, owner);
}
}  // namespace

ConfigurationImpl::ConfigurationImpl() {
#define TARVO_CONFIG_MAKE_ITEM(name, cls, modifiable, def) \
  items[static_cast<std::size_t>(ConfigKey::name)] = makeItem<Config##cls>(modifiable, def, this);
  TARVO_CONFIG_KEYS(TARVO_CONFIG_MAKE_ITEM)
#undef TARVO_CONFIG_MAKE_ITEM

  item(ConfigKey::logfileMaxAge).comment = kLogfileMaxAgeComment;
  item(ConfigKey::deviceDriverInstallation).comment = kDeviceDriverInstallationComment;
  item(ConfigKey::clientProxyFallbackOverride).comment = kClientProxyFallbackOverrideComment;
  // The text depends on constants, so it is assembled in a member string. The item keeps just the
  // c_str() pointer, so protocolComment must not be changed afterwards and must live as long as
  // the item is used.
  protocolComment = "## protocolInitiatorVersion: use 0 to get the default (" +
                    std::to_string(kProtocolVersionDefault) +
                    ")\n## protocolResponderVersion: use 0 to accept versions in [" +
                    std::to_string(kProtocolVersionMin) + "-" +
                    std::to_string(kProtocolVersionMax) + "]";
  item(ConfigKey::protocolResponderVersion).comment = protocolComment.c_str();
  // Defaults are used here because Configuration::instance_ is still null while its constructor
  // builds this object, and get(false) on a modifiable item would end the process.
  updatePortalHost(true);
}

ConfigurationImpl::~ConfigurationImpl() = default;

std::string ConfigurationImpl::stringValue(ConfigKey key, bool useDefault) const {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  return itemAs<ConfigString>(key).get(useDefault);
}

void ConfigurationImpl::updatePortalHost(bool useDefault) {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  const std::string host = item(ConfigKey::urlPortalHostName).toString(useDefault) + "." +
                           item(ConfigKey::urlPortalDomain).toString(useDefault);
  item(ConfigKey::urlPortalHost).setFromString(host);
}

void ConfigurationImpl::resetValues() {
  std::lock_guard<std::recursive_mutex> guard(mutex);
  for (auto& configItem : items) configItem->resetToDefault();
  // The loop has also put urlPortalHost back to its own built-in text, so the joined value has to
  // be derived again.
  updatePortalHost(true);
}

// Returns false for an overlong line or a stream error. The result of parseLine is ignored on
// purpose of control flow: one bad line does not stop the lines after it from being applied.
bool ConfigurationImpl::readLines(std::istream& in) {
  int lineNumber = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNumber;
    // Checked before the carriage return is removed, so that byte counts towards the limit.
    if (line.size() > kConfigLineMaxBytes) {
      TLOG(error) << "Configuration line " << lineNumber << " is longer than "
                  << kConfigLineMaxBytes << " bytes; the file is not read";
      return false;
    }
    // A file written with CR LF line ends reads the same as one with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    trimSpaces(line);
    if (line.empty()) continue;
    // Runs before the comment test, so comment lines are logged as well.
    if (!namesSecret(line)) LogLine() << escapeControlCharacters(line);
    if (line[0] == '#') continue;
    // Cutting at the last '#' lets a value contain one when a comment follows: "key=a#b # default:
    // c" leaves "key=a#b". Without a trailing comment, "key=a#b" leaves "key=a".
    const std::size_t hash = line.rfind('#');
    if (hash != std::string::npos) {
      line.erase(hash);
      trimSpaces(line);
    }
    parseLine(lineNumber, line);
  }
  // getline stops both at the end and on failure; requiring eof without bad tells a complete read
  // from a broken one.
  return in.eof() && !in.bad();
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". The key must match a name
// exactly, including case, and must belong to a modifiable item; otherwise nothing changes and
// false is returned.
bool ConfigurationImpl::parseLine(int lineNumber, const std::string& line) {
  const std::size_t equals = line.find('=');
  if (line.empty() || equals == std::string::npos) {
    TLOG(error) << "No '=' found in keyValue/item " << lineNumber;
    return false;
  }
  std::string key = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  trimSpaces(key);
  trimSpaces(value);

  std::size_t index = 0;
  while (index < kConfigKeyCount && key != kKeyNames[index]) ++index;
  if (index == kConfigKeyCount) {
    TLOG(error) << "Line/item " << lineNumber << ": Key " << escapeControlCharacters(key)
                << " is invalid";
    return false;
  }
  std::lock_guard<std::recursive_mutex> guard(mutex);
  ConfigItem& configItem = *items[index];
  if (!configItem.modifiable) {
    TLOG(error) << "Line/item " << lineNumber << ": Key " << key << " is NOT modifyable";
    return false;
  }
  // applyText overwrites its argument with the previous value when it changes the item, so it gets
  // a copy and value stays available for the messages.
  std::string text = value;
  const int applied = configItem.applyText(text);
  if (applied == 0) {
    TLOG(error) << "Line/item " << lineNumber << ": Key " << key << " has an invalid value '"
                << escapeControlCharacters(value) << "'";
    return false;
  }
  if (TLOG_ENABLED(trace)) {
    const bool secret = static_cast<ConfigKey>(index) == ConfigKey::gspMasterSecretKey;
    LogLine record;
    record << (applied == 1 ? "Configuration   " : "Configuration * ") << std::setw(23)
           << std::right << key << " = ";
    if (!secret) {
      if (applied == 1) {
        record << escapeControlCharacters(value);
      } else {
        record << escapeControlCharacters(configItem.fileText(false))
               << " (default: " << escapeControlCharacters(text) << ")";
      }
    }
  }
  return true;
}

// Renders the complete text in key order. The lock is taken for one item at a time, so a setter on
// another thread may run between two items. Any exception ends in a warning and false.
bool ConfigurationImpl::write(std::ostream& out) const {
  try {
    out << kSeparatorLine << '\n';
    for (const char* line : kHeaderLines) out << line << '\n';
    out << '\n';
    out << "# This configuration file was written by program version "
        << Version::current().toString() << '\n';
    out << kSeparatorLine << '\n';
    for (std::size_t index = 0; index < kConfigKeyCount; ++index) {
      std::lock_guard<std::recursive_mutex> guard(mutex);
      const ConfigItem& configItem = *items[index];
      if (!configItem.modifiable) continue;
      // An item at its default is written commented out. The next read skips that line, so the key
      // follows the built-in default instead of being pinned to today's text.
      if (configItem.isDefault()) {
        out << '#' << kKeyNames[index] << '=' << configItem.fileText(false) << '\n';
      } else {
        std::string line = std::string(kKeyNames[index]) + "=" + configItem.fileText(false);
        // Pads to 49 columns so the default comments line up: "key=5" has 5 characters and gets 44
        // spaces. A longer line is left as it is.
        if (line.size() < kValueColumn) line.append(kValueColumn - line.size(), ' ');
        out << line << " # default: " << configItem.fileText(true) << '\n';
      }
      if (configItem.comment != nullptr && *configItem.comment != '\0') {
        out << configItem.comment << '\n';
      }
    }
    out << kSeparatorLine << '\n';
    // Output streams record errors without throwing by default, so one check at the end covers all
    // the writes above; throwing leads to the shared handler below.
    if (!out) throw std::ios_base::failure("stream failed");
  } catch (...) {
    TLOG(warn) << "Error building the configuration file";
    return false;
  }
  return true;
}

// Zero and the default version pass. Any other value is replaced by kProtocolVersionDefault in
// memory, with a warning.
void ConfigurationImpl::checkProtocolVersion(std::size_t index, const char* name, int value) {
  if (value == 0 || value == kProtocolVersionDefault) return;
  TLOG(warn) << name << " changed from " << value << " to " << kProtocolVersionDefault;
  std::lock_guard<std::recursive_mutex> guard(mutex);
  items[index]->setFromString(std::to_string(kProtocolVersionDefault));
}

// ---- Configuration ----

Configuration* Configuration::instance_ = nullptr;

ConfigurationInitializer::ConfigurationInitializer() {
  // The first initializer to run creates the instance; later ones just count. This lets static
  // initialisers in files that include the header use the configuration.
  if (g_initializerCount++ == 0) Configuration::instance_ = new Configuration;
}

// The configuration lives until the process ends: threads may still read it.
ConfigurationInitializer::~ConfigurationInitializer() { --g_initializerCount; }

Configuration::Configuration() : impl_(std::make_unique<ConfigurationImpl>()) {}
Configuration::~Configuration() = default;

std::string Configuration::path() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return path_;
}

bool Configuration::readOk() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return readOk_;
}

// Generates one static getter per key. Result is returned by value and is built before the guard
// is released, so the caller's copy cannot change under it.
#define TARVO_CONFIG_GETTER(name, cls, modifiable, def)                  \
  Config##cls::Result Configuration::name(bool useDefault) {             \
    ConfigurationImpl& impl = instance_->impl();                         \
    std::lock_guard<std::recursive_mutex> guard(impl.mutex);             \
    return impl.itemAs<Config##cls>(ConfigKey::name).result(useDefault); \
  }
TARVO_CONFIG_KEYS(TARVO_CONFIG_GETTER)
#undef TARVO_CONFIG_GETTER

const std::string& Configuration::dataDirName() {
  static const std::string name = "Tarvo";
  return name;
}

std::string Configuration::defaultConfigFileName() { return "tarvo_config.ini"; }

std::string Configuration::protocolPrefix() { return urlScheme() + "://"; }

// Calls setFromString directly and so bypasses the modifiable test, which is made in parseLine. A
// text the item rejects leaves the old scheme in place.
void Configuration::forceUrlScheme(const std::string& scheme) {
  ConfigurationImpl& impl = instance_->impl();
  std::lock_guard<std::recursive_mutex> guard(impl.mutex);
  impl.item(ConfigKey::urlScheme).setFromString(scheme);
}

// The domain and the derived host change under one lock, so a getter on another thread cannot see
// the new domain with the old host. updatePortalHost locks again, which needs the recursive mutex.
void Configuration::setUrlPortalDomain(const std::string& domain) {
  ConfigurationImpl& impl = instance_->impl();
  std::lock_guard<std::recursive_mutex> guard(impl.mutex);
  impl.item(ConfigKey::urlPortalDomain).setFromString(domain);
  impl.updatePortalHost(false);
}

void Configuration::setUrlPortalHostName(const std::string& hostName) {
  ConfigurationImpl& impl = instance_->impl();
  std::lock_guard<std::recursive_mutex> guard(impl.mutex);
  impl.item(ConfigKey::urlPortalHostName).setFromString(hostName);
  impl.updatePortalHost(false);
}

// The instance itself stays, so pointers to it remain valid. Clearing both read flags makes the
// next unforced read work again and makes get(false) on modifiable items end the process until
// then.
void Configuration::resetForTesting() {
  Configuration& self = *instance_;
  std::lock_guard<std::recursive_mutex> guard(self.impl_->mutex);
  self.impl_->resetValues();
  self.path_.clear();
  self.fileRead_.store(false, std::memory_order_release);
  self.readOk_ = false;
  g_configurationAlreadyRead.store(false);
}

bool Configuration::read(const std::string& directory, bool force, const std::string& fileName) {
  Configuration& self = *instance_;
  ConfigurationImpl& impl = self.impl();
  // The earlier read's path and readOk_ stay untouched on this early return.
  if (g_configurationAlreadyRead.load() && !force) {
    TLOG(info) << "Reading Config file from " << directory
               << " ignored - already read: " << self.path();
    return true;
  }
  // Set before the file is opened, so a failed attempt also counts as a read and another try needs
  // force.
  g_configurationAlreadyRead.store(true);

  std::string path = directory;
  // An empty directory adds no slash, which leaves a path relative to the current directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName.empty() ? defaultConfigFileName() : fileName;
  {
    std::lock_guard<std::recursive_mutex> guard(impl.mutex);
    self.path_ = path;
    // Must come before the get(false) calls further down, which end the process for modifiable
    // items while this is false. It stays true if the file is missing or unreadable; items that no
    // line has set then keep their values.
    self.fileRead_.store(true, std::memory_order_release);
  }

  bool result = true;
  bool writeBack = false;
  std::string content;
  boost::system::error_code ec;
  const boost::filesystem::file_status status = boost::filesystem::status(path, ec);
  if (!ec && status.type() != boost::filesystem::file_not_found &&
      status.type() != boost::filesystem::status_error) {
    TLOG(info) << "Configuration: " << quotedPath(absolutePath(path));
    // Reading the whole file first tells a read error (a directory, no permission) from the
    // end of the file.
    const BoundedReadResult readResult = readBoundedFile(path, kConfigFileMaxBytes, content);
    result = readResult == BoundedReadResult::ok;
    if (!result) {
      TLOG(error) << "The configuration file " << quotedPath(absolutePath(path))
                  << " is not read: " << boundedReadText(readResult, kConfigFileMaxBytes);
    }
    if (result) {
      std::istringstream in(content);
      result = impl.readLines(in);
    }
    // Done after the last line because host name and domain may appear in any order in the file.
    if (result) impl.updatePortalHost(false);
    writeBack = result;
  } else {
    TLOG(warn) << "The configuration file: " << path << " doesn't exist";
    // Empty content always differs from the rendered text, so the comparison below leads to
    // creating the file.
    content.clear();
    writeBack = true;
  }

  if (writeBack) {
    std::ostringstream rendered;
    // Comparing with the text just read avoids touching a file that is already in the written
    // form.
    if (impl.write(rendered) && rendered.str() != content) {
      bool discDisabled = false;
      bool holdsSecret = false;
      {
        std::lock_guard<std::recursive_mutex> guard(impl.mutex);
        discDisabled = impl.itemAs<ConfigBool>(ConfigKey::disableDiscUsage).get(false);
        holdsSecret = !impl.itemAs<ConfigString>(ConfigKey::gspMasterSecretKey).get(false).empty();
      }
      if (discDisabled) {
        TLOG(info) << "Writing updated configuration file disabled (by configuration)";
      } else {
        if (content.empty()) TLOG(warn) << "Creating new configuration file: " << path;
        std::string error;
        // A failed write is logged but does not change the result, which tells whether reading
        // worked.
        if (!replaceFileContent(path, rendered.str(), holdsSecret, error)) {
          TLOG(error) << "Error writing the configuration file: " << path;
          TLOG(debug) << "Configuration file not written: " << error;
        }
      }
    }
  }

  // The log setting: words separated by white space, each optionally prefixed "-l".
  std::string logSetting;
  bool unbuffered = false;
  int initiatorVersion = 0;
  int responderVersion = 0;
  {
    // Copies the settings under the lock, so the logging calls below run without holding it.
    std::lock_guard<std::recursive_mutex> guard(impl.mutex);
    logSetting = impl.itemAs<ConfigString>(ConfigKey::logSetting).get(false);
    unbuffered = impl.itemAs<ConfigBool>(ConfigKey::logUnbuffered).get(false);
    initiatorVersion = impl.itemAs<ConfigByte>(ConfigKey::protocolInitiatorVersion).get(false);
    responderVersion = impl.itemAs<ConfigByte>(ConfigKey::protocolResponderVersion).get(false);
  }
  std::istringstream words(logSetting);
  std::string word;
  while (words >> word) {
    // "-lCONFIG" and "CONFIG" both enable "CONFIG"; a lone "-l" becomes empty and is skipped.
    if (word.compare(0, 2, "-l") == 0) word.erase(0, 2);
    trimSpaces(word);
    if (!word.empty()) logEnable(word, __FILE__, __LINE__);
  }
  if (unbuffered) logEnforceUnbuffered();

  // Runs after the write-back, so a replaced version does not alter the file written by this call.
  impl.checkProtocolVersion(static_cast<std::size_t>(ConfigKey::protocolInitiatorVersion),
                            "protocolInitiatorVersion", initiatorVersion);
  impl.checkProtocolVersion(static_cast<std::size_t>(ConfigKey::protocolResponderVersion),
                            "protocolResponderVersion", responderVersion);

  std::lock_guard<std::recursive_mutex> guard(impl.mutex);
  self.readOk_ = result;
  return result;
}

}  // namespace tarvo
