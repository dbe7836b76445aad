#include "framework/automatalist.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "base/cpu_relax.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "util/deadline.h"

TARVO_LOG_MODULE(AUTOMATLST)

// A record written whatever the module's mask says.
#define AL_FORCED_LOG \
  ::tarvo::LogLine(__FILE__, __LINE__, ::tarvo::LogLevel::forcd, tarvoLogHandle_.module())

namespace {

// Shared by all lists: posts above the warning size since the queue last was at or below it.
std::atomic<std::uint32_t> g_queueWarnCounter{0};

// The list and index of the worker running on this thread (null elsewhere), so that a stop
// called from a handler does not join its own thread and a worker schedules on its own queue.
thread_local const AutomataList* tl_workerList = nullptr;
thread_local int tl_workerIndex = -1;

// Rounds of looking for work before a worker parks (a few tens of microseconds).
constexpr int kSpinRounds = 64;

void pauseRound() {
  for (int i = 0; i < 16; ++i) tarvo::cpuRelax();
}

std::size_t runQueueCountFor() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, 16);
}

}  // namespace

std::shared_ptr<AutomataList> AutomataList::create(const std::string& name) {
  return std::shared_ptr<AutomataList>(new AutomataList(name));
}

AutomataList::AutomataList(const std::string& name)
    : mq_(std::make_shared<Queue>(name, &tarvoLogHandle_)),
      shards_(new Shard[kShards]),
      runQueueCount_(runQueueCountFor()),
      runQueues_(new RunQueue[runQueueCount_]),
      marks_(new HandlerMark[kWatchedWorkers]) {}

AutomataList::~AutomataList() {
  TLOG(trace) << name_ << " ~AutomataList()";
  if (running_.load()) stop();
  MessagePtr message;
  while (mq_->tryPop(message)) message.reset();
  for (std::size_t i = 0; i < runQueueCount_; ++i) runQueues_[i].boxes.clear();
  for (std::size_t i = 0; i < kShards; ++i) {
    for (auto& entry : shards_[i].boxes) entry.second->messages.clear();
  }
  forceDeleteAll();
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].boxes.clear();
}

void AutomataList::setName(const std::string& name) { name_ = name; }

bool AutomataList::setWorkerCount(std::int32_t count) {
  std::lock_guard<std::mutex> guard(stateLock_);
  workerCount_ = count;
  return true;
}

bool AutomataList::add(const std::shared_ptr<Automata>& automata) {
  if (!map_.insert(automata)) return false;
  Shard& shard = shards_[ihash()(automata->id()) % kShards];
  std::lock_guard<std::mutex> guard(shard.lock);
  shard.boxes[automata->id()] = std::make_shared<Mailbox>(automata);
  return true;
}

std::shared_ptr<Automata> AutomataList::find(const AutomataId& id) {
  std::shared_ptr<Automata> automata = map_.find(id);
  if (automata) automata->touch();
  return automata;
}

AutomataList::MailboxPtr AutomataList::findMailbox(const AutomataId& id) {
  Shard& shard = shards_[ihash()(id) % kShards];
  std::lock_guard<std::mutex> guard(shard.lock);
  auto it = shard.boxes.find(id);
  if (it == shard.boxes.end()) return nullptr;
  return it->second;
}

void AutomataList::detachMailbox(const std::shared_ptr<Automata>& automata) {
  MailboxPtr box;
  {
    Shard& shard = shards_[ihash()(automata->id()) % kShards];
    std::lock_guard<std::mutex> guard(shard.lock);
    auto it = shard.boxes.find(automata->id());
    if (it == shard.boxes.end()) return;
    // Only this automaton's own mailbox: a newer one under the same id stays.
    const std::weak_ptr<Automata>& held = it->second->automata;
    if (held.owner_before(automata) || automata.owner_before(held)) return;
    box = std::move(it->second);
    shard.boxes.erase(it);
  }
  std::deque<MessagePtr> left;
  {
    std::lock_guard<std::mutex> guard(box->lock);
    box->detached = true;
    // A scheduled mailbox is emptied by the worker that has it.
    if (!box->scheduled) left.swap(box->messages);
  }
  countTaken(left.size());
  for (MessagePtr& message : left) postUnrouted(message);
}

