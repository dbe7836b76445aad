/*
 * Converts configuration values between text and their types. The typed parsers serve both the
 * constructors, which read the built-in default, and the parse methods, so both kinds of text
 * follow the same rules. The scalar parsers report bad text by returning false and leave the
 * output untouched; the list parser instead returns true with an empty list. A URL item stores
 * only its path and asks its owner for scheme and host when the full URL is wanted.
 */
#include "base/configitem.h"

#include <cstdlib>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>

#include "base/configuration_impl.h"
#include "base/nameutil.h"

namespace tarvo {

namespace {

// A number in the classic locale that uses the whole text.
template <class N>
bool extractWhole(const std::string& text, N& out) {
  // Leading white space is skipped, but the number must end the text: " 12" passes, while "12 "
  // and "12x" stop before the end and fail. Empty or overflowing text sets the fail bit. The
  // classic locale keeps the result independent of the process's locale.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  N number{};
  in >> number;
  if (in.fail() || !in.eof()) return false;
  out = number;
  return true;
}

// Tab to carriage return is one unbroken ASCII range. Spelled out so that the answer does not
// depend on the C locale, as std::isspace does.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The four ASCII ranges that lie around the digits and the two letter blocks.
bool isAsciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Parses a built-in default with the parser that also reads configured text. A failure ends the
// process while the item is being constructed.
template <class T, class Parser>
T builtInValue(const char* text, Parser parser) {
  T value{};
  // The key table is ours: a default that does not parse is a programming error.
  if (!parser(text, value)) std::abort();
  return value;
}

}  // namespace

// Accepts 0 to `max` and leaves `out` alone otherwise: with a `max` of 255, "255" is stored and
// "256" returns false.
bool parseConfigUnsigned(const std::string& text, std::uint32_t max, std::uint32_t& out) {
  // Stream extraction would wrap "-1" round to the largest number.
  for (unsigned char c : text) {
    if (isAsciiSpace(c)) continue;
    if (c == '-') return false;
    break;
  }
  std::uint32_t number = 0;
  if (!extractWhole(text, number) || number > max) return false;
  out = number;
  return true;
}

bool parseConfigInt(const std::string& text, int& out) { return extractWhole(text, out); }

// Tries the words first, in any letter case, then falls back to an unsigned number where non-zero
// means true: "2" gives true, "00" gives false, and "-1" or "maybe" is rejected.
bool parseConfigBool(const std::string& text, bool& out) {
  const std::string lower = toLowerCopy(text);
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
    out = true;
    return true;
  }
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
    out = false;
    return true;
  }
  std::uint32_t number = 0;
  if (!parseConfigUnsigned(text, std::numeric_limits<std::uint32_t>::max(), number)) return false;
  out = number != 0;
  return true;
}

// Splits at ASCII space and punctuation, so "1, 2;3" gives 1, 2 and 3. One bad entry empties the
// whole list: "1,x,3" yields no numbers, yet the function still returns true. Signs are separators
// too, so entries are never negative.
bool parseConfigList(const std::string& text, std::vector<int>& out) {
  std::vector<int> numbers;
  std::string token;
  bool valid = true;
  auto flush = [&] {
    // Neighbouring separators, as in ", ", leave an empty token, which adds no entry.
    if (token.empty()) return;
    int number = 0;
    if (!parseConfigInt(token, number)) valid = false;
    numbers.push_back(number);
    token.clear();
  };
  for (unsigned char c : text) {
    if (isAsciiSpace(c) || isAsciiPunct(c)) {
      flush();
    } else {
      token.push_back(static_cast<char>(c));
    }
  }
  // The last number has no separator behind it to flush it.
  flush();
  if (!valid) numbers.clear();
  out = std::move(numbers);
  return true;
}

// ---- ConfigBool ----

ConfigBool::ConfigBool(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<bool>(builtIn, parseConfigBool)) {}

std::string ConfigBool::toString(bool useDefault) const {
  return (useDefault ? defaultValue : value) ? "1" : "0";
}

bool ConfigBool::parse(const std::string& text, bool& out) const {
  return parseConfigBool(text, out);
}

// ---- ConfigByte ----

