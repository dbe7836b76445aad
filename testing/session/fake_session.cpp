/*
 * Records calls and state changes of a session double under two separate locks. `lock_` guards the
 * peer and the close hook, while the mutex inside the shared `Calls` record guards what a test
 * reads back. Closing and destruction update that record and signal `changed`, on which the wait
 * methods sleep. Since the record is held by shared pointer, a test can wait for the destruction
 * of the session itself.
 */
#include "session/fake_session.h"

#include <chrono>
#include <utility>

#include "app/clientpeer/clientpeer.h"
#include "base/error_catalogue.h"

namespace tarvo::testing {

int FakeSession::Calls::closeCount() {
  const std::lock_guard<std::mutex> guard(mutex);
  return closes;
}

std::vector<std::uint32_t> FakeSession::Calls::connectsAborted() {
  const std::lock_guard<std::mutex> guard(mutex);
  return abortedConnects;
}

bool FakeSession::Calls::isDestroyed() {
  const std::lock_guard<std::mutex> guard(mutex);
  return destroyed;
}

// The condition is tested before sleeping, so a count reached earlier returns at once.
bool FakeSession::Calls::waitForCloses(int count, int seconds) {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return closes >= count; });
}

bool FakeSession::Calls::waitForDestruction(int seconds) {
  std::unique_lock<std::mutex> guard(mutex);
  return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return destroyed; });
}

FakeSession::FakeSession(std::shared_ptr<ClientPeer> peer)
    : peer_(std::move(peer)), calls_(std::make_shared<Calls>()) {}

FakeSession::~FakeSession() {
  const std::lock_guard<std::mutex> guard(calls_->mutex);
  calls_->destroyed = true;
  calls_->changed.notify_all();
}

void FakeSession::setPeer(std::shared_ptr<ClientPeer> peer) {
  const std::lock_guard<std::mutex> guard(lock_);
  peer_ = std::move(peer);
}

void FakeSession::setCloseHook(std::function<void()> hook) {
  const std::lock_guard<std::mutex> guard(lock_);
  closeHook_ = std::move(hook);
}

bool FakeSession::isActive() {
  const std::lock_guard<std::mutex> guard(lock_);
  return peer_ != nullptr;
}

std::shared_ptr<ClientPeer> FakeSession::getClientPeer() {
  const std::lock_guard<std::mutex> guard(lock_);
  return peer_;
}

bool FakeSession::abortPendingConnection(std::uint32_t connectId) {
  {
    const std::lock_guard<std::mutex> guard(calls_->mutex);
    calls_->abortedConnects.push_back(connectId);
  }
  // The call is recorded even without a peer, and neither lock is held while the peer runs, so it
  // may call back into the session.
  const std::shared_ptr<ClientPeer> peer = getClientPeer();
  if (!peer) return false;
  peer->abortConnection(connectId);
  return true;
}

bool FakeSession::login(const std::string& email, const std::string&, std::int32_t& error, bool,
                        std::shared_ptr<void>, int) {
  const std::lock_guard<std::mutex> guard(calls_->mutex);
  calls_->logins.push_back(email);
  error = NOT_LOGGED_IN;
  return false;
}

bool FakeSession::close() {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Copied out so that the hook runs unlocked: it may block for long while other threads still
    // use the session, and `closes` stays unchanged until it returns.
    hook = closeHook_;
  }
  if (hook) hook();
  const std::lock_guard<std::mutex> guard(calls_->mutex);
  ++calls_->closes;
  // Stored under the same lock as the count, so a test woken by waitForCloses sees the matching
  // thread.
  calls_->closeThread = std::this_thread::get_id();
  calls_->changed.notify_all();
  return true;
}

}  // namespace tarvo::testing
