#include "app/client/impl/magic/web_session_store.h"

#include "crypto/random.h"

namespace tarvo {

namespace {

constexpr std::size_t kIdLength = 32;
// Form fields that carry a password are never kept beyond their request.
constexpr const char* kNeverSaved = "password";

}  // namespace

WebSessionStore& WebSessionStore::instance() {
  static WebSessionStore* store = new WebSessionStore;  // used by requests until the end
  return *store;
}

std::shared_ptr<const WebSessionStore::Variables> WebSessionStore::find(const std::string& id) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.variables;
}

void WebSessionStore::store(const std::string& id, const Variables& variables) {
  // Only what fits is copied: a large posted value is never held beyond its request.
  auto saved = std::make_shared<Variables>();
  std::size_t bytes = id.size() + kEntryBytes;
  for (const auto& [name, value] : variables) {
    const std::size_t cost = name.size() + value.size() + kEntryBytes;
    if (name == kNeverSaved || cost > kMaxVariableBytes) continue;
    if (bytes + cost > kMaxSessionBytes) continue;
    saved->emplace_hint(saved->end(), name, value);
    bytes += cost;
  }
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    bytes_ = bytes_ - it->second.bytes + bytes;
    it->second.variables = std::move(saved);
    it->second.bytes = bytes;
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  } else {
    recency_.push_front(id);
    sessions_[id] = Entry{std::move(saved), bytes, recency_.begin()};
    bytes_ += bytes;
  }
  // The session just stored is the most recent, and fits alone: it is never the one dropped.
  while (sessions_.size() > kMaxSessions || bytes_ > kMaxStoreBytes) dropOldest();
}

void WebSessionStore::dropOldest() {
  const auto it = sessions_.find(recency_.back());
  bytes_ -= it->second.bytes;
  sessions_.erase(it);
  recency_.pop_back();
}

bool WebSessionStore::newSessionId(std::string& id) {
  unsigned char bytes[kIdLength];
  Random random(false);
  if (random.fillBytes(bytes, sizeof bytes) != 1) return false;
  std::string made(kIdLength, 'a');
  for (std::size_t i = 0; i < kIdLength; ++i) made[i] = static_cast<char>('a' + bytes[i] % 26);
  id = made;
  return true;
}

std::size_t WebSessionStore::size() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}

std::size_t WebSessionStore::bytes() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return bytes_;
}

void WebSessionStore::clearForTesting() {
  const std::lock_guard<std::mutex> guard(mutex_);
  sessions_.clear();
  recency_.clear();
  bytes_ = 0;
}

}  // namespace tarvo
