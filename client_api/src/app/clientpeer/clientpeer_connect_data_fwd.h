// The least the root automaton needs to name a connect's data: the type, passed through to the
// connect automaton untouched, the connect-id handle a pending request shares with it, and the
// gate that ends the connect steps' writes into the data once the requester stops waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace tarvo {

class ClientPeerConnectData;

// The connect id of one request, shared by the request (which may abort it from any thread)
// and the root automaton (which draws the id). Id 0 means "not drawn yet" and names no connect.
class ConnectHandle {
 public:
  // Stores the drawn id; false (id not stored) when the request was aborted before.
  bool assign(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    if (aborted_) return false;
    id_ = id;
    return true;
  }
  // Marks the request aborted; returns the connect id to abort, 0 when none was drawn yet (the
  // root then sees the mark and starts no connect).
  std::uint32_t markAborted() {
    std::lock_guard<std::mutex> guard(lock_);
    aborted_ = true;
    return id_;
  }
  std::uint32_t id() const {
    std::lock_guard<std::mutex> guard(lock_);
    return id_;
  }
  bool aborted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return aborted_;
  }

 private:
  mutable std::mutex lock_;
  std::uint32_t id_ = 0;
  bool aborted_ = false;
};

// Guards the writes of one connect's steps into its connect data. The requester reads the data
// once its blocking call has returned; the root closes the gate before that, so a connect that
// is still running (limit passed, root closed, aborted) can no longer write into it.
class ConnectWriteGate {
 public:
  // Holds the gate while it lives; false when the gate was closed (write nothing then).
  class Pass {
   public:
    explicit Pass(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  // Blocks while another step holds a pass; a step must not wait for the requester with one.
  Pass enter() {
    std::unique_lock<std::mutex> lock(lock_);
    if (closed_) lock.unlock();
    return Pass(std::move(lock));
  }
  // Waits for a step inside to leave, then refuses every later pass.
  void close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;
  bool closed_ = false;
};

}  // namespace tarvo
