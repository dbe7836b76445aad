// The running workers of one tunnel and their stopping. Workers are started by the listener's
// accepts; a worker that has ended is handed to the manager's stop thread through a stop queue
// (never stopped on the thread that asks, which may be its own setup thread). `stopManager`
// refuses new workers, stops every kept one and returns once the stop thread has ended.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "base/concurrent_queue_boost.h"
#include "base/tarvothreadbasic.h"

namespace tarvo {

class LocalProxyWorker;

class LocalProxyWorkerManager {
 public:
  LocalProxyWorkerManager();
  // Stops the manager first when nobody did.
  ~LocalProxyWorkerManager();
  LocalProxyWorkerManager(const LocalProxyWorkerManager&) = delete;
  LocalProxyWorkerManager& operator=(const LocalProxyWorkerManager&) = delete;

  // Starts and keeps the worker, unless the manager is stopping (then it is dropped).
  void startWorker(const std::shared_ptr<LocalProxyWorker>& worker);
  // Hands a kept worker to the stop thread; a worker not kept (any more) is left alone.
  void scheduleStop(const std::shared_ptr<LocalProxyWorker>& worker);
  void stopManager();
  unsigned workerCount();

 private:
  void stopThreadMain();

  bool stopRequested_ = false;
  bool stopped_ = false;
  std::mutex lock_;  // stopRequested_, workers_; before a worker's lock and the queue's
  std::set<std::shared_ptr<LocalProxyWorker>> workers_;
  concurrent_queue_boost<std::shared_ptr<LocalProxyWorker>> stopQueue_;
  std::mutex stopLock_;  // one stopManager at a time
  TarvoBasicThread stopThread_;
};

}  // namespace tarvo
