// Unpacking of zip bundles (skins, device HTML drivers) into a folder, over minizip's reading
// interface. Every unpacking in the process is serialised by one lock; callers may be on any
// thread. Archives come from devices and the network, so member names are checked before
// anything is written: nothing is ever written outside the destination folder.
#pragma once

#include <cstdint>
#include <string>

#include <minizip/unzip.h>

namespace tarvo {

// Unpacked bytes one archive may produce unless the caller gives another limit.
constexpr std::uint64_t kDefaultUnzipByteLimit = 256ull * 1024 * 1024;

// Writes every member of the archive `zipPath` below `destination` (which must exist):
// directory members as folders, file members as plain files (never links), missing parent
// folders made, existing files of the same names overwritten, nothing else removed. Stops at
// the first member that cannot be extracted (logged "Unzip failure: Could not extract file '"
// with its name) and returns false; members written before it stay. Refused, like a member
// that cannot be written: names that are absolute, hold "." or ".." components, backslashes,
// a drive letter or a 0 byte, file members without a name after their folder part, members
// longer than the name buffer, and the member whose bytes would take the archive's unpacked
// total past `byteLimit`. An archive without members gives true. Blocks while another thread
// unpacks.
bool unzipFile(const std::string& zipPath, const std::string& destination,
               std::uint64_t byteLimit = kDefaultUnzipByteLimit);

// Extracts the archive's current member below `destination`, counting its bytes against
// `budget` (reduced by what was written). False when the member is refused or cannot be
// written; a partly written file of that member is removed. Used by unzipFile.
bool extractCurrentMember(unzFile archive, const std::string& destination, std::uint64_t& budget);

// Why a member name is refused, or empty when it may be extracted below a folder.
std::string refusedMemberName(const std::string& name);

}  // namespace tarvo
