#include "app/client/api/api_trace_scope.h"

#include "base/log.h"

TARVO_LOG_MODULE(API)

namespace tarvo {

namespace {
ApiLock g_apiMutex;
}  // namespace

ApiLock::ApiLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

ApiLock::~ApiLock() { pthread_rwlock_destroy(&lock_); }

ApiTraceScope::ApiTraceScope(const char* name) : name_(name) {
  TLOG(trace) << "Entering " << name_;
}

ApiTraceScope::~ApiTraceScope() { TLOG(trace) << "Exiting " << name_; }

ApiLock& apiMutex() { return g_apiMutex; }

}  // namespace tarvo
