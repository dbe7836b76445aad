// What the client knows about a device: texts keyed by a one-byte kind (version, URL, attach
// port, local-connection flags, fingerprint), exactly as the device sent them. A value type.
// Look up entries with findStringByKey / containsKey (util/buffer.h) on entries().
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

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

}  // namespace tarvo
