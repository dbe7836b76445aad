// The least the root automaton needs to name a connect's data: the type, passed through to the
// connect automaton untouched, and the connect-id handle a pending request shares with it.
#pragma once

#include <cstdint>
#include <mutex>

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

}  // namespace tarvo
