/*
 * Takes notifications from publishers into a queue and hands them to topic listeners on one
 * background thread. The public service forwards to an implementation whose queue, listener map
 * and stop flags live in a separate shared state, which the thread co-owns. Delivery and listener
 * changes take the same service lock, so a removed listener is not called once its removal has
 * returned. Destruction sets the stopping flag, wakes the thread, waits a bounded time for its
 * stopped flag, then either joins it or detaches it.
 */
#include "util/topic/tarvo_topic_service.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include <boost/chrono/duration.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_only.hpp>

#include "base/concurrent_queue_boost.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

using NotificationPtr = boost::shared_ptr<TarvoNotification>;
using ListenerPtr = boost::shared_ptr<ITarvoTopicListener>;
// Ordered by ownership identity: one listener object occurs at most once per topic.
using ListenerSet = std::set<ListenerPtr, boost::owner_less<ListenerPtr>>;

// The destructor waits at most about 70 x 100 ms = 7 s for the thread, for example while a
// listener is still busy.
constexpr int kStopWaits = 70;
constexpr int kStopWaitMs = 100;

}  // namespace

class TarvoTopicServiceImpl {
 public:
  TarvoTopicServiceImpl();
  ~TarvoTopicServiceImpl();

  void enqueue(const std::string& topic, const std::string& data) {
    state_->queue.push(boost::make_shared<TarvoNotification>(topic, data));
  }
  bool addListener(const std::string& topic, const ListenerPtr& listener);
  bool removeListener(const std::string& topic, const ListenerPtr& listener);
  std::size_t topicCount() const {
    boost::lock_guard<boost::mutex> guard(state_->serviceLock);
    return state_->listeners.size();
  }

 private:
  // Everything the notifier thread touches. The thread holds its own reference, so a thread
  // that could not be stopped in time never runs on freed members.
  struct State {
    // A topic has a key here only while it has at least one listener, so the map's size is the
    // topic count.
    std::map<std::string, ListenerSet> listeners;
    boost::mutex serviceLock;  // guards `listeners`; held while listeners are called
    concurrent_queue_boost<NotificationPtr> queue{"TopicService", &tarvoLogHandle_};
    boost::mutex stateLock;  // guards `stopping`
    boost::condition_variable stoppedSignal;
    bool stopping = false;
    // Set under `stateLock` so that the waiting destructor cannot miss it, yet atomic because the
    // destructor reads it again after releasing that lock.
    std::atomic<bool> stopped{false};

    bool isStopping() {
      boost::lock_guard<boost::mutex> guard(stateLock);
      return stopping;
    }
    void issueNotification(const std::string& topic, const std::string& data);
  };