namespace {
bool parseByte(const std::string& text, std::uint8_t& out) {
  // Read into a wide integer first: stream extraction into a uint8_t would take a single
  // character, turning "65" into the code of '6'.
  std::uint32_t number = 0;
  if (!parseConfigUnsigned(text, 0xFF, number)) return false;
  out = static_cast<std::uint8_t>(number);
  return true;
}

bool parseWord(const std::string& text, std::uint16_t& out) {
  std::uint32_t number = 0;
  // The range check comes before the cast, so "65536" is rejected and not cut down to 0.
  if (!parseConfigUnsigned(text, 0xFFFF, number)) return false;
  out = static_cast<std::uint16_t>(number);
  return true;
}

bool parseSize(const std::string& text, std::uint32_t& out) {
  return parseConfigUnsigned(text, std::numeric_limits<std::uint32_t>::max(), out);
}

// Any text is valid, the empty one included.
bool parseText(const std::string& text, std::string& out) {
  out = text;
  return true;
}
}  // namespace

ConfigByte::ConfigByte(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<std::uint8_t>(builtIn, parseByte)) {}

std::string ConfigByte::toString(bool useDefault) const {
  return std::to_string(static_cast<unsigned>(useDefault ? defaultValue : value));
}

bool ConfigByte::parse(const std::string& text, std::uint8_t& out) const {
  return parseByte(text, out);
}

// ---- ConfigWord ----

ConfigWord::ConfigWord(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<std::uint16_t>(builtIn, parseWord)) {}

std::string ConfigWord::toString(bool useDefault) const {
  return std::to_string(static_cast<unsigned>(useDefault ? defaultValue : value));
}

bool ConfigWord::parse(const std::string& text, std::uint16_t& out) const {
  return parseWord(text, out);
}

// ---- ConfigInt ----

ConfigInt::ConfigInt(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<int>(builtIn, parseConfigInt)) {}

std::string ConfigInt::toString(bool useDefault) const {
  return std::to_string(useDefault ? defaultValue : value);
}

bool ConfigInt::parse(const std::string& text, int& out) const { return parseConfigInt(text, out); }

// ---- ConfigSize ----

ConfigSize::ConfigSize(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<std::uint32_t>(builtIn, parseSize)) {}

std::string ConfigSize::toString(bool useDefault) const {
  return std::to_string(useDefault ? defaultValue : value);
}

bool ConfigSize::parse(const std::string& text, std::uint32_t& out) const {
  return parseSize(text, out);
}

// ---- ConfigString ----

ConfigString::ConfigString(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtIn) {}

std::string ConfigString::toString(bool useDefault) const {
  return useDefault ? defaultValue : value;
}

bool ConfigString::parse(const std::string& text, std::string& out) const {
  return parseText(text, out);
}

// ---- ConfigUrlStr ----

ConfigUrlStr::ConfigUrlStr(bool isModifiable, const char* builtIn, const ConfigurationImpl* owner)
    : ConfigValue(isModifiable, builtIn), owner_(owner) {}

// Gives the stored path alone; fullUrl adds scheme and host.
std::string ConfigUrlStr::fileText(bool useDefault) const {
  return useDefault ? defaultValue : value;
}

bool ConfigUrlStr::parse(const std::string& text, std::string& out) const {
  return parseText(text, out);
}

std::string ConfigUrlStr::fullUrl(bool useDefault) const {
  std::string url = owner_->stringValue(ConfigKey::portalUrlScheme, useDefault);
  url += owner_->stringValue(
      useDownloadHost ? ConfigKey::urlDownloadHost : ConfigKey::urlPortalHost, useDefault);
  std::string path;
  {
    // The path is copied under the owner's mutex; the slash handling below then works on the copy
    // without the lock.
    std::lock_guard<std::recursive_mutex> guard(owner_->mutex);
    path = get(useDefault);
  }
  if (!path.empty()) {
    // Adds a slash only where the path lacks one, so "help" and "/help" give the same URL. An
    // empty path leaves the URL ending at the host.
    if (path[0] != '/') url += '/';
    url += path;
  }
  return url;
}

// ---- ConfigListInt ----

ConfigListInt::ConfigListInt(bool isModifiable, const char* builtIn)
    : ConfigValue(isModifiable, builtInValue<std::vector<int>>(builtIn, parseConfigList)) {}

// Commas go between entries only, giving text such as "1,2,3" that parseConfigList reads back. An
// empty list becomes empty text, which parses to an empty list again.
std::string ConfigListInt::toString(bool useDefault) const {
  const std::vector<int>& list = useDefault ? defaultValue : value;
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(list[i]);
  }
  return text;
}

bool ConfigListInt::parse(const std::string& text, std::vector<int>& out) const {
  return parseConfigList(text, out);
}

}  // namespace tarvo
