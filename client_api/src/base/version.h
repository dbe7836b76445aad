// The library's version number: major.minor.patch with optional pre-release and build texts.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tarvo {

class Version {
 public:
  Version() = default;
  // Three numbers and a suffix ("-pre+build"); parts of the suffix that are not found stay absent.
  Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const std::string& suffix);
  Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
          std::optional<std::string> preRelease, std::optional<std::string> build);

  // The running library's version: 4.3.0+24671.
  static Version current();
  static const char* productName() { return "Tarvo"; }
  static std::uint32_t minorNumber() { return 3; }

  // A version when `text` begins with "N.N.N" (each fitting 32 bits), else nothing. An optional
  // "-pre" and "+build" follow; anything after the last part taken is ignored.
  static std::optional<Version> parse(const std::string& text);

  std::string suffix() const;
  std::string toString() const;

  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> preRelease;
  std::optional<std::string> build;
};

// Ordering by major, minor and patch only; the texts take no part.
bool operator<(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);

std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace tarvo
