// Zip archives for tests and benchmarks, written with minizip's writing interface: ordinary
// and directory members under any name (also names an unpacker must refuse), a member whose
// compressed bytes are garbage, a member that declares a smaller size than it inflates to, and
// large runs of zeros written without holding them in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::testing {

struct ZipMember {
  enum class Kind {
    Normal,     // `data` deflated (a name ending in '/' makes a directory member)
    Stored,     // `data` stored without compression
    Corrupt,    // compressed bytes that do not inflate
    LyingSize,  // `data` deflated, its size declared as 1 byte
    Zeros,      // `zeros` zero bytes, deflated in pieces
  };
  std::string name;
  std::string data;
  Kind kind = Kind::Normal;
  std::uint64_t zeros = 0;
};

// Writes the archive (replacing a file at `path`); false when minizip or zlib fails.
bool writeZip(const std::string& path, const std::vector<ZipMember>& members);

// The usual member.
inline ZipMember member(const std::string& name, const std::string& data = std::string()) {
  return ZipMember{name, data, ZipMember::Kind::Normal, 0};
}

}  // namespace tarvo::testing
