/*
 * Makes the process's one environment by double-checked locking: once the pointer is published
 * callers take it without a lock, and those that come earlier meet at the mutex, where the second
 * look keeps a late one from making another.
 */
#include <atomic>
#include <mutex>

#include "base/environment_common.h"
#include "base/environment_linux.h"
#include "base/log.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {
std::mutex g_environmentCreation;  // constant-initialised
std::atomic<CommonEnvironment*> g_environment{nullptr};
}  // namespace

CommonEnvironment* CommonEnvironment::instance() {
  CommonEnvironment* environment = g_environment.load(std::memory_order_acquire);
  if (environment != nullptr) return environment;
  std::lock_guard<std::mutex> guard(g_environmentCreation);
  environment = g_environment.load();
  if (environment != nullptr) return environment;
  environment = new LinuxEnvironment;
  int major = 0;
  int minor = 0;
  if (!LinuxEnvironment::getOsVersion(major, minor)) {
    TLOG(warn) << "Could not get OS version info, defaulting to " << environment->osDescription();
  }
  TLOG(info) << "Environment initialized: " << environment->osDescription();
  // Stored last: the release store pairs with the acquire load, so other threads see a finished
  // object.
  g_environment.store(environment, std::memory_order_release);
  return environment;
}

}  // namespace tarvo
