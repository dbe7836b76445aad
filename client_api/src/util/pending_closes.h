// Closes that run later on an IO service, counted so that an owner can wait for them.
//
// `hold` hands out a token; whatever closes a socket later (a handler, an object released on
// an IO thread) keeps a copy until the socket is closed. `waitAll` blocks until every token is
// gone or the time is up. Any thread; the tokens may outlive this object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarvo {

class PendingCloses {
 public:
  PendingCloses() : state_(std::make_shared<State>()) {}
  PendingCloses(const PendingCloses&) = delete;
  PendingCloses& operator=(const PendingCloses&) = delete;

  // A token counted until its last copy is dropped.
  std::shared_ptr<void> hold() {
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      ++state_->count;
    }
    std::shared_ptr<State> state = state_;
    return std::shared_ptr<void>(static_cast<void*>(state.get()), [state](void*) {
      std::lock_guard<std::mutex> guard(state->lock);
      if (--state->count == 0) state->idle.notify_all();
    });
  }

  // Tokens still held.
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->count;
  }

  // True when no token is held (at once or within `limit`). Must not be called on a thread
  // that the closes themselves need.
  bool waitAll(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->idle.wait_for(guard, limit, [this] { return state_->count == 0; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable idle;
    std::size_t count = 0;
  };
  const std::shared_ptr<State> state_;
};

}  // namespace tarvo
