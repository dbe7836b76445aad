// The blocking producer/consumer queue through which all hand-over between the library's
// threads goes, and the process-wide registry of queue diagnostics.
//
// Unbounded FIFO; producers never wait beyond a short critical section; consumers block until
// an element arrives or the queue is stopped. Stopping is final and wakes every consumer; a
// stopped queue can still be drained. No log record is written while the queue's lock is held.
// A push signals only when a consumer waits. The size shown in the diagnostics is stored under
// the lock into a slot in the lock's own cache line (`clear` leaves it until the next push or
// pop); the other counters are updated after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <json/value.h>

#include "base/cpu_relax.h"
#include "base/log.h"

namespace tarvo {

namespace ConcurrentQueueRegistry {
// JSON array of {"name", "type": "boost", "suspensions", "notify_one", "size"} per live queue,
// in ascending record address; JSON null when no queue was ever made.
Json::Value toJson();
}  // namespace ConcurrentQueueRegistry

// Diagnostic record of one queue; registered in the process-wide registry while it lives.
// The size is kept in `sizeSlot`, which the queue places beside its lock (so that storing it
// under the lock costs no cache line of its own); the slot must outlive the record.
class ConcurrentQueueInfo {
 public:
  ConcurrentQueueInfo(std::string name, std::atomic<std::uint32_t>& sizeSlot);
  ~ConcurrentQueueInfo();
  ConcurrentQueueInfo(const ConcurrentQueueInfo&) = delete;
  ConcurrentQueueInfo& operator=(const ConcurrentQueueInfo&) = delete;

  void countSuspension() { suspensions_.fetch_add(1, std::memory_order_relaxed); }
  void countNotifyOne() { notifyOne_.fetch_add(1, std::memory_order_relaxed); }
  void setSize(std::uint32_t size) { size_.store(size, std::memory_order_relaxed); }
  void appendToName(std::string text);

  std::string name() const;
  std::uint32_t suspensions() const { return suspensions_.load(std::memory_order_relaxed); }
  std::uint32_t notifyOne() const { return notifyOne_.load(std::memory_order_relaxed); }
  std::uint32_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  friend Json::Value ConcurrentQueueRegistry::toJson();
  std::string name_;  // guarded by the registry's lock
  std::atomic<std::uint32_t> suspensions_{0};
  std::atomic<std::uint32_t>& size_;
  std::atomic<std::uint32_t> notifyOne_{0};
};

// The handle the queues log through unless their owner gives its own (module DEFAULT).
const LogHandle& defaultQueueLogHandle();

}  // namespace tarvo

template <class T>
class concurrent_queue_interface {
 public:
  virtual ~concurrent_queue_interface() = default;
  virtual void appendName(std::string text) = 0;
  virtual unsigned size() = 0;
  virtual void push(const T& item) = 0;
  virtual bool empty() = 0;
  virtual void clear() = 0;
  // Removes the oldest item, waiting at most `milliseconds` (0: no wait). False on time-out
  // and when woken by stop.
  virtual bool timedPop(T& out, int milliseconds) = 0;
  virtual bool tryPop(T& out) = 0;
  // Waits without limit; false only when the queue is stopped and empty.
  virtual bool pop(T& out) = 0;
  virtual std::optional<T> waitAndPop() = 0;
  virtual bool isStopped() = 0;
  virtual void stop() = 0;
};

class concurrent_queue_predicate {
 public:
  concurrent_queue_predicate() = default;
  concurrent_queue_predicate(const concurrent_queue_predicate&) = delete;
  concurrent_queue_predicate& operator=(const concurrent_queue_predicate&) = delete;
  virtual ~concurrent_queue_predicate() = default;
  virtual bool isStopped() = 0;
  virtual bool isEmpty() = 0;
};

