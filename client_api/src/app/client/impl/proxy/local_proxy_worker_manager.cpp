/*
 * Keeps running workers in a set and moves each to a queue from which one thread calls
 * stopFromManager. The set decides who queues a stop: a worker is pushed only as it leaves the set
 * under lock_, so repeated requests do not queue it twice. stopManager refuses new workers first,
 * then queues the rest and joins the thread, so it must not be called on the stop thread.
 */
#include "app/client/impl/proxy/local_proxy_worker_manager.h"

#include "app/client/impl/proxy/local_proxy_worker.h"
#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

LocalProxyWorkerManager::LocalProxyWorkerManager()
    : stopQueue_("LocalProxyWorkerManager::stopQueue_", &tarvoLogHandle_) {
  stopThread_.start("LocalProxyStop", [this](const std::string&) { stopThreadMain(); });
  TLOG(trace) << "Created manager " << this;
}

LocalProxyWorkerManager::~LocalProxyWorkerManager() {
  stopManager();
  TLOG(trace) << "Manager dtor done, this=" << this;
}

void LocalProxyWorkerManager::startWorker(const std::shared_ptr<LocalProxyWorker>& worker) {
  TLOG(trace) << "Starting worker " << worker.get() << " in " << this;
  const std::lock_guard<std::mutex> guard(lock_);
  if (stopRequested_) {
    TLOG(trace) << "Stop requested before worker is spawned";
    return;
  }
  // Start and insert share one hold of lock_: a worker that ends at once waits in scheduleStop
  // until it is in the set, else its request would be lost.
  if (worker->start()) workers_.insert(worker);
}

void LocalProxyWorkerManager::scheduleStop(const std::shared_ptr<LocalProxyWorker>& worker) {
  TLOG(trace) << "Stopping worker " << worker.get() << " in " << this;
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = workers_.find(worker);
  if (found == workers_.end()) return;
  workers_.erase(found);
  stopQueue_.push(worker);
  TLOG(trace) << this << " scheduled worker " << worker.get() << " for stop";
}

void LocalProxyWorkerManager::stopManager() {
  const std::lock_guard<std::mutex> once(stopLock_);
  if (stopped_) return;
  TLOG(trace) << "Stopping manager " << this;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopRequested_ = true;
  }
  TLOG(trace) << "Stopping all workers in manager " << this;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // No worker can be added any more; one that scheduleStop took out in between is already
    // queued.
    for (const std::shared_ptr<LocalProxyWorker>& worker : workers_) stopQueue_.push(worker);
    workers_.clear();
  }
  stopQueue_.stop();
  bool interrupted = false;
  if (stopThread_.joinable()) stopThread_.join(&interrupted);
  if (interrupted) TLOG(debug) << "stopManager() interrupted while joining stopThread_";
  stopped_ = true;
  TLOG(trace) << "Manager stopped, workers_.size() " << workerCount() << " stopQueue_.size() "
              << stopQueue_.size();
}

unsigned LocalProxyWorkerManager::workerCount() {
  const std::lock_guard<std::mutex> guard(lock_);
  return static_cast<unsigned>(workers_.size());
}

void LocalProxyWorkerManager::stopThreadMain() {
  std::shared_ptr<LocalProxyWorker> worker;
  while (stopQueue_.pop(worker)) {
    TLOG(trace) << "Stopping worker " << worker.get();
    // Called without lock_: this waits for the worker's setup thread, which may itself be waiting
    // for lock_ in scheduleStop.
    worker->stopFromManager();
    worker.reset();
  }
  TLOG(trace) << "Stop thread done in manager " << this;
}

}  // namespace tarvo
