// What every function of the C interface does around its operation: the trace scope that logs
// its entry and exit, and the process-wide API lock.
#pragma once

#include "app/client/api/api_lock.h"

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

// The API lock: made when the library is loaded. Every export but tarvoShutdown, tarvoFree,
// tarvoStatusStr and tarvoVersionString holds it shared for its whole run; tarvoShutdown holds
// it exclusively. It never nests.
ApiLock& apiMutex();

}  // namespace tarvo