template <class T>
class concurrent_queue_boost : public concurrent_queue_interface<T>,
                               public concurrent_queue_predicate {
 public:
  // `log` is the handle of the owner's source file; null makes the queue write no records.
  // `traceLocks` false suppresses the "cc lock" records (the log stage's own queue must not
  // feed itself).
  explicit concurrent_queue_boost(std::string name,
                                  const tarvo::LogHandle* log = &tarvo::defaultQueueLogHandle(),
                                  bool traceLocks = true)
      : log_(log), traceLocks_(traceLocks), info_(std::move(name), sizeSlot_) {}

  void appendName(std::string text) override { info_.appendToName(std::move(text)); }

  unsigned size() override {
    const std::lock_guard<std::mutex> guard(lock_);
    return static_cast<unsigned>(items_.size());
  }
  // The size as of the last push or pop, read without the lock (a hint: `clear` leaves it).
  unsigned sizeHint() const { return sizeSlot_.load(std::memory_order_relaxed); }

  void push(const T& item) override {
    bool waiting;
    {
      const std::unique_lock<std::mutex> guard = acquire();
      items_.push_back(item);
      noteSize();
      waiting = waiters_ != 0;
    }
    if (!waiting) return;
    info_.countNotifyOne();
    condition_.notify_one();
  }

  bool empty() override {
    const std::lock_guard<std::mutex> guard(lock_);
    return items_.empty();
  }

  void clear() override {
    const std::lock_guard<std::mutex> guard(lock_);
    std::deque<T> dropped;
    dropped.swap(items_);
    dropped.clear();
  }

  bool timedPop(T& out, int milliseconds) override {
    logLockTrace();
    std::unique_lock<std::mutex> guard(lock_);
    if (!stopped_.load() && items_.empty()) {
      if (milliseconds <= 0) return false;
      guard.unlock();
      logLockTrace();
      guard.lock();
      bool ready = false;
      ++waiters_;
      try {
        ready = condition_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                    [this] { return !(isWaitNeeded()); });
      } catch (const std::system_error&) {
      }
      --waiters_;
      if (!ready || stopped_.load()) return false;
    }
    return takeFront(out);
  }

  // Moves every item into `out`, which must be empty, under one lock; false when there were
  // none. For a consumer that takes what came in bursts.
  bool tryPopAll(std::deque<T>& out) {
    const std::unique_lock<std::mutex> guard = acquire();
    if (items_.empty()) return false;
    out.swap(items_);
    noteSize();
    return true;
  }

  bool tryPop(T& out) override {
    const std::lock_guard<std::mutex> guard(lock_);
    return takeFront(out);
  }

  bool pop(T& out) override {
    std::optional<T> item = waitAndPop();
    if (!item) return false;
    out = std::move(*item);
    return true;
  }

  std::optional<T> waitAndPop() override {
    std::unique_lock<std::mutex> guard(lock_);
    if (!stopped_.load() && items_.empty()) {
      // Counted before the wait so that the count shows a consumer that is waiting now.
      info_.countSuspension();
      ++waiters_;
      try {
        condition_.wait(guard, [this] { return !isWaitNeeded(); });
      } catch (const std::system_error&) {
      }
      --waiters_;
    }
    return takeFront();
  }

  bool isStopped() override { return stopped_.load(); }

  void stop() override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      stopped_.store(true);
    }
    if (log_ != nullptr) TARVO_LOG_WITH(*log_, trace) << "Concurrent queue stopped";
    condition_.notify_all();
  }

  const tarvo::ConcurrentQueueInfo& info() const { return info_; }

 private:
  // Predicate part: a consumer waits while the queue is running and empty.
  bool isEmpty() override { return items_.empty(); }
  bool isWaitNeeded() { return !stopped_.load() && isEmpty(); }

  // Lock held. Moves the front item out; false when there is none.
  bool takeFront(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    noteSize();
    return true;
  }
  std::optional<T> takeFront() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    noteSize();
    return item;
  }
  // Takes the lock, trying a few times before sleeping on it: a holder keeps it for a few
  // instructions, and a waiter that sleeps costs both sides a system call. Used by push and
  // tryPopAll; the other takers sleep at once (spinning consumers would take the lock's cache
  // line from the producers).
  std::unique_lock<std::mutex> acquire() {
    for (int i = 0; i < kLockTries; ++i) {
      if (lock_.try_lock()) return std::unique_lock<std::mutex>(lock_, std::adopt_lock);
      tarvo::cpuRelax();
    }
    return std::unique_lock<std::mutex>(lock_);
  }
  static constexpr int kLockTries = 64;

  // Lock held.
  void noteSize() { info_.setSize(static_cast<std::uint32_t>(items_.size())); }

  void logLockTrace() {
    if (log_ != nullptr && traceLocks_) TARVO_LOG_WITH(*log_, queue) << "cc lock";
  }

  // `info_` is declared last so that it leaves the registry before anything else goes. What a
  // push and a pop touch under the lock shares the lock's cache line.
  alignas(64) std::mutex lock_;
  std::atomic<std::uint32_t> sizeSlot_{0};  // info_'s size, stored under lock_
  int waiters_ = 0;                         // consumers inside a wait; guarded by lock_
  std::atomic<bool> stopped_{false};
  std::deque<T> items_;
  std::condition_variable condition_;
  const tarvo::LogHandle* log_;
  bool traceLocks_;
  tarvo::ConcurrentQueueInfo info_;
};
