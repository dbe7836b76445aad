// The connection id carried in every packet header.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace tarvo {

struct Nsi {
  std::uint32_t cp = 0;         // the client peer's part
  std::uint32_t sp = 0;         // the server peer's part
  std::uint64_t extension = 0;  // sent only when the header flag 0x80 is set
};

inline bool operator==(const Nsi& a, const Nsi& b) {
  return a.cp == b.cp && a.sp == b.sp && a.extension == b.extension;
}
inline bool operator!=(const Nsi& a, const Nsi& b) { return !(a == b); }

// Writes "(" cp "." sp "." extension ")", all in decimal, e.g. (1001.7.0).
std::ostream& operator<<(std::ostream& out, const Nsi& nsi);

}  // namespace tarvo
