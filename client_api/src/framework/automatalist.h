// The message engine of one application: the registered automata, the one message queue and
// the worker threads that deliver each message to its target automaton.
//
// One message at a time per automaton: a worker try-locks the automaton's dispatch lock (after
// the map lookup released the map's lock) and, when another worker holds it, posts the message
// again 10 ms later through the owner's timer channel instead of waiting. A message whose
// target is not registered is re-addressed once to its fallback id. Idle automata are collected
// in three steps of `cleanup` (closed, pending deletion, deleted). Create with `create`; the
// workers and the timer channel hold strong references, so the list outlives both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/concurrent_queue_boost.h"
#include "framework/automata.h"
#include "framework/automatamap.h"
#include "framework/message.h"

namespace tarvo {
class TarvoBasicThread;
}

class AutomataList : public std::enable_shared_from_this<AutomataList> {
 public:
  using MessagePtr = std::shared_ptr<Message>;
  using Queue = concurrent_queue_boost<MessagePtr>;

  // A list whose queue is registered under `name`; not running, no workers, empty name_.
  static std::shared_ptr<AutomataList> create(const std::string& name);
  // Stops when still running, drops queued messages and deletes every automaton.
  ~AutomataList();
  AutomataList(const AutomataList&) = delete;
  AutomataList& operator=(const AutomataList&) = delete;

  // The application's name: prefix of log lines and of worker names.
  void setName(const std::string& name);
  const std::string& name() const { return name_; }
  // Number of workers `startWorkers` creates. True.
  bool setWorkerCount(std::int32_t count);

  // Registers an automaton (refused when one is registered under its id). Any thread.
  bool add(const std::shared_ptr<Automata>& automata);
  // The automaton under `id`, marked active now; empty when none. Any thread.
  std::shared_ptr<Automata> find(const AutomataId& id);
  // Posts a message at the tail of the queue. Any thread, any time.
  void enqueueMessage(const MessagePtr& message);
  // The queue's blocking pop; false once the queue is stopped and empty.
  bool pop(MessagePtr& message);

  // Starts the workers; false (error line) when none could be started.
  bool startWorkers();
  // Closes every automaton (they stay registered), stops the queue and joins the workers.
  // Nothing when not running. Must not be called from a worker.
  void stop();
  // Joins the workers still recorded (after `stop` there are none).
  void joinWorkers();

  // One idle-collection step: deletes what was pending, makes the closed ones pending and
  // closes the automata that timed out at `now`. Runs inside the root automaton's handler.
  void cleanup(Automata::Clock::time_point now);
  // Removes the automata `AutomataMap::removeMatching(now, mode)` selects, closes them and
  // keeps them as closed.
  void closeAndTransfer2Closed(Automata::Clock::time_point now, int mode);
  // Final teardown: closes every automaton (permanent ones last) and drops the list's
  // references, waiting up to `teardownWaitMs` for busy ones.
  void forceDeleteAll();

  Json::Value toJson() const { return map_.toJson(); }

  // Diagnostics and tests.
  std::size_t size() const { return map_.size(); }
  std::size_t closedCount() const { return closed_.size(); }
  std::size_t pendingDeleteCount() const { return pendingDelete_.size(); }
  std::uint64_t deletedTotal() const { return deletedTotal_.value(); }
  std::size_t queueSize() const { return mq_->size(); }
  bool running() const { return running_.load(); }

  // The time teardown waits for busy automata before it drops them (500 ms).
  void setTeardownWaitMs(std::int64_t milliseconds) { teardownWaitMs_ = milliseconds; }
  // The delay after which a message for a busy automaton is posted again (10 ms).
  static constexpr std::int32_t kPostponeMs = 10;
  // Queue size above which posts warn.
  static constexpr unsigned kQueueWarnSize = 1000;

 private:
  struct Worker {
    int index;
    std::unique_ptr<tarvo::TarvoBasicThread> thread;
  };

  explicit AutomataList(const std::string& name);

  // Joins (or, for the calling worker itself, detaches) the workers and forgets them.
  void joinAll(std::vector<Worker>& workers);

  // The body of one worker thread.
  void work(const std::string& workerName, int index);
  // Handles one message with the automaton's dispatch lock held.
  void handle(const std::string& workerName, const MessagePtr& message,
              const std::shared_ptr<Automata>& automata);
  // Deletes the pending automata whose lock is free; the running total of deletions.
  std::uint64_t deletePending(bool keepPermanent);
  void logCounts(std::uint64_t deleted);
  void moveClosedToPending();

  std::int32_t workerCount_ = 0;
  std::shared_ptr<Queue> mq_;
  AutomataMap map_;
  std::vector<Worker> workers_;
  // Touched only by the collection step (one at a time, under the root's dispatch lock) and by
  // teardown after the workers ended.
  std::vector<std::shared_ptr<Automata>> closed_;
  std::vector<std::shared_ptr<Automata>> pendingDelete_;
  std::mutex stateLock_;  // guards workerCount_, running_ changes and workers_
  std::string name_;
  std::atomic<bool> running_{false};
  LockedCounter deletedTotal_;
  std::int64_t teardownWaitMs_ = 500;
};
