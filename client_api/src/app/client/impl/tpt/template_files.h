// The bytes of template files kept across renders: a page reads the same few files (its template
// and the files it includes) every time it is shown. A file's bytes are kept with the state the
// file had when they were read (FileState: identity, size, modification time) and given out
// again only while the file still has that state, so a file changed on disk is read anew by the
// next render. A file changed within the last seconds is not kept (a further change in the same
// tick of the file system's clock would not show). Shared by every render of the process, on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_state.h"

namespace TPT {

class TemplateFiles {
 public:
  // Bounds of what is kept: files at most kMaxFileBytes long, at most kMaxFiles of them and
  // kMaxBytes in all (the files kept longest make room first).
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::size_t kMaxBytes = 8u * 1024u * 1024u;
  static constexpr std::size_t kMaxFileBytes = 1024u * 1024u;

  static TemplateFiles& instance();

  // The bytes kept for `path` when `state` (the file's state now) is the one they were read
  // under and is settled; null otherwise.
  std::shared_ptr<const std::string> find(const std::string& path, const tarvo::FileState& state);
  // Keeps `bytes`, read from `path` while it had `state` (settled, at most kMaxFileBytes long);
  // replaces what was kept for the path.
  void keep(const std::string& path, const tarvo::FileState& state,
            std::shared_ptr<const std::string> bytes);

 private:
  struct Entry {
    tarvo::FileState state;
    std::shared_ptr<const std::string> bytes;
    std::uint64_t order = 0;  // when it was kept
  };
  void dropOldest();

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace TPT
