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
  auto saved = std::make_shared<Variables>(variables);
  saved->erase(kNeverSaved);
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    it->second.variables = std::move(saved);
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return;
  }
  recency_.push_front(id);
  sessions_[id] = Entry{std::move(saved), recency_.begin()};
  while (sessions_.size() > kMaxSessions) {
    sessions_.erase(recency_.back());
    recency_.pop_back();
  }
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

void WebSessionStore::clearForTesting() {
  const std::lock_guard<std::mutex> guard(mutex_);
  sessions_.clear();
  recency_.clear();
}

}  // namespace tarvo