void AutomataList::countTaken(std::size_t count) {
  const std::size_t slot = tl_workerList == this
                               ? static_cast<std::size_t>(tl_workerIndex) % (kTakenSlots - 1)
                               : kTakenSlots - 1;
  taken_[slot].count.fetch_add(count, std::memory_order_relaxed);
}

std::size_t AutomataList::takenTotal() const {
  std::size_t total = 0;
  for (const TakenSlot& slot : taken_) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

std::size_t AutomataList::queueSize() const {
  // Taken before posted: a message is counted as posted only after it was delivered, so the
  // slots may briefly be ahead.
  const std::size_t taken = takenTotal();
  const std::size_t posted = posted_.load(std::memory_order_relaxed);
  return posted > taken ? posted - taken : 0;
}

void AutomataList::countPost(std::size_t count) {
  const std::size_t posted = posted_.fetch_add(count, std::memory_order_relaxed) + count;
  // The floor never exceeds what was taken, so a size within the limit against it is within
  // the limit for certain; above it, the slots are added up.
  std::size_t floor = takenFloor_.load(std::memory_order_relaxed);
  std::size_t size = posted > floor ? posted - floor : 0;
  if (size > kQueueWarnSize) {
    const std::size_t taken = takenTotal();
    while (floor < taken &&
           !takenFloor_.compare_exchange_weak(floor, taken, std::memory_order_relaxed)) {
    }
    size = posted > taken ? posted - taken : 0;
  }
  if (size <= kQueueWarnSize) {
    if (g_queueWarnCounter.load(std::memory_order_relaxed) != 0) {
      g_queueWarnCounter.store(0, std::memory_order_relaxed);
    }
    return;
  }
  // A batch counts as that many posts: it warns when one of them would have.
  const auto posts = static_cast<std::uint32_t>(count);
  const std::uint32_t first = g_queueWarnCounter.fetch_add(posts, std::memory_order_relaxed);
  if (first % 1000 == 0 || first / 1000 != (first + posts - 1) / 1000) {
    TLOG(warn) << "mq_.size() is " << size;
  }
}

void AutomataList::enqueueMessage(const MessagePtr& message) {
  if (!message) {
    TLOG(debug) << name_ << " Message was null, this is obviously an error";
    return;
  }
  MailboxPtr box = findMailbox(message->automataId());
  if (box && deliver(box, message)) return;
  postUnrouted(message);
}

void AutomataList::enqueueMessages(const std::vector<MessagePtr>& messages) {
  if (messages.size() <= 1) {
    for (const MessagePtr& message : messages) enqueueMessage(message);
    return;
  }
  using Index = std::uint32_t;
  constexpr Index kEnd = ~Index(0);
  const auto count = static_cast<Index>(messages.size());
  // The messages stripe by stripe, in batch order within each (a counting sort).
  std::vector<Index> stripeOf(count, kEnd);
  std::array<Index, kShards + 1> stripeStart{};
  for (Index i = 0; i < count; ++i) {
    if (!messages[i]) {
      TLOG(debug) << name_ << " Message was null, this is obviously an error";
      continue;
    }
    stripeOf[i] = static_cast<Index>(ihash()(messages[i]->automataId()) % kShards);
    ++stripeStart[stripeOf[i] + 1];
  }
  for (std::size_t k = 0; k < kShards; ++k) stripeStart[k + 1] += stripeStart[k];
  std::vector<Index> byStripe(stripeStart[kShards]);
  {
    std::array<Index, kShards> cursor;
    std::copy(stripeStart.begin(), stripeStart.end() - 1, cursor.begin());
    for (Index i = 0; i < count; ++i) {
      if (stripeOf[i] != kEnd) byStripe[cursor[stripeOf[i]]++] = i;
    }
  }
  // One group per mailbox: its messages chained through `next` in batch order. An id always
  // falls in the same stripe, so a mailbox's group is looked for among its stripe's only.
  struct Group {
    MailboxPtr box;
    Index first;
    Index last;
  };
  std::vector<Group> groups;
  std::vector<Index> next(count, kEnd);
  std::vector<Index> unrouted;
  for (std::size_t stripe = 0; stripe < kShards; ++stripe) {
    if (stripeStart[stripe] == stripeStart[stripe + 1]) continue;
    const std::size_t stripeGroups = groups.size();
    Shard& shard = shards_[stripe];
    std::lock_guard<std::mutex> guard(shard.lock);
    for (Index k = stripeStart[stripe]; k < stripeStart[stripe + 1]; ++k) {
      const Index i = byStripe[k];
      auto it = shard.boxes.find(messages[i]->automataId());
      if (it == shard.boxes.end()) {
        unrouted.push_back(i);
        continue;
      }
      std::size_t g = stripeGroups;
      while (g < groups.size() && groups[g].box != it->second) ++g;
      if (g == groups.size()) {
        groups.push_back(Group{it->second, i, i});
      } else {
        next[groups[g].last] = i;
        groups[g].last = i;
      }
    }
  }
  // Each mailbox takes its messages under one hold of its lock.
  std::vector<MailboxPtr> scheduled;
  std::size_t delivered = 0;
  for (Group& group : groups) {
    Mailbox& box = *group.box;
    bool wasIdle = false;
    {
      std::lock_guard<std::mutex> guard(box.lock);
      if (box.detached) {
        // Left the registry: the shared queue, as for a single post.
        for (Index i = group.first; i != kEnd; i = next[i]) unrouted.push_back(i);
        continue;
      }
      for (Index i = group.first; i != kEnd; i = next[i], ++delivered) {
        box.messages.push_back(messages[i]);
      }
      wasIdle = !box.scheduled;
      box.scheduled = true;
    }
    if (wasIdle) scheduled.push_back(std::move(group.box));
  }
  if (delivered != 0) countPost(delivered);
  if (!unrouted.empty()) {
    std::sort(unrouted.begin(), unrouted.end());
    for (const Index i : unrouted) mq_->push(messages[i]);
    countPost(unrouted.size());
    unrouted_.fetch_add(unrouted.size());
  }
  scheduleMany(scheduled, unrouted.size());
}

bool AutomataList::deliver(const MailboxPtr& box, const MessagePtr& message) {
  bool wasIdle = false;
  {
    std::lock_guard<std::mutex> guard(box->lock);
    if (box->detached) return false;
    box->messages.push_back(message);
    wasIdle = !box->scheduled;
    box->scheduled = true;
  }
  countPost();
  if (wasIdle) schedule(box);
  return true;
}

void AutomataList::postUnrouted(const MessagePtr& message) {
  mq_->push(message);
  countPost();
  unrouted_.fetch_add(1);
  notifyWork();
}

void AutomataList::schedule(MailboxPtr box) {
  std::size_t index;
  if (tl_workerList == this) {
    index = static_cast<std::size_t>(tl_workerIndex) % runQueueCount_;
  } else {
    index = nextRunQueue_.fetch_add(1, std::memory_order_relaxed) % runQueueCount_;
  }
  RunQueue& queue = runQueues_[index];
  {
    std::lock_guard<std::mutex> guard(queue.lock);
    queue.boxes.push_back(std::move(box));
    queue.size.fetch_add(1);
  }
  notifyWork();
}

void AutomataList::scheduleMany(std::vector<MailboxPtr>& boxes, std::size_t unrouted) {
  if (tl_workerList == this && !boxes.empty()) {
    // A handler's batch goes to its own worker's queue, as its single posts do.
    RunQueue& queue = runQueues_[static_cast<std::size_t>(tl_workerIndex) % runQueueCount_];
    std::lock_guard<std::mutex> guard(queue.lock);
    for (MailboxPtr& box : boxes) queue.boxes.push_back(std::move(box));
    queue.size.fetch_add(boxes.size());
  } else if (!boxes.empty()) {
    // Spread over as many queues as there are mailboxes, so that woken workers find them on
    // their own queues instead of all stealing from one.
    const std::size_t spread = std::min(boxes.size(), runQueueCount_);
    const std::size_t start = nextRunQueue_.fetch_add(spread, std::memory_order_relaxed);
    for (std::size_t k = 0; k < spread; ++k) {
      RunQueue& queue = runQueues_[(start + k) % runQueueCount_];
      std::lock_guard<std::mutex> guard(queue.lock);
      std::size_t added = 0;
      for (std::size_t j = k; j < boxes.size(); j += spread, ++added) {
        queue.boxes.push_back(std::move(boxes[j]));
      }
      queue.size.fetch_add(added);
    }
  }
  // One wake at most, by the single post's rule: a woken worker that finds work wakes the
  // next while more waits (the last searcher's rule), and the worker on watch joins when more
  // mailboxes wait than workers are busy. Waking one per waiting mailbox at once measured
  // slower: with short handlers the woken workers find one message each and park again.
  if (!boxes.empty() || unrouted != 0) notifyWork();
}

// A worker going to park counts itself parked before it stops searching and then looks at
// every queue once more: either it sees the new work, or this poster sees it parked. A
// searching worker finds the work itself and, when it was the last searcher, wakes another.
// The parked count comes first: it changes only when a worker parks or wakes, while the
// searcher count changes with every mailbox a busy worker takes.
// A worker on watch looks again within the watch period. It clears its flag before its last
// look at the queues, and a poster reads the flag after its work is queued, so either the
// poster wakes someone or the watcher sees the work.
void AutomataList::notifyWork() {
  if (parked_.load() == 0) return;
  if (searching_.load() != 0) return;
  if (watching_.load()) return;
  wakeOne();
}

bool AutomataList::watchSaysJoin(std::vector<std::uint64_t>& seen) {
  bool stuck = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::uint64_t count = marks_[i].count.load(std::memory_order_acquire);
    if ((count & 1) != 0 && count == seen[i]) stuck = true;
    seen[i] = count;
  }
  std::size_t waiting = unrouted_.load();
  for (std::size_t k = 0; k < runQueueCount_; ++k) waiting += runQueues_[k].size.load();
  if (waiting == 0) return false;
  const int busy = live_.load() - parked_.load();
  return stuck || waiting > static_cast<std::size_t>(std::max(busy, 0));
}

