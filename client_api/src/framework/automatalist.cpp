#include "framework/automatalist.h"

#include <exception>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "framework/application.h"
#include "framework/timerchannel.h"
#include "util/deadline.h"

TARVO_LOG_MODULE(AUTOMATLST)

// A record written whatever the module's mask says.
#define AL_FORCED_LOG \
  ::tarvo::LogLine(__FILE__, __LINE__, ::tarvo::LogLevel::forcd, tarvoLogHandle_.module())

namespace {

// Shared by all lists: posts above the warning size since the queue last was at or below it.
std::atomic<std::uint32_t> g_queueWarnCounter{0};

// The list and index of the worker running on this thread (null elsewhere), so that a stop
// called from a handler does not join its own thread.
thread_local const AutomataList* tl_workerList = nullptr;
thread_local int tl_workerIndex = -1;

}  // namespace

std::shared_ptr<AutomataList> AutomataList::create(const std::string& name) {
  return std::shared_ptr<AutomataList>(new AutomataList(name));
}

AutomataList::AutomataList(const std::string& name)
    : mq_(std::make_shared<Queue>(name, &tarvoLogHandle_)) {}

AutomataList::~AutomataList() {
  TLOG(trace) << name_ << " ~AutomataList()";
  if (running_.load()) stop();
  MessagePtr message;
  while (mq_->tryPop(message)) message.reset();
  forceDeleteAll();
}

void AutomataList::setName(const std::string& name) { name_ = name; }

bool AutomataList::setWorkerCount(std::int32_t count) {
  std::lock_guard<std::mutex> guard(stateLock_);
  workerCount_ = count;
  return true;
}

bool AutomataList::add(const std::shared_ptr<Automata>& automata) { return map_.insert(automata); }

std::shared_ptr<Automata> AutomataList::find(const AutomataId& id) {
  std::shared_ptr<Automata> automata = map_.find(id);
  if (automata) automata->touch();
  return automata;
}

void AutomataList::enqueueMessage(const MessagePtr& message) {
  mq_->push(message);
  const unsigned size = mq_->size();
  if (size <= kQueueWarnSize) {
    g_queueWarnCounter.store(0, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t count = g_queueWarnCounter.fetch_add(1, std::memory_order_relaxed);
  if (count % 1000 == 0) TLOG(warn) << "mq_.size() is " << size;
}

bool AutomataList::pop(MessagePtr& message) { return mq_->pop(message); }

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
  joinAll(workers_);
}

void AutomataList::joinWorkers() {
  std::lock_guard<std::mutex> guard(stateLock_);
  joinAll(workers_);
}

void AutomataList::work(const std::string& workerName, int index) {
  tl_workerList = this;
  tl_workerIndex = index;
  TLOG(thrd) << "Thread started: " << workerName << "_worker_" << index;
  try {
    while (running_.load()) {
      MessagePtr message;
      if (!pop(message)) {
        if (running_.load()) TLOG(queue) << workerName << " al_->pop() returned nothing";
        continue;
      }
      if (!message) {
        TLOG(debug) << workerName << " Message was null, this is obviously an error";
        continue;
      }
      // The map's lock is released here, before the automaton's lock is tried.
      std::shared_ptr<Automata> automata = find(message->automataId());
      if (automata) {
        std::unique_lock<std::recursive_mutex> lock(automata->dispatchLock(), std::try_to_lock);
        if (lock.owns_lock()) {
          handle(workerName, message, automata);
          continue;
        }
        automata->blockedMessages().increment();
        std::shared_ptr<TimerChannel> timer;
        if (Application* owner = automata->owner()) timer = owner->getTimerChannel();
        if (timer) {
          timer->setTimer(kPostponeMs, message);
          continue;
        }
        TLOG(warn) << workerName
                   << " The automata worker is blocked on a message and there is no timerchannel "
                      "to postpone the execution of the message";
        lock.lock();
        handle(workerName, message, automata);
        continue;
      }
      TLOG(trace) << workerName << " Could not find automata: " << message->automataId();
      if (message->isRedirected()) {
        TLOG(trace) << workerName << " Redirected ignored... just discarding the message";
        continue;
      }
      message->setAutomataId(message->zinkAId());
      message->setRedirected();
      TLOG(trace) << workerName << " Enqueue Message: Redirect " << message->toString();
      enqueueMessage(message);
    }
  } catch (...) {
    TLOG(error) << workerName << " EXCEPTION  Run-away exception in AutomataWorker";
  }
  TLOG(thrd) << "Thread stopped: " << workerName << "_worker_" << index;
  tl_workerList = nullptr;
  tl_workerIndex = -1;
}

void AutomataList::handle(const std::string& workerName, const MessagePtr& message,
                          const std::shared_ptr<Automata>& automata) {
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
