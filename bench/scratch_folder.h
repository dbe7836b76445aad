// Temporary folders of a benchmark process. Each goes, with everything in it, when the process
// exits; a set-up that cannot go on ends the process through `fail` (an exit, which removes
// them) rather than through abort (which would leave them).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace benchsupport {

namespace detail {
struct ScratchFolders {
  std::mutex mutex;
  std::vector<std::string> paths;
};
// Never destroyed: the exit handler runs after static destructors may have begun.
inline ScratchFolders& scratchFolders() {
  static auto* folders = new ScratchFolders;
  return *folders;
}
inline void removeScratchFolders() {
  ScratchFolders& folders = scratchFolders();
  std::lock_guard<std::mutex> guard(folders.mutex);
  for (const std::string& path : folders.paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  folders.paths.clear();
}
}  // namespace detail

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", why.c_str());
  std::exit(1);
}

// A new folder "/tmp/<prefix>XXXXXX", removed when the process exits; ends the process when it
// cannot be made.
inline std::string scratchFolder(const std::string& prefix) {
  static const bool registered = std::atexit(detail::removeScratchFolders) == 0;
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (!registered || ::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
  detail::ScratchFolders& folders = detail::scratchFolders();
  std::lock_guard<std::mutex> guard(folders.mutex);
  folders.paths.push_back(pattern);
  return pattern;
}

}  // namespace benchsupport