bool AutomataList::park(int index, MailboxPtr& box, MessagePtr& unrouted) {
  const auto woken = [this] { return wakeTokens_ > 0 || !running_.load(); };
  bool watch = workerCount_ <= kWatchedWorkers && live_.load() - parked_.load() > 0 &&
               !watching_.exchange(true);
  std::vector<std::uint64_t> seen;
  if (watch) {
    seen.resize(static_cast<std::size_t>(std::min(workerCount_, kWatchedWorkers)));
    for (std::size_t i = 0; i < seen.size(); ++i) seen[i] = marks_[i].count.load();
  }
  std::unique_lock<std::mutex> lock(parkLock_);
  while (watch) {
    if (parkCondition_.wait_for(lock, kWatchPeriod, woken)) {
      watching_.store(false);
      if (wakeTokens_ > 0) --wakeTokens_;
      return false;
    }
    lock.unlock();
    if (watchSaysJoin(seen)) {
      watching_.store(false);
      return false;  // the caller searches
    }
    if (live_.load() - parked_.load() == 0) {
      // Nobody else is at work: park for good after one more look.
      watching_.store(false);
      watch = false;
      if (findWork(index, true, true, box, unrouted)) return true;
    }
    lock.lock();
  }
  parkCondition_.wait(lock, woken);
  if (wakeTokens_ > 0) --wakeTokens_;
  return false;
}

