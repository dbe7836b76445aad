// What the client knows about a device: texts keyed by a one-byte kind (version, URL, attach
// port, local-connection flags, fingerprint), exactly as the device sent them. A value type.
// Look up entries with findStringByKey / containsKey (util/buffer.h) on entries().
// Also the client peer's two host-name checks: the device-domain test and the wildcard
// certificate-name match. The suffix test they build on is `endsWith` of util/util.h.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "util/printable.h"

namespace tarvo {

struct MicroInfoKey {
  enum : std::uint8_t {
    VERSION = 1,
    URL = 2,
    ATTACH_PORT = 3,
    LOCAL_CONNECTION = 4,
    FP = 5,
    LOCAL_CONNECTION_PSK = 6,
  };
};

class MicroInfo : public Printable {
 public:
  using Entries = std::map<std::uint8_t, std::string>;

  // Stores value under key, replacing an earlier one.
  void set(std::uint8_t key, std::string value) { entries_[key] = std::move(value); }
  const Entries& entries() const { return entries_; }
  Entries& entries() { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Each entry in key order as its label and its value, no separator, no line end:
  // ",microVERSION:2.1,microLOCAL_CONNECTION_PSK:1"; other keys as "," key ":".
  void print(std::ostream& out) const override;

  friend bool operator==(const MicroInfo& a, const MicroInfo& b) {
    return a.entries_ == b.entries_;
  }
  friend bool operator!=(const MicroInfo& a, const MicroInfo& b) { return !(a == b); }

 private:
  Entries entries_;
};

// True when `host` ends with one of the built-in device-domain suffixes (all under
// "tarvo.invalid", so no real domain qualifies); byte-exact, and a host equal to a suffix is
// not under it. Such hosts may take the reduced-crypto path of the connection factory.
bool isKnownDeviceDomain(const std::string& host);
// The built-in device-domain suffixes, each beginning with '.', in the order they are tried.
const std::vector<std::string>& knownDeviceDomains();

// True when `text` is present, not empty and starts with '*'.
bool isWildcardPattern(const char* text);
bool isWildcardPattern(const std::string& text);

// Certificate-name match: `pattern` is "*." followed by a non-empty rest, and `host` is one
// non-empty label without '.', then '.', then that rest; letter case is ignored. So "*.xy"
// matches "abc.xy" but not "xy", "a.b.xy" or "abc.xy.zz"; "*xy" and names without '*' match
// nothing.
bool matchesWildcardSuffix(const std::string& host, const std::string& pattern);

}  // namespace tarvo
