// The sessions of the C interface by handle. Handles are unsigned 32-bit numbers handed out
// upward from a pseudo-random start, never one in use. A removed session is queued and closed
// by a clean-up thread, so that closing a handle never waits for the session's close.
//
// Lock order: the facade's mutex, then the container's mutex, then the queue's lock. The
// clean-up threads take neither of the first two.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/concurrent_queue_boost.h"

namespace tarvo {

class SessionInterface;
class RpcManager;
class TarvoThreadGroup;

// One open session as the container stores it: the session and its RPC manager.
struct ApiSession {
  explicit ApiSession(std::shared_ptr<SessionInterface> session);
  std::shared_ptr<SessionInterface> session;
  std::shared_ptr<RpcManager> rpcManager;
};

class SessionContainer : public std::enable_shared_from_this<SessionContainer> {
 public:
  // Empty, the handle counter at a pseudo-random value.
  SessionContainer();
  // Empty, the handle counter at `counter` (the next handle is counter + 1).
  explicit SessionContainer(std::uint32_t counter);
  ~SessionContainer();
  SessionContainer(const SessionContainer&) = delete;
  SessionContainer& operator=(const SessionContainer&) = delete;

  // Starts `cleanupThreadCount` clean-up threads (none for 0 or less). False when a thread
  // could not be made; the threads started before keep running until shutdown.
  bool init(int cleanupThreadCount);
  // Stores the session under a fresh handle and returns the handle.
  std::uint32_t addSession(std::shared_ptr<SessionInterface> session);
  // The session or RPC manager of a handle; empty for a handle the container does not hold.
  std::shared_ptr<SessionInterface> getSession(std::uint32_t handle);
  std::shared_ptr<RpcManager> getRpcManager(std::uint32_t handle);
  // Queues the handle's record for closing and forgets the handle; nothing for an unknown one.
  void removeSession(std::uint32_t handle);
  // Queues every open record in handle order, stops the queue and joins the clean-up threads,
  // which close what is queued before they end. Without clean-up threads the records stay
  // queued and are released with the container. Not from a clean-up thread.
  void shutdown();

  // The next handle tried is counter + 1 (tests).
  void restartCounterAt(std::uint32_t counter);
  // Records waiting to be closed.
  unsigned queuedCount() { return erased_->size(); }
  // Clean-up threads started and not joined yet.
  unsigned cleanupThreadCount() const;

 private:
  void cleanupThread();

  std::map<std::uint32_t, std::shared_ptr<ApiSession>> sessions_;
  std::mutex mutex_;
  std::uint32_t counter_;
  std::shared_ptr<concurrent_queue_boost<std::shared_ptr<ApiSession>>> erased_;
  std::unique_ptr<TarvoThreadGroup> threads_;
};

}  // namespace tarvo
