/*
 * Hands out 32-bit handles for sessions and closes removed sessions on background threads. Removal
 * moves a record from the map to a queue, and a cleanup thread pops it, closes the session and
 * drops its reference, so the remover does not wait for the close. init needs the container to be
 * owned by a shared pointer, which its threads then share; shutdown queues the remaining records,
 * stops the queue and joins the threads.
 */
#include "app/client/api/session_container.h"

#include <exception>
#include <iomanip>
#include <utility>

#include "app/client/impl/utarvo/rpc_manager.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"
#include "base/tarvothreadbasic.h"
#include "base/tarvothreadgroup.h"
#include "crypto/random.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// Falls back to 0 when the generator yields nothing; addSession skips handles in use, so the
// starting point need not be unique.
std::uint32_t randomCounter() { return Random(false).nextUint32().value_or(0); }

// A record's address as the log prints a pointer: upper-case hexadecimal, all digits.
struct RecordAddress {
  const void* address;
};
// Flags and fill are restored because the same log line goes on to print a queue size, which must
// stay decimal.
std::ostream& operator<<(std::ostream& out, RecordAddress record) {
  const std::ios_base::fmtflags flags = out.flags();
  const char fill = out.fill('0');
  out << std::hex << std::uppercase << std::setw(sizeof(void*) * 2)
      << reinterpret_cast<std::uintptr_t>(record.address);
  out.flags(flags);
  out.fill(fill);
  return out;
}

}  // namespace

// The RPC manager is built from the member, as `s` is empty after the move.
ApiSession::ApiSession(std::shared_ptr<SessionInterface> s)
    : session(std::move(s)), rpcManager(std::make_shared<RpcManager>(session)) {}

SessionContainer::SessionContainer() : SessionContainer(randomCounter()) {}

SessionContainer::SessionContainer(std::uint32_t counter)
    : counter_(counter),
      erased_(
          std::make_shared<concurrent_queue_boost<std::shared_ptr<ApiSession>>>("erasedSessions")),
      threads_(std::make_unique<TarvoThreadGroup>("sessionCleanup")) {}

SessionContainer::~SessionContainer() { TLOG(trace) << "Session container dtor done"; }

bool SessionContainer::init(int cleanupThreadCount) {
  TLOG(trace) << "Session container init, cleanupThreadCount=" << cleanupThreadCount;
  for (int i = 0; i < cleanupThreadCount; ++i) {
    auto thread = std::make_unique<TarvoBasicThread>();
    // The thread keeps the container while it runs and lets go when its loop ends.
    const bool started =
        thread->start("SessionCleanup", [self = shared_from_this()](const std::string&) mutable {
          const std::shared_ptr<SessionContainer> container = std::move(self);
          container->cleanupThread();
        });
    // Threads started before the failure stay in the group and go on running.
    if (!started) return false;
    threads_->addThread(thread.release());
  }
  return true;
}

std::uint32_t SessionContainer::addSession(std::shared_ptr<SessionInterface> session) {
  auto record = std::make_shared<ApiSession>(std::move(session));
  const std::lock_guard<std::mutex> guard(mutex_);
  // From 4294967295 the next candidate is 0, and if that is taken, 1; so 0 can be a real handle.
  do {
    ++counter_;  // wraps from the largest value to 0
  } while (sessions_.count(counter_) != 0);
  sessions_.emplace(counter_, std::move(record));
  return counter_;
}

// The returned pointer keeps the session object alive after removal, but a cleanup thread may
// close it meanwhile.
std::shared_ptr<SessionInterface> SessionContainer::getSession(std::uint32_t handle) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : found->second->session;
}

std::shared_ptr<RpcManager> SessionContainer::getRpcManager(std::uint32_t handle) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : found->second->rpcManager;
}

void SessionContainer::removeSession(std::uint32_t handle) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = sessions_.find(handle);
  if (found == sessions_.end()) return;
  // The queue's reference keeps the record alive through the erase, so no session is destroyed
  // under the mutex.
  erased_->push(found->second);
  sessions_.erase(found);
}

void SessionContainer::shutdown() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : sessions_) erased_->push(entry.second);
    sessions_.clear();
  }
  // Stopping and joining happen outside the lock, so lookups during slow closes return null
  // instead of blocking.
  erased_->stop();
  threads_->joinAll();
}

void SessionContainer::restartCounterAt(std::uint32_t counter) {
  const std::lock_guard<std::mutex> guard(mutex_);
  counter_ = counter;
}

unsigned SessionContainer::cleanupThreadCount() const { return threads_->size(); }

void SessionContainer::cleanupThread() {
  std::shared_ptr<ApiSession> garbage;
  while (erased_->pop(garbage)) {
    TLOG(trace) << "Deleting session " << RecordAddress{garbage.get()}
                << ", sessions left to erase: " << erased_->size();
    // An exception leaving this block would end the loop and this thread's share of the cleanup.
    try {
      if (garbage->session) garbage->session->close();
    } catch (const std::exception& e) {
      TLOG(error) << "Closing a session failed: " << e.what();
    } catch (...) {
      TLOG(error) << "Closing a session failed";
    }
    // Dropped before the next pop can wait; otherwise the last closed record would live until
    // another one arrived.
    garbage.reset();
    TLOG(trace) << "Deleted session " << RecordAddress{garbage.get()}
                << ", garbage.use_count() == " << garbage.use_count();
  }
}

}  // namespace tarvo