void AutomataList::wakeOne() {
  {
    std::lock_guard<std::mutex> guard(parkLock_);
    if (wakeTokens_ >= parked_.load()) return;
    ++wakeTokens_;
  }
  parkCondition_.notify_one();
}

bool AutomataList::pop(MessagePtr& message) {
  if (!mq_->pop(message)) return false;
  unrouted_.fetch_sub(1);
  countTaken(1);
  return true;
}

bool AutomataList::startWorkers() {
  std::lock_guard<std::mutex> guard(stateLock_);
  running_.store(true);
  if (!workers_.empty()) return true;
  for (std::int32_t j = 0; j < workerCount_; ++j) {
    const std::string workerName = name_ + "_automatalistworker_" + std::to_string(j);
    auto thread = std::make_unique<tarvo::TarvoBasicThread>();
    // The worker's strong reference goes when its body ends, not when its thread object goes.
    auto body = [self = shared_from_this(), j](const std::string& threadName) mutable {
      self->work(threadName, j);
      self.reset();
    };
    if (thread->start(workerName.c_str(), std::move(body))) {
      workers_.push_back(Worker{j, std::move(thread)});
    }
  }
  if (workers_.empty()) {
    TLOG(error) << name_ << " Can't create automata worker threads";
    return false;
  }
  return true;
}

