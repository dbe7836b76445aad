// What every function of the C interface does around its operation: the trace scope that logs
// its entry and exit, and the process-wide API lock.
#pragma once

#include <pthread.h>

namespace tarvo {

// Logs "Entering <name>" when made and "Exiting <name>" when destroyed, at trace level of
// module API, and only when that level is on (then nothing is built or allocated). `name` must
// outlive the scope (the exports pass literals).
class ApiTraceScope {
 public:
  explicit ApiTraceScope(const char* name);
  ~ApiTraceScope();
  ApiTraceScope(const ApiTraceScope&) = delete;
  ApiTraceScope& operator=(const ApiTraceScope&) = delete;

 private:
  const char* name_;
};

// A reader/writer lock that prefers the writer: once tarvoShutdown waits for it, new shared
// holders wait too, so a stream of calls cannot keep a shutdown out. Meets the standard's
// shared-mutex requirements (std::shared_lock, std::unique_lock).
class ApiLock {
 public:
  ApiLock();
  ~ApiLock();
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The API lock: made when the library is loaded. Every export but tarvoShutdown, tarvoFree,
// tarvoStatusStr and tarvoVersionString holds it shared for its whole run; tarvoShutdown holds
// it exclusively. It never nests.
ApiLock& apiMutex();

}  // namespace tarvo
