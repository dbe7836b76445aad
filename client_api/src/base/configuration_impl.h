// The configuration's items and the text of the configuration file (reading lines, rendering).
// Internal to the configuration; tests and the fuzz target use it directly.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "base/configitem.h"
#include "base/configuration_keys.h"

namespace tarvo {

// The one protocol version the library speaks, and the range it accepts.
constexpr int kProtocolVersionDefault = 2;
constexpr int kProtocolVersionMin = 2;
constexpr int kProtocolVersionMax = 2;

// Removes leading and trailing space characters (0x20 only).
void trimSpaces(std::string& text);

class ConfigurationImpl {
 public:
  ConfigurationImpl();
  ~ConfigurationImpl();
  ConfigurationImpl(const ConfigurationImpl&) = delete;
  ConfigurationImpl& operator=(const ConfigurationImpl&) = delete;

  ConfigItem& item(ConfigKey key) const { return *items[static_cast<std::size_t>(key)]; }
  template <class Item>
  Item& itemAs(ConfigKey key) const {
    return static_cast<Item&>(item(key));
  }
  // A String item's value (or default) under the configuration lock.
  std::string stringValue(ConfigKey key, bool useDefault) const;

  // Reads and applies every line of `in`; false when the stream failed before its end.
  bool readLines(std::istream& in);
  // Applies one line (already trimmed and cut at its comment); false when it was not applied.
  bool parseLine(int lineNumber, const std::string& line);
  // Renders the whole file text; false (and a warning) when rendering failed.
  bool write(std::ostream& out) const;
  // Replaces a protocol version other than 0 and the one spoken by it, with a warning.
  void checkProtocolVersion(std::size_t index, const char* name, int value);
  // urlPortalHost = urlPortalHostName + "." + urlPortalDomain (values or defaults).
  void updatePortalHost(bool useDefault);
  // Every item back to its built-in default.
  void resetValues();

  // The configuration lock: recursive, because the URL items read other items.
  mutable std::recursive_mutex mutex;
  std::array<std::unique_ptr<ConfigItem>, kConfigKeyCount> items;
  // Comment text of protocolResponderVersion (its item points into it).
  std::string protocolComment;
};

}  // namespace tarvo
