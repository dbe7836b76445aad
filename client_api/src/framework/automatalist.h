// The message engine of one application: the registered automata, one FIFO mailbox per
// automaton and the worker threads that run them.
//
// A posted message goes to its target's mailbox (found through a lock-striped table, so posts
// for different automata never share a lock). A mailbox that has messages is scheduled exactly
// once on a run queue; the worker that takes it runs a bounded batch of its messages in the
// order they were posted, holding the automaton's dispatch lock for each, then puts the
// mailbox back when more are waiting. One message at a time per automaton and the posting
// order hold by construction: no worker ever waits for a busy automaton. Workers keep run
// queues of their own, steal from the others when theirs is empty, spin briefly before they
// park. A poster wakes a parked worker only when no other worker is looking for work and no
// parked worker keeps watch: while any worker is busy, one parked worker wakes every watch
// period (kWatchPeriod) and joins when a worker has stayed inside one handler since its last
// look and work is waiting, or when more mailboxes wait than there are busy workers. So a
// post pays no wake-up while others are at work, and a long or blocking handler delays other
// automata by at most about two watch periods plus the system's timer slack.
//
// A message whose target is not registered goes to the list's shared queue; a worker looks the
// target up again and re-addresses the message once to its fallback id. Messages left in the
// mailbox of an automaton that leaves the registry take the same path. Idle automata are
// collected in three steps of `cleanup` (closed, pending deletion, deleted). The list needs
// nothing of its application. Create with `create`; workers hold strong references.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

  // A list whose shared queue is registered under `name`; not running, no workers, empty name_.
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
  // Posts a message: to its target's mailbox, or to the shared queue when the target is not
  // registered. Any thread, any time; a null message is dropped (debug line).
  void enqueueMessage(const MessagePtr& message);
  // Posts several messages as `enqueueMessage` would one after the other, but takes each
  // mailbox-table stripe, mailbox and run queue lock once for the whole batch and wakes at
  // most one parked worker (by the single post's rule; the woken one wakes the next while
  // work waits). The messages of one automaton keep their order in the batch and after those
  // it posted before; null messages are dropped. Any thread, any time.
  void enqueueMessages(const std::vector<MessagePtr>& messages);
  // Blocking pop of the shared queue (messages whose target was not registered); false once
  // the queue is stopped and empty. For lists without workers (tests, tools).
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
  // Messages posted and not yet taken (mailboxes and the shared queue).
  std::size_t queueSize() const;
  bool running() const { return running_.load(); }
  // Workers parked or on their last look before parking.
  int parkedWorkers() const { return parked_.load(); }

  // The time teardown waits for busy automata before it drops them (500 ms).
  void setTeardownWaitMs(std::int64_t milliseconds) { teardownWaitMs_ = milliseconds; }
  // Queue size above which posts warn.
  static constexpr unsigned kQueueWarnSize = 1000;
  // Messages a worker runs for one automaton before it lets others have a turn.
  static constexpr int kBatch = 64;
  // How often a parked worker on watch looks at the busy ones.
  static constexpr std::chrono::microseconds kWatchPeriod{30};
  // Workers whose handlers are watched; a list with more workers wakes on every post instead.
  static constexpr int kWatchedWorkers = 64;

 private:
  struct Worker {
    int index;
    std::unique_ptr<tarvo::TarvoBasicThread> thread;
  };

  // The messages of one registered automaton; `scheduled` while it sits on a run queue or a
  // worker runs it, so that only one worker ever has it.
  struct Mailbox {
    explicit Mailbox(const std::shared_ptr<Automata>& a) : automata(a) {}
    std::weak_ptr<Automata> automata;
    std::mutex lock;
    std::deque<MessagePtr> messages;
    bool scheduled = false;
    bool detached = false;  // left the registry: what is left takes the shared queue
  };
  using MailboxPtr = std::shared_ptr<Mailbox>;

  struct alignas(64) Shard {
    std::mutex lock;
    std::unordered_map<AutomataId, MailboxPtr, ihash, iequal_to> boxes;
  };
  struct alignas(64) RunQueue {
    std::mutex lock;
    std::deque<MailboxPtr> boxes;
    std::atomic<std::size_t> size{0};  // read without the lock as a hint
  };

  static constexpr std::size_t kShards = 64;

  explicit AutomataList(const std::string& name);

  // Joins (or, for the calling worker itself, detaches) the workers and forgets them.
  void joinAll(std::vector<Worker>& workers);

  MailboxPtr findMailbox(const AutomataId& id);
  // Appends to the mailbox; false when it left the registry (the caller re-routes).
  bool deliver(const MailboxPtr& box, const MessagePtr& message);
  void postUnrouted(const MessagePtr& message);
  void detachMailbox(const std::shared_ptr<Automata>& automata);
  void schedule(MailboxPtr box);
  // Puts newly scheduled mailboxes on the run queues, each queue's lock taken once, and
  // wakes a worker when the single post's rule says so.
  void scheduleMany(std::vector<MailboxPtr>& boxes, std::size_t unrouted);
  // Wakes a parked worker when none is looking for work and none keeps watch.
  void notifyWork();
  // Parks the calling worker; the first to park while others are busy keeps watch. True when
  // it took work on its way to a long park.
  bool park(int index, MailboxPtr& box, MessagePtr& unrouted);
  // The watch's look: true when work waits behind a worker that stayed in one handler since
  // `seen` was taken (updated here), or more mailboxes wait than workers are busy.
  bool watchSaysJoin(std::vector<std::uint64_t>& seen);
  void wakeOne();
  void countPost(std::size_t count = 1);

  // The body of one worker thread and its parts.
  void work(const std::string& workerName, int index);
  // Own run queue, then the shared queue, then, when `steal`, the other run queues. Unless
  // `sure`, a queue whose lock another thread holds is passed over.
  bool findWork(int home, bool sure, bool steal, MailboxPtr& box, MessagePtr& unrouted);
  // Runs up to kBatch messages in order, then hands the mailbox back when more are waiting.
  void runMailbox(const std::string& workerName, const MailboxPtr& box);
  void route(const std::string& workerName, const MessagePtr& message);
  // Handles one message with the automaton's dispatch lock held.
  void handle(const std::string& workerName, const MessagePtr& message,
              const std::shared_ptr<Automata>& automata);
  // Deletes the pending automata whose lock is free; the running total of deletions.
  std::uint64_t deletePending(bool keepPermanent);
  void logCounts(std::uint64_t deleted);
  void moveClosedToPending();

  std::int32_t workerCount_ = 0;
  std::shared_ptr<Queue> mq_;
  alignas(64) std::atomic<std::size_t> unrouted_{0};  // items in mq_, read as a hint
  // Posted and taken messages. Takers count in slots of their own (a worker in its index's,
  // other threads in the last), so that the hand-over of a message does not bounce one
  // counter between the poster and every worker. `takenFloor_` is a recent sum of the slots:
  // posts compare against it and add the slots up only when it says the queue may be long.
  struct alignas(64) TakenSlot {
    std::atomic<std::size_t> count{0};
  };
  static constexpr std::size_t kTakenSlots = 17;
  void countTaken(std::size_t count);
  std::size_t takenTotal() const;
  alignas(64) std::atomic<std::size_t> posted_{0};
  alignas(64) std::atomic<std::size_t> takenFloor_{0};
  TakenSlot taken_[kTakenSlots];
  AutomataMap map_;
  std::unique_ptr<Shard[]> shards_;
  std::size_t runQueueCount_;
  std::unique_ptr<RunQueue[]> runQueues_;
  alignas(64) std::atomic<std::size_t> nextRunQueue_{0};
  alignas(64) std::atomic<int> searching_{0};
  alignas(64) std::atomic<int> parked_{0};
  alignas(64) std::atomic<int> live_{0};  // worker threads inside their loop
  alignas(64) std::atomic<bool> watching_{false};
  // Odd while worker i is inside a handler; each worker writes only its own.
  struct alignas(64) HandlerMark {
    std::atomic<std::uint64_t> count{0};
  };
  std::unique_ptr<HandlerMark[]> marks_;
  alignas(64) std::mutex parkLock_;
  std::condition_variable parkCondition_;
  int wakeTokens_ = 0;  // guarded by parkLock_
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
