/*
 * Keeps file bytes in one process-wide map under a mutex, each entry with the file state it was
 * read under. Bytes are handed out as shared pointers, so a reader's bytes outlive the dropping of
 * their entry.
 */
#include "app/client/impl/tpt/template_files.h"

#include <utility>

namespace TPT {

TemplateFiles& TemplateFiles::instance() {
  // Never destroyed: renders may run on other threads while the process ends.
  static TemplateFiles* const files = new TemplateFiles;
  return *files;
}

std::shared_ptr<const std::string> TemplateFiles::find(const std::string& path,
                                                       const tarvo::FileState& state) {
  if (!state.exists || !state.settled) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end() || !(found->second.state == state)) return nullptr;
  return found->second.bytes;
}

void TemplateFiles::keep(const std::string& path, const tarvo::FileState& state,
                         std::shared_ptr<const std::string> bytes) {
  if (!bytes || !state.exists || !state.settled || bytes->size() > kMaxFileBytes) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto old = entries_.find(path);
  // The path's old entry goes first, so its size and place do not push out other files.
  if (old != entries_.end()) {
    bytes_ -= old->second.bytes->size();
    entries_.erase(old);
  }
  // Ends at the latest with an empty map, where a file within kMaxFileBytes fits.
  while (!entries_.empty() &&
         (entries_.size() >= kMaxFiles || bytes_ + bytes->size() > kMaxBytes)) {
    dropOldest();
  }
  bytes_ += bytes->size();
  entries_.emplace(path, Entry{state, std::move(bytes), next_++});
}

// Needs mutex_ held and a non-empty map. find leaves order alone, so frequent use does not protect
// an entry.
void TemplateFiles::dropOldest() {
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.order < oldest->second.order) oldest = it;
  }
  bytes_ -= oldest->second.bytes->size();
  entries_.erase(oldest);
}

}  // namespace TPT