  static void notifierThread(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::unique_ptr<TarvoBasicThread> thread_;
};

TarvoTopicServiceImpl::TarvoTopicServiceImpl()
    : state_(std::make_shared<State>()), thread_(std::make_unique<TarvoBasicThread>()) {
  // The lambda captures this copy and not `this`; capturing the object would leave a detached
  // thread with a dangling pointer.
  std::shared_ptr<State> state = state_;
  thread_->start("TopicNotifier", [state](const std::string&) { notifierThread(state); });
}

TarvoTopicServiceImpl::~TarvoTopicServiceImpl() {
  // A destructor cannot pass an interruption on: its waits are not interruption points.
  boost::this_thread::disable_interruption noInterruption;
  {
    // The flag goes up before the interrupt and the queue stop, so a thread woken by either one
    // finds it set at its next loop check.
    boost::lock_guard<boost::mutex> guard(state_->stateLock);
    state_->stopping = true;
  }
  thread_->interrupt();
  state_->queue.stop();

  // The wait releases `stateLock`, which the thread needs to report its end. If it has already
  // reported, the loop is not entered at all. An early wake-up uses up one of the rounds, so the
  // total can be shorter than the limit but the loop still ends.
  if (thread_->joinable()) {
    boost::unique_lock<boost::mutex> lock(state_->stateLock);
    for (int i = 0; i < kStopWaits && !state_->stopped.load(); ++i) {
      state_->stoppedSignal.wait_for(lock, boost::chrono::milliseconds(kStopWaitMs));
    }
  }
  // The flag is set just before the thread body returns, so this join waits only for its last
  // steps. A thread that is not joinable and never set the flag takes neither branch.
  if (state_->stopped.load()) {
    bool interrupted = false;
    thread_->join(&interrupted);
  } else if (thread_->joinable()) {
    TLOG(warn)
        << "Could not stop topic notifier thread before service destruction, prepare to crash";
    // Left running with its own reference to the state; it frees the state when it ends.
    thread_->detach();
  }
  thread_.reset();
  state_.reset();
}

// Runs until the stopping flag is seen, the queue's pop returns false, or an exception gets out.
// The flag is checked before each pop, so notifications still queued at shutdown are dropped,
// while one already being delivered carries on unless it is interrupted.
void TarvoTopicServiceImpl::notifierThread(const std::shared_ptr<State>& state) {
  try {
    NotificationPtr notification;
    while (!state->isStopping()) {
      if (!state->queue.pop(notification)) break;
      state->issueNotification(notification->topic, notification->data);
    }
  } catch (const boost::thread_interrupted&) {
    TLOG(trace) << "Notifier thread was interrupted";
  } catch (...) {
    TLOG(warn) << "Run-away exception in notifier thread";
  }
  TLOG(trace) << "Notifier thread stops";
  {
    // Changing the flag under the lock closes the gap between the destructor's check and its wait;
    // otherwise the signal could fall in between and cost it a full wait round.
    boost::lock_guard<boost::mutex> guard(state->stateLock);
    state->stopped.store(true);
  }
  state->stoppedSignal.notify_all();
}

void TarvoTopicServiceImpl::State::issueNotification(const std::string& topic,
                                                     const std::string& data) {
  TLOG(trace) << "Issuing notification on topic [" << topic << "]: [" << data << "]";
  // Held for the whole loop, which keeps the set's iterators valid and makes `addListener` and
  // `removeListener` wait until the last listener has returned. A slow listener therefore delays
  // them as well as later notifications.
  boost::lock_guard<boost::mutex> guard(serviceLock);
  unsigned count = 0;
  const auto entry = listeners.find(topic);
  if (entry != listeners.end()) {
    for (const ListenerPtr& listener : entry->second) {
      ++count;
      // One failing listener must not cost the others (or later notifications) delivery.
      try {
        listener->onNotification(topic, data);
      } catch (const boost::thread_interrupted&) {
        // An interruption is a request to stop, not a listener failure. Without this clause the
        // catch-all below would swallow it and the thread would go on to the next listener.
        throw;
      } catch (const std::exception& e) {
        TLOG(warn) << "Listener on topic [" << topic << "] failed: " << e.what();
      } catch (...) {
        TLOG(warn) << "Listener on topic [" << topic << "] failed";
      }
    }
  }
  TLOG(trace) << "Issued " << count << " notification(s) on topic [" << topic << "] with data ["
              << data << "]";
}

bool TarvoTopicServiceImpl::addListener(const std::string& topic, const ListenerPtr& listener) {
  boost::lock_guard<boost::mutex> guard(state_->serviceLock);
  // Creates the topic's set on first use; inserting a listener that is already there changes
  // nothing.
  state_->listeners[topic].insert(listener);
  return true;
}

bool TarvoTopicServiceImpl::removeListener(const std::string& topic, const ListenerPtr& listener) {
  boost::lock_guard<boost::mutex> guard(state_->serviceLock);
  const auto entry = state_->listeners.find(topic);
  if (entry == state_->listeners.end()) return true;
  entry->second.erase(listener);
  // Dropping the empty set keeps `topicCount` exact: with one listener on each of two topics,
  // removing one of them takes the count from 2 to 1.
  if (entry->second.empty()) state_->listeners.erase(entry);
  return true;
}

TarvoTopicService::TarvoTopicService() : impl_(new TarvoTopicServiceImpl()) {}

// Defined here because the scoped pointer needs the complete implementation type to delete it, and
// the header only declares that type.
TarvoTopicService::~TarvoTopicService() = default;

void TarvoTopicService::notify(const std::string& topic, const std::string& data) {
  impl_->enqueue(topic, data);
}

bool TarvoTopicService::addListener(const std::string& topic, const ListenerPtr& listener) {
  return impl_->addListener(topic, listener);
}

bool TarvoTopicService::removeListener(const std::string& topic, const ListenerPtr& listener) {
  return impl_->removeListener(topic, listener);
}

std::size_t TarvoTopicService::topicCount() const { return impl_->topicCount(); }

}  // namespace tarvo
