// Shared pieces of the certificate store and file cache tests: file modes, folder listings and
// the log lines of a capture.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "support/log_capture.h"

namespace tarvo::test {

// Permission bits of `path` (not following a final link); -1 when it does not exist.
inline int fileMode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

inline bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

inline bool pathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Names of the entries of `dir`, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Index of the first captured message containing `text`, or -1.
inline int lineIndex(const LogCapture& capture, const std::string& text) {
  const std::vector<std::string> messages = capture.messages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarvo::test
