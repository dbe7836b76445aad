// The browsing history: the hosts the library connected to, oldest first, newest last, in
// "history.txt" of the data directory's "data" folder. It records every host published on
// "topicConnectedToRemote"; the web UI's pages read it and add hosts of their own, and the DNS
// pre-cacher warms its newest entries. Nothing is cached: the file is the only state.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "util/singleton.h"

namespace tarvo {

class MagicHistoryImpl;

class MagicHistory : public Singleton<MagicHistory> {
 public:
  static constexpr std::size_t MAX_HISTORY_ENTRIES = 100;
  // The longest host that is recorded, in bytes.
  static constexpr std::size_t MAX_HOST_LENGTH = 255;

  ~MagicHistory() override;

  // Only creates the instance (it listens from then on).
  static void init();
  // Every host, oldest first, without duplicates or empty lines.
  void getAll(std::vector<std::string>& hosts);
  // Appends at most `count` hosts, newest first.
  void getRecent(std::vector<std::string>& hosts, std::size_t count);
  // Records `host` as the newest entry (an earlier entry of it moves to the end). A host with a
  // control character or longer than MAX_HOST_LENGTH is refused with a warn line, so a page
  // cannot forge entries; false then.
  bool add(const std::string& host);

  // The file's path ("<data dir>/data/history.txt", the folder made); false without a data dir.
  static bool historyFilePath(std::string& path);

 private:
  friend class Singleton<MagicHistory>;
  MagicHistory();

  boost::shared_ptr<MagicHistoryImpl> impl_;
};

// Registers the history with the client layer's hooks: start-up creates it, the DNS
// pre-cacher reads its newest hosts.
void registerHistoryHooks();

}  // namespace tarvo
