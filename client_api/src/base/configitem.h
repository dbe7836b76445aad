// Typed configuration items: one object per key holding its current value and built-in default.
//
// Items are owned by the ConfigurationImpl and accessed under its configuration lock; nothing
// here locks by itself. Values are parsed from and printed to the text of the configuration
// file; numbers in the classic locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

class ConfigurationImpl;

class ConfigItem {
 public:
  explicit ConfigItem(bool isModifiable) : modifiable(isModifiable) {}
  virtual ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  // 0: `text` is not a valid value (item unchanged); 1: it gives the current value (item
  // unchanged); 2: the value was changed and `text` now holds the previous value's text form.
  virtual int applyText(std::string& text) = 0;
  // Parses and stores (also an equal value); false leaves the item unchanged.
  virtual bool setFromString(const std::string& text) = 0;
  // Text form of the value, or of the default when `useDefault`.
  virtual std::string toString(bool useDefault) const = 0;
  virtual bool isDefault() const = 0;
  // The text written to the configuration file.
  virtual std::string fileText(bool useDefault) const { return toString(useDefault); }
  // Back to the built-in default.
  virtual void resetToDefault() = 0;

  // The file may set the key and the writer writes it; reading the value before the file was
  // read ends the process.
  bool modifiable;
  // Lines ("## ...") written below the key in the file; not owned, null for most keys.
  const char* comment = nullptr;
};

// Ends the process (log fatal, stack dump, exit status 1) unless the configuration file has
// been read. Defined with the Configuration.
void requireConfigurationFileRead();

template <class T, class U>
class ConfigValue : public ConfigItem {
 public:
  using ValueType = T;
  using Result = T;

  ConfigValue(bool isModifiable, const T& builtIn)
      : ConfigItem(isModifiable), value(builtIn), defaultValue(builtIn) {}

  int applyText(std::string& text) override {
    T parsed{};
    if (!parse(text, parsed)) return 0;
    if (parsed == value) return 1;
    text = toString(false);
    set(parsed);
    return 2;
  }

  bool setFromString(const std::string& text) override {
    T parsed{};
    if (!parse(text, parsed)) return false;
    set(parsed);
    return true;
  }

  bool isDefault() const override { return value == defaultValue; }
  void resetToDefault() override { value = defaultValue; }

  virtual void set(U newValue) { value = newValue; }
  // True when `text` is valid for the type; `out` then holds the value.
  virtual bool parse(const std::string& text, T& out) const = 0;

  // The value, or the default when `useDefault`. A modifiable item read before the
  // configuration file was read ends the process.
  const T& get(bool useDefault) const {
    if (useDefault) return defaultValue;
    if (modifiable) requireConfigurationFileRead();
    return value;
  }
  // What the key's getter returns.
  T result(bool useDefault) const { return get(useDefault); }

  T value;
  T defaultValue;
};

// Number parsers of the item types. Each accepts only a text that the number uses whole.
// "1", "true", "yes", "on" (any case) or a non-zero unsigned number give true; "0", "false",
// "no", "off" or zero give false.
bool parseConfigBool(const std::string& text, bool& out);
bool parseConfigUnsigned(const std::string& text, std::uint32_t max, std::uint32_t& out);
bool parseConfigInt(const std::string& text, int& out);
// Tokens between white-space and punctuation characters, each a signed 32-bit number; a text
// with any other token gives the empty list (and is still accepted).
bool parseConfigList(const std::string& text, std::vector<int>& out);

class ConfigBool : public ConfigValue<bool, bool> {
 public:
  ConfigBool(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, bool& out) const override;
};

class ConfigByte : public ConfigValue<std::uint8_t, std::uint8_t> {
 public:
  ConfigByte(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, std::uint8_t& out) const override;
};

class ConfigWord : public ConfigValue<std::uint16_t, std::uint16_t> {
 public:
  ConfigWord(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, std::uint16_t& out) const override;
};

class ConfigInt : public ConfigValue<int, int> {
 public:
  ConfigInt(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, int& out) const override;
};

class ConfigSize : public ConfigValue<std::uint32_t, std::uint32_t> {
 public:
  ConfigSize(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, std::uint32_t& out) const override;
};

class ConfigString : public ConfigValue<std::string, const std::string&> {
 public:
  ConfigString(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, std::string& out) const override;
};

// A portal path whose text form is the full URL: scheme, portal (or download) host and path.
class ConfigUrlStr : public ConfigValue<std::string, std::string> {
 public:
  using Result = std::string;

  // `owner` gives the scheme and host items.
  ConfigUrlStr(bool isModifiable, const char* builtIn, const ConfigurationImpl* owner);
  std::string toString(bool useDefault) const override { return fullUrl(useDefault); }
  // The stored path, unchanged.
  std::string fileText(bool useDefault) const override;
  bool parse(const std::string& text, std::string& out) const override;
  virtual std::string fullUrl(bool useDefault) const;
  std::string result(bool useDefault) const { return fullUrl(useDefault); }

  bool useDownloadHost = false;

 private:
  const ConfigurationImpl* owner_;
};

class ConfigListInt : public ConfigValue<std::vector<int>, std::vector<int>> {
 public:
  ConfigListInt(bool isModifiable, const char* builtIn);
  std::string toString(bool useDefault) const override;
  bool parse(const std::string& text, std::vector<int>& out) const override;
};

}  // namespace tarvo
