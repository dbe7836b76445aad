// File access of the configuration reader: whole-file reads that tell a read error from the
// end of the file, and replacement of a file that cannot leave it half written.
#pragma once

#include <string>

namespace tarvo {

// Reads the whole file. False when it cannot be opened or read (a directory included);
// `content` then holds what was read so far.
bool readFileContent(const std::string& path, std::string& content);

// Writes `content` to a new file beside `path` and renames it over `path` (following a
// symbolic link at `path` to its target). The new file keeps the old one's permissions (a new
// file gets the process's umask); `ownerOnly` drops the group and other bits. On failure `path`
// is unchanged and `error` tells why.
bool replaceFileContent(const std::string& path, const std::string& content, bool ownerOnly,
                        std::string& error);

}  // namespace tarvo