void AutomataList::joinAll(std::vector<Worker>& workers) {
  for (Worker& worker : workers) {
    if (tl_workerList == this && tl_workerIndex == worker.index) {
      // Stopped from one of its own handlers: this thread ends once the handler returns.
      TLOG(error) << name_ << " stop called from a worker of this list";
      worker.thread->detach();
      continue;
    }
    worker.thread->join();
  }
  workers.clear();
}

void AutomataList::stop() {
  std::lock_guard<std::mutex> guard(stateLock_);
  if (!running_.load()) return;
  TLOG(queue) << name_ << " mq_.stop()";
  running_.store(false);
  map_.closeAll();
  mq_->stop();
  { std::lock_guard<std::mutex> park(parkLock_); }
  parkCondition_.notify_all();
  joinAll(workers_);
}

void AutomataList::joinWorkers() {
  std::lock_guard<std::mutex> guard(stateLock_);
  joinAll(workers_);
}

bool AutomataList::findWork(int home, bool sure, bool steal, MailboxPtr& box,
                            MessagePtr& unrouted) {
  const std::size_t first = static_cast<std::size_t>(home) % runQueueCount_;
  // A searching worker passes over a queue another thread holds: blocking there would make
  // every unlock of a busy queue a wake-up call. The last look before parking waits for it.
  auto take = [&](RunQueue& queue) {
    if (queue.size.load() == 0) return false;
    std::unique_lock<std::mutex> guard(queue.lock, std::defer_lock);
    if (sure) {
      guard.lock();
    } else if (!guard.try_lock()) {
      return false;
    }
    if (queue.boxes.empty()) return false;
    box = std::move(queue.boxes.front());
    queue.boxes.pop_front();
    queue.size.fetch_sub(1);
    return true;
  };
  if (take(runQueues_[first])) return true;
  if (unrouted_.load() != 0 && mq_->tryPop(unrouted)) {
    unrouted_.fetch_sub(1);
    return true;
  }
  if (!steal) return false;
  for (std::size_t k = 1; k < runQueueCount_; ++k) {
    if (take(runQueues_[(first + k) % runQueueCount_])) return true;
  }
  return false;
}

