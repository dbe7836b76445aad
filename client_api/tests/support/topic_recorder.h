// A topic listener that keeps the data of every notification it gets, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/topic/tarvo_topic_service.h"

namespace tarvo::test {

class TopicRecorder : public ITarvoTopicListener {
 public:
  void onNotification(const std::string& /*topic*/, const std::string& data) override {
    std::lock_guard<std::mutex> guard(lock_);
    data_.push_back(data);
  }
  std::vector<std::string> data() {
    std::lock_guard<std::mutex> guard(lock_);
    return data_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> data_;
};

}  // namespace tarvo::test
