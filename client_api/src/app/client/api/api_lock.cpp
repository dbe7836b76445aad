#include "app/client/api/api_lock.h"

namespace tarvo {

int ApiLock::slotOfThisThread() {
  static std::atomic<unsigned> next{0};
  thread_local const int slot = static_cast<int>(next.fetch_add(1) % kSlots);
  return slot;
}

bool ApiLock::noReaders() const {
  for (const Slot& slot : slots_) {
    if (slot.readers.load() != 0) return false;
  }
  return true;
}

void ApiLock::lock_shared() {
  Slot& slot = slots_[slotOfThisThread()];
  for (;;) {
    // Sequentially consistent on both sides: either this reader sees the writer's flag, or the
    // writer sees this reader's count.
    slot.readers.fetch_add(1);
    if (!writer_.load()) return;
    unlock_shared();
    std::unique_lock<std::mutex> guard(waitMutex_);
    changed_.wait(guard, [this] { return !writer_.load(); });
  }
}

void ApiLock::unlock_shared() {
  slots_[slotOfThisThread()].readers.fetch_sub(1);
  if (writer_.load()) {
    // Under the mutex, so that the writer cannot miss the wake-up between its check and its
    // wait.
    const std::lock_guard<std::mutex> guard(waitMutex_);
    changed_.notify_all();
  }
}

void ApiLock::lock() {
  writers_.lock();
  std::unique_lock<std::mutex> guard(waitMutex_);
  writer_.store(true);
  changed_.wait(guard, [this] { return noReaders(); });
}

void ApiLock::unlock() {
  {
    const std::lock_guard<std::mutex> guard(waitMutex_);
    writer_.store(false);
  }
  changed_.notify_all();
  writers_.unlock();
}

}  // namespace tarvo
