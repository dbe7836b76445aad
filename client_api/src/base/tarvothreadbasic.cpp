/*
 * Manages one boost thread held in thread_ and keeps the thread registry in step with it. A start
 * goes through prepareStart, then the creation that fills thread_, then finishStart; enterBody and
 * leaveBody belong inside the new thread's body. Exceptions from join, detach and interrupt are
 * logged with a registry and stack dump, except that an interrupted join is reported through its
 * flag or rethrown.
 */
#include "base/tarvothreadbasic.h"

#include <pthread.h>

#include <cstdint>
#include <sstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/thread/exceptions.hpp>

#include "base/log.h"
#include "base/logstack.h"
#include "base/tarvothreadcache.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

void setCurrentThreadName(const std::string& name) {
  // Linux refuses names longer than 15 characters plus the terminator, so a longer one is cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {

std::string threadIdText(boost::thread& thread) {
  if (thread.get_id() == boost::thread::id()) return "{Not-any-thread}";
  std::ostringstream text;
  text << std::hex << static_cast<std::uintptr_t>(thread.native_handle());
  return text.str();
}

void logEmptyRegistryDump() {
  std::ostringstream dump;
  threadCacheDump(dump);
  TLOG(error) << dump.str();
}

}  // namespace

void TarvoBasicThread::enterBody(const std::string& name) {
  setCurrentThreadName(name);
  threadCacheStarted(name);
}

void TarvoBasicThread::leaveBody() { threadCacheEnded(); }

bool TarvoBasicThread::prepareStart(const char* name) {
  if (name != nullptr) name_ = name;
  // The test is on the object, not on whether it still runs: join and detach leave thread_ set, so
  // another start is refused even after the thread has ended.
  if (!thread_) {
    threadCacheAddName(name_, kThreadKindBasic);
    return true;
  }
  TLOG(error) << name_ << ": INTERNAL ERROR: Thread already running: tid= "
              << threadCacheLookup(thread_.get()) << " id=" << threadIdText(*thread_)
              << " running=" << (joinable() ? 1 : 0);
  logEmptyRegistryDump();
  logStackDump(-1, __FILE__, __LINE__, "STACK:");
  return false;
}

bool TarvoBasicThread::finishStart(const char* name) {
  const std::string threadName = name != nullptr ? std::string(name) : name_;
  if (thread_) {
    threadCacheAttach(thread_.get(), threadName, kThreadKindBasic);
    return true;
  }
  logEmptyRegistryDump();
  logStackDump(-1, __FILE__, __LINE__, "STACK:");
  // Takes back the name that prepareStart registered, so both calls must be given the same one.
  threadCacheForget(threadName);
  return false;
}

void TarvoBasicThread::logCreationFailure(std::exception_ptr error) {
  try {
    // Rethrowing lets the exception's type pick the message. thread_resource_error derives from
    // std::exception and must be caught before it; error must not be null.
    std::rethrow_exception(error);
  } catch (const boost::thread_resource_error& e) {
    TLOG(error) << "Can't create joinable thread. Out of resources: "
                << boost::diagnostic_information(e);
  } catch (const boost::thread_interrupted&) {
    TLOG(error) << "Startup of joinable thread was interrupted";
  } catch (const std::exception& e) {
    TLOG(error) << "out of resources? " << boost::diagnostic_information(e);
  } catch (...) {
    TLOG(error) << "Creation of joinable thread failed. Unhandled exception occured.";
  }
}

void TarvoBasicThread::logFailure(const char* what) {
  TLOG(error) << name_ << what;
  logEmptyRegistryDump();
  logStackDump(-1, __FILE__, __LINE__, "STACK:");
}

void TarvoBasicThread::join(bool* interrupted) {
  if (interrupted != nullptr) *interrupted = false;
  if (!thread_ || !thread_->joinable()) return;
  try {
    thread_->join();
  } catch (const boost::thread_interrupted&) {
    TLOG(trace) << name_ << ": join interrupted";
    // It is the waiting thread that was interrupted; the other one stays joinable, so join may be
    // called again.
    if (interrupted == nullptr) throw;
    *interrupted = true;
  } catch (...) {
    logFailure(": join failed");
  }
}

void TarvoBasicThread::detach() {
  if (!thread_) return;
  try {
    thread_->detach();
  } catch (...) {
    logFailure(": detach failed");
  }
}

void TarvoBasicThread::interrupt() {
  if (!thread_) return;
  try {
    // Only a request: boost raises it in the target at its next interruption point, so the thread
    // may still run on return.
    thread_->interrupt();
  } catch (...) {
    logFailure(": interrupt failed");
  }
}

bool TarvoBasicThread::joinable() const { return thread_ && thread_->joinable(); }

TarvoBasicThread::~TarvoBasicThread() {
  if (!thread_) return;
  try {
    // Comes before the reset because the registry is given the object's address.
    threadCacheReleased(thread_.get());
    // A thread that still runs keeps running with no owner.
    if (thread_->joinable()) thread_->detach();
    thread_.reset();
  } catch (...) {
    TLOG(error) << name_ << ": Error deleting joinable thread object: id=" << threadIdText(*thread_)
                << " running=" << (joinable() ? 1 : 0);
    logStackDump(-1, __FILE__, __LINE__, "STACK:");
    // Gives up the pointer without deleting, so that the member's own destruction does not try
    // again.
    thread_.release();
  }
}

}  // namespace tarvo
