// The process-wide publish/subscribe channel for short text notifications.
//
// Publishers call `TarvoTopicService::instance()->notify(topic, data)` from any thread; it
// queues and returns at once. One thread, "TopicNotifier", delivers the notifications one at
// a time in publishing order to the listeners registered for each topic. A listener that
// throws is logged and skipped; the others and later notifications are still delivered.
#pragma once

#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "util/singleton.h"

namespace tarvo {

// One queued notification.
struct TarvoNotification {
  TarvoNotification(const std::string& t, const std::string& d) : topic(t), data(d) {}
  std::string topic;
  std::string data;
};

class ITarvoTopicListener : public boost::enable_shared_from_this<ITarvoTopicListener> {
 public:
  // Called on "TopicNotifier". It may publish, but must not add or remove listeners: the
  // service lock is held during the call and is not recursive.
  virtual void onNotification(const std::string& topic, const std::string& data) = 0;
  virtual ~ITarvoTopicListener() = default;
};

class TarvoTopicServiceImpl;

class TarvoTopicService : public Singleton<TarvoTopicService> {
 public:
  // Starts the notifier thread. The library uses the one instance from `instance()`; a
  // private instance (tests, benchmarks) stops its thread when destroyed.
  TarvoTopicService();
  ~TarvoTopicService() override;

  // Queues the notification and returns at once; never fails.
  void notify(const std::string& topic, const std::string& data);
  // Registers `listener` for `topic` (once, however often it is added). Always true.
  // Waits while a notification is being delivered.
  bool addListener(const std::string& topic,
                   const boost::shared_ptr<ITarvoTopicListener>& listener);
  // Unregisters it; after the return it is not called again. Always true.
  bool removeListener(const std::string& topic,
                      const boost::shared_ptr<ITarvoTopicListener>& listener);

  // Number of topics that have listeners (diagnostics and tests).
  std::size_t topicCount() const;

 private:
  boost::scoped_ptr<TarvoTopicServiceImpl> impl_;
};

}  // namespace tarvo