void AutomataList::work(const std::string& workerName, int index) {
  tl_workerList = this;
  tl_workerIndex = index;
  TLOG(thrd) << "Thread started: " << workerName << "_worker_" << index;
  bool searching = true;
  live_.fetch_add(1);
  searching_.fetch_add(1);
  try {
    while (running_.load()) {
      MailboxPtr box;
      MessagePtr unrouted;
      bool found = findWork(index, false, true, box, unrouted);
      for (int round = 1; !found && searching && round <= kSpinRounds && running_.load(); ++round) {
        pauseRound();
        found = findWork(index, false, round % 4 == 0, box, unrouted);
      }
      if (!found) {
        if (!searching) {
          searching = true;
          searching_.fetch_add(1);
          continue;
        }
        parked_.fetch_add(1);
        searching = false;
        searching_.fetch_sub(1);
        found = findWork(index, true, true, box, unrouted);
        if (!found) found = park(index, box, unrouted);
        parked_.fetch_sub(1);
        if (!found) {
          searching = true;
          searching_.fetch_add(1);
          continue;
        }
      } else if (searching) {
        searching = false;
        // The last searcher found work: keep one looking while more may be waiting.
        if (searching_.fetch_sub(1) == 1) notifyWork();
      }
      if (box) {
        runMailbox(workerName, box);
      } else {
        countTaken(1);
        route(workerName, unrouted);
      }
    }
  } catch (...) {
    TLOG(error) << workerName << " EXCEPTION  Run-away exception in AutomataWorker";
  }
  if (searching) searching_.fetch_sub(1);
  live_.fetch_sub(1);
  TLOG(thrd) << "Thread stopped: " << workerName << "_worker_" << index;
  tl_workerList = nullptr;
  tl_workerIndex = -1;
}

void AutomataList::runMailbox(const std::string& workerName, const MailboxPtr& box) {
  std::shared_ptr<Automata> automata = box->automata.lock();
  for (int n = 0; n < kBatch; ++n) {
    MessagePtr message;
    bool detached = false;
    {
      std::lock_guard<std::mutex> guard(box->lock);
      if (box->messages.empty()) {
        box->scheduled = false;
        return;
      }
      message = std::move(box->messages.front());
      box->messages.pop_front();
      detached = box->detached;
    }
    countTaken(1);
    if (detached || !automata) {
      // Its automaton left the registry after the message came: look the target up again.
      postUnrouted(message);
      continue;
    }
    handle(workerName, message, automata);
  }
  {
    std::lock_guard<std::mutex> guard(box->lock);
    if (box->messages.empty()) {
      box->scheduled = false;
      return;
    }
  }
  // More are waiting: back to the tail so the other automata get their turn.
  schedule(box);
}

void AutomataList::route(const std::string& workerName, const MessagePtr& message) {
  MailboxPtr box = findMailbox(message->automataId());
  if (box && deliver(box, message)) return;
  TLOG(trace) << workerName << " Could not find automata: " << message->automataId();
  if (message->isRedirected()) {
    TLOG(trace) << workerName << " Redirected ignored... just discarding the message";
    return;
  }
  message->setAutomataId(message->zinkAId());
  message->setRedirected();
  TLOG(trace) << workerName << " Enqueue Message: Redirect " << message->toString();
  enqueueMessage(message);
}

