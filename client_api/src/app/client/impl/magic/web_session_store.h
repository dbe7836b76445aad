// The page variables saved for each browser's web session, so that successive pages of one
// browser (links carrying "_session_id") share them. Process-wide; every access is made under
// one mutex. Requests name any session id and carry bodies of any size, so the store is bounded
// by count and by bytes: a variable larger than kMaxVariableBytes (a posted file or text) is not
// saved, a session keeps at most kMaxSessionBytes of variables, and the least recently used
// sessions are dropped beyond kMaxSessions or kMaxStoreBytes. A variable named "password" is
// never saved.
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
  // A saved variable costs its name, its value and kEntryBytes (the map's node), a session its
  // id and kEntryBytes more.
  static constexpr std::size_t kEntryBytes = 64;
  static constexpr std::size_t kMaxVariableBytes = 8 * 1024;
  static constexpr std::size_t kMaxSessionBytes = 64 * 1024;
  static constexpr std::size_t kMaxStoreBytes = 8 * 1024 * 1024;

  // Made on first use (any thread), kept until the process ends.
  static WebSessionStore& instance();

  // The saved variables of `id` (the session becomes the most recently used); null when none.
  std::shared_ptr<const Variables> find(const std::string& id);
  // Replaces the saved variables of `id` with those that fit the bounds ("password" left out;
  // variables in name order until the session's bytes are spent); drops the least recently used
  // sessions beyond kMaxSessions or kMaxStoreBytes.
  void store(const std::string& id, const Variables& variables);
  // A new id: 32 lowercase letters drawn from the library's random source. False when the
  // source fails.
  static bool newSessionId(std::string& id);

  std::size_t size();
  // The bytes all saved sessions cost (as the bounds count them).
  std::size_t bytes();
  void clearForTesting();

 private:
  WebSessionStore() = default;

  struct Entry {
    std::shared_ptr<const Variables> variables;
    std::size_t bytes;
    std::list<std::string>::iterator recency;
  };
  void dropOldest();
  std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::list<std::string> recency_;  // most recent first
  std::size_t bytes_ = 0;
};

}  // namespace tarvo
