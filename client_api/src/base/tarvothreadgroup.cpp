/*
 * Keeps thread wrappers in a list under a shared mutex: adding, joining and destruction take it
 * exclusively, while the two counting queries share it. The destructor raises an atomic closing
 * flag before it waits for the lock; from then on adding, joining and the running count back out
 * early. If the list could not be allocated, the methods find a null pointer and the counts read
 * 0.
 */
#include "base/tarvothreadgroup.h"

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>

#include <boost/thread/shared_mutex.hpp>

#include "base/log.h"
#include "base/logstack.h"
#include "base/tarvothreadbasic.h"
#include "base/tarvothreadcache.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

struct TarvoThreadGroup::Members {
  std::list<std::unique_ptr<TarvoBasicThread>> threads;
  mutable boost::shared_mutex lock;
  std::atomic<bool> closing{false};
};

namespace {

void logGroupFailure(const TarvoThreadGroup& group, const char* what) {
  TLOG(error) << group.name() << what;
  std::ostringstream dump;
  threadCacheDumpGroup(dump, group);
  TLOG(error) << dump.str();
  logStackDump(-1, __FILE__, __LINE__, "STACK:");
}

}  // namespace

TarvoThreadGroup::TarvoThreadGroup(const std::string& name) : name_(name) {
  try {
    members_ = std::make_unique<Members>();
  } catch (...) {
    TLOG(error) << name_ << ": construction failed";
    logStackDump(-1, __FILE__, __LINE__, "STACK:");
  }
}

TarvoThreadGroup::~TarvoThreadGroup() {
  if (!members_) return;
  try {
    members_->closing = true;
    std::unique_lock<boost::shared_mutex> guard(members_->lock);
    members_->threads.clear();
  } catch (...) {
    logGroupFailure(*this, ": destruction failed");
  }
}

void TarvoThreadGroup::addThread(TarvoBasicThread* thread) {
  if (!members_ || thread == nullptr) return;
  // Declared before the guard, so on an early return the lock is released first and the wrapper is
  // deleted after it.
  std::unique_ptr<TarvoBasicThread> owned(thread);
  try {
    std::unique_lock<boost::shared_mutex> guard(members_->lock);
    if (members_->closing) return;
    members_->threads.push_back(std::move(owned));
  } catch (...) {
    logGroupFailure(*this, ": add_thread failed");
  }
}

void TarvoThreadGroup::joinAll() {
  if (!members_ || members_->closing) return;
  try {
    std::unique_lock<boost::shared_mutex> guard(members_->lock);
    auto& threads = members_->threads;
    // The exclusive lock is held through the joins, so calls that need it wait meanwhile. A
    // wrapper leaves the list only after its join returned: if the second of three throws, it and
    // the third stay.
    while (!threads.empty()) {
      if (threads.front()->joinable()) threads.front()->join();
      threads.pop_front();
    }
  } catch (...) {
    logGroupFailure(*this, ": join_all failed");
  }
}

unsigned TarvoThreadGroup::runningCount() const {
  if (!members_ || members_->closing) return 0;
  boost::shared_lock<boost::shared_mutex> guard(members_->lock);
  unsigned count = 0;
  for (const auto& thread : members_->threads) {
    if (thread->joinable()) ++count;
  }
  return count;
}

unsigned TarvoThreadGroup::size() const {
  if (!members_) return 0;
  boost::shared_lock<boost::shared_mutex> guard(members_->lock);
  return static_cast<unsigned>(members_->threads.size());
}

}  // namespace tarvo
