/*
 * Writes one trace line when a scope opens and one when it closes, and hands out one shared lock.
 */
#include "app/client/api/api_trace_scope.h"

#include "base/log.h"

TARVO_LOG_MODULE(API)

namespace tarvo {

namespace {
ApiLock g_apiMutex;
}  // namespace

ApiTraceScope::ApiTraceScope(const char* name) : name_(name) {
  TLOG(trace) << "Entering " << name_;
}

ApiTraceScope::~ApiTraceScope() { TLOG(trace) << "Exiting " << name_; }

ApiLock& apiMutex() { return g_apiMutex; }

}  // namespace tarvo