void AutomataList::handle(const std::string& workerName, const MessagePtr& message,
                          const std::shared_ptr<Automata>& automata) {
  // Marks this worker as inside a handler (an odd count) for the parked worker on watch,
  // waiting for the dispatch lock included.
  struct Mark {
    explicit Mark(std::atomic<std::uint64_t>* c) : count(c) { step(); }
    ~Mark() { step(); }
    void step() {
      if (count)
        count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    std::atomic<std::uint64_t>* count;
  } mark(tl_workerList == this && tl_workerIndex >= 0 && tl_workerIndex < kWatchedWorkers
             ? &marks_[tl_workerIndex].count
             : nullptr);
  // Only close and teardown take this lock beside the worker that has the mailbox.
  std::unique_lock<std::recursive_mutex> lock(automata->dispatchLock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    automata->blockedMessages().increment();
    lock.lock();
  }
  automata->handledMessages().increment();
  automata->touch();
  try {
    if (!message->dispatchTo(message, automata)) automata->handleMessage(message);
  } catch (const std::exception& e) {
    try {
      AL_FORCED_LOG << workerName << " EXCEPTION a: " << automata->toString();
      AL_FORCED_LOG << workerName << " EXCEPTION m: " << message->toString();
      AL_FORCED_LOG << workerName << " EXCEPTION e:\n" << boost::diagnostic_information(e);
    } catch (...) {
      AL_FORCED_LOG << workerName << " EXCEPTION Ups, it happened already here";
    }
  } catch (...) {
    try {
      AL_FORCED_LOG << workerName << " EXCEPTION a: " << automata->toString();
      AL_FORCED_LOG << workerName << " EXCEPTION m: " << message->toString();
    } catch (...) {
      AL_FORCED_LOG << workerName << " EXCEPTION Ups, it happened already here";
    }
  }
}

void AutomataList::cleanup(Automata::Clock::time_point now) {
  TLOG(trace) << name_ << " cleanup()";
  if (TLOG_ENABLED(log)) logCounts(0);
  const std::uint64_t deleted = deletePending(false);
  moveClosedToPending();
  closeAndTransfer2Closed(now, AutomataMap::timedOut);
  if (deleted != 0) logCounts(deleted);
}

void AutomataList::closeAndTransfer2Closed(Automata::Clock::time_point now, int mode) {
  TLOG(trace) << "closeAndTransfer2Closed";
  for (std::shared_ptr<Automata>& automata : map_.removeMatching(now, mode)) {
    detachMailbox(automata);
    automata->close();
    closed_.push_back(std::move(automata));
  }
}

void AutomataList::moveClosedToPending() {
  for (std::shared_ptr<Automata>& automata : closed_) pendingDelete_.push_back(std::move(automata));
  closed_.clear();
}

std::uint64_t AutomataList::deletePending(bool keepPermanent) {
  std::vector<std::shared_ptr<Automata>> kept;
  std::vector<std::shared_ptr<Automata>> dropped;
  for (std::shared_ptr<Automata>& automata : pendingDelete_) {
    if (!automata) continue;
    const bool keep = keepPermanent && automata->id().isPermanent();
    if (keep || !automata->dispatchLock().try_lock()) {
      TLOG(trace) << "Cannot delete " << automata->id();
      kept.push_back(std::move(automata));
      continue;
    }
    TLOG(trace) << name_ << " delete automata: " << automata->id();
    automata->dispatchLock().unlock();
    deletedTotal_.increment();
    dropped.push_back(std::move(automata));
  }
  pendingDelete_.swap(kept);
  // The list's references go here; an automaton dies when nobody else holds it.
  dropped.clear();
  return deletedTotal_.value();
}

void AutomataList::logCounts(std::uint64_t deleted) {
  TLOG(debug) << name_ << " active: " << map_.size() << " closed: " << closed_.size() << "/"
              << pendingDelete_.size() << " deleted: " << deleted;
}

void AutomataList::forceDeleteAll() {
  if (pendingDelete_.empty() && closed_.empty() && map_.size() == 0) return;
  if (TLOG_ENABLED(trace)) logCounts(0);
  const Automata::Clock::time_point now = Automata::Clock::now();
  // Permanent automata (the root) are closed after all others.
  closeAndTransfer2Closed(now, AutomataMap::all);
  closeAndTransfer2Closed(now, AutomataMap::allWithPermanent);
  if (TLOG_ENABLED(log)) logCounts(0);
  moveClosedToPending();
  if (TLOG_ENABLED(log)) logCounts(0);

  tarvo::Deadline deadline;
  deadline.start(teardownWaitMs_);
  std::uint64_t sum = 0;
  while (pendingDelete_.size() > 1 && !deadline.expired()) sum += deletePending(true);
  if (sum != 0) logCounts(sum);
  const std::uint64_t last = deletePending(false);
  if (last != 0) logCounts(last);

  std::size_t forced = 0;
  for (const std::shared_ptr<Automata>& automata : pendingDelete_) {
    if (automata) {
      TLOG(trace) << name_ << " force delete automata: " << automata->id();
      ++forced;
    } else {
      TLOG(trace) << name_ << " NULL pointer when deleting Automata";
    }
  }
  pendingDelete_.clear();
  if (forced != 0) {
    TLOG(debug) << name_ << " Has forcefully deleted " << forced
                << " automata's from pendingDelete_";
  }
}
