// The page variables saved for each browser's web session, so that successive pages of one
// browser (links carrying "_session_id") share them. Process-wide; every access is made under
// one mutex. At most kMaxSessions sessions are kept, the least recently used dropped first;
// a variable named "password" is never saved.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo {

class WebSessionStore {
 public:
  using Variables = std::map<std::string, std::string>;
  static constexpr std::size_t kMaxSessions = 1000;

  // Made on first use (any thread), kept until the process ends.
  static WebSessionStore& instance();

  // The saved variables of `id` (the session becomes the most recently used); null when none.
  std::shared_ptr<const Variables> find(const std::string& id);
  // Replaces the saved variables of `id` ("password" left out); drops the least recently used
  // session beyond kMaxSessions.
  void store(const std::string& id, const Variables& variables);
  // A new id: 32 lowercase letters drawn from the library's random source. False when the
  // source fails.
  static bool newSessionId(std::string& id);

  std::size_t size();
  void clearForTesting();

 private:
  WebSessionStore() = default;

  struct Entry {
    std::shared_ptr<const Variables> variables;
    std::list<std::string>::iterator recency;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::list<std::string> recency_;  // most recent first
};

}  // namespace tarvo
