/*
 * Reads, prints and compares version numbers. Parsing takes three dotted numbers from a moving
 * position and hands the rest to the suffix reader, which the constructor with a suffix text also
 * uses. Printing goes through the stream operator, which puts the same pieces back together. The
 * other comparisons all derive from operator<.
 */
#include "base/version.h"

#include <sstream>
#include <tuple>

namespace tarvo {

namespace {

bool isSuffixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// Reads one decimal number that fits in 32 bits at `pos`.
bool readNumber(const std::string& text, std::size_t& pos, std::uint32_t& value) {
  const std::size_t start = pos;
  std::uint64_t v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the digits run:
    // 4294967295 passes, 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return false;
    ++pos;
  }
  value = static_cast<std::uint32_t>(v);
  return pos > start;
}

// Reads an optional "<marker><chars>" part at `pos`; stops (part absent) when the marker is
// not followed by at least one suffix character.
std::optional<std::string> readPart(const std::string& text, std::size_t& pos, char marker) {
  if (pos >= text.size() || text[pos] != marker) return std::nullopt;
  std::size_t end = pos + 1;
  while (end < text.size() && isSuffixChar(text[end])) ++end;
  if (end == pos + 1) return std::nullopt;
  std::string part = text.substr(pos + 1, end - pos - 1);
  pos = end;
  return part;
}

// Reads "-pre" then "+build"; a marker not followed by text ends the reading.
void readSuffix(const std::string& text, std::size_t pos, Version& version) {
  // '-' is itself a suffix character and '+' is not, so "-rc-1+77" gives "rc-1" and "77".
  version.preRelease = readPart(text, pos, '-');
  if (!version.preRelease && pos < text.size() && text[pos] == '-') return;
  version.build = readPart(text, pos, '+');
}

}  // namespace

Version::Version(std::uint32_t ma, std::uint32_t mi, std::uint32_t pa,
                 const std::string& suffixText)
    : major(ma), minor(mi), patch(pa) {
  readSuffix(suffixText, 0, *this);
}

Version::Version(std::uint32_t ma, std::uint32_t mi, std::uint32_t pa,
                 std::optional<std::string> pre, std::optional<std::string> b)
    : major(ma), minor(mi), patch(pa), preRelease(std::move(pre)), build(std::move(b)) {}

// The 3 repeats the literal in minorNumber(), so the two must change together.
Version Version::current() { return Version(4, 3, 0, std::nullopt, std::string("24671")); }

std::optional<Version> Version::parse(const std::string& text) {
  Version v;
  std::size_t pos = 0;
  if (!readNumber(text, pos, v.major) || pos >= text.size() || text[pos++] != '.')
    return std::nullopt;
  // The bounds test must come before `text[pos++]`, which also steps over the dot. "4.3" ends
  // here, as no dot follows the 3.
  if (!readNumber(text, pos, v.minor) || pos >= text.size() || text[pos++] != '.')
    return std::nullopt;
  if (!readNumber(text, pos, v.patch)) return std::nullopt;
  readSuffix(text, pos, v);
  return v;
}

std::string Version::suffix() const {
  std::string text;
  // Parts handed directly to the constructor are not checked against the suffix characters, so
  // such a text need not parse back to the same parts.
  if (preRelease) text += "-" + *preRelease;
  if (build) text += "+" + *build;
  return text;
}

std::string Version::toString() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

bool operator<(const Version& a, const Version& b) {
  return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}
bool operator>(const Version& a, const Version& b) { return b < a; }
// Neither being less counts as equal: 4.3.0-beta equals 4.3.0+24671.
bool operator==(const Version& a, const Version& b) { return !(a < b) && !(b < a); }
bool operator!=(const Version& a, const Version& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.major << "." << version.minor << "." << version.patch << version.suffix();
}

}  // namespace tarvo
