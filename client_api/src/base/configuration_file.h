// File access of the configuration reader: whole-file reads that tell a read error from the
// end of the file, and replacement of a file that cannot leave it half written.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

// Why a bounded read gave no content.
enum class BoundedReadResult { ok, cannotOpen, notRegular, tooLarge, readError };

// Reads the whole of a regular file of at most `maxBytes` bytes. Never blocks on a FIFO or a
// device (they are `notRegular`) and never holds more than `maxBytes` + 1 bytes, whatever the
// file's size claims. `content` is empty unless the result is `ok`.
BoundedReadResult readBoundedFile(const std::string& path, std::size_t maxBytes,
                                  std::string& content);

// Short text of a result for error lines ("not a regular file", "larger than 4096 bytes"...).
std::string boundedReadText(BoundedReadResult result, std::size_t maxBytes);

// The size limit of small state files of the data directory ("version.txt", "language.txt").
constexpr std::size_t kSmallStateFileMaxBytes = 4096;

// Limits of the configuration file: far above what its keys can fill, far below what would
// cost start-up time and memory.
constexpr std::size_t kConfigFileMaxBytes = 256 * 1024;
constexpr std::size_t kConfigLineMaxBytes = 8 * 1024;

// `text` with its control characters (below 0x20, and 0x7F) written as "\xNN", so a value
// from a file cannot split a log line or move the terminal's cursor.
std::string escapeControlCharacters(const std::string& text);

// Reads the whole file. False when it cannot be opened or read (a directory included);
// `content` then holds what was read so far.
bool readFileContent(const std::string& path, std::string& content);

// Writes `content` to a new file beside `path` and renames it over `path` (following a
// symbolic link at `path` to its target). The new file keeps the old one's permissions (a new
// file gets the process's umask); `ownerOnly` drops the group and other bits, from the moment
// the new file is created. On failure `path`
// is unchanged and `error` tells why.
bool replaceFileContent(const std::string& path, const std::string& content, bool ownerOnly,
                        std::string& error);

// Creates a new file with a unique name beside `target` (exclusive create), owner-only from the
// start when `ownerOnly`, else with the umask's mode. The descriptor, or -1 with errno set.
int createFileBeside(const std::string& target, bool ownerOnly, std::string& name);

}  // namespace tarvo
