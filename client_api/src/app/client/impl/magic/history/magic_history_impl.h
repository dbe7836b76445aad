// The browsing history's file access and its topic listener (shared between the history and
// the topic service's listener set).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/topic/tarvo_topic_service.h"

namespace tarvo {

class MagicHistoryImpl : public ITarvoTopicListener {
 public:
  static constexpr const char* kConnectedTopic = "topicConnectedToRemote";

  // "topicConnectedToRemote": add(data); other topics are ignored.
  void onNotification(const std::string& topic, const std::string& data) override;

  void getAll(std::vector<std::string>& hosts);
  bool add(const std::string& host);

 private:
  // With mutex_ held: the file's trimmed lines, each once, without `excluded`; unchanged when
  // there is no data directory, empty without a file.
  void read(std::vector<std::string>& hosts, const std::string& excluded);

  std::mutex mutex_;
};

}  // namespace tarvo
