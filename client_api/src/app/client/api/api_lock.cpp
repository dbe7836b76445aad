#include "app/client/api/api_lock.h"

namespace tarvo {

namespace {
// Constant-initialised and in the static TLS block: one read relative to the thread pointer,
// no initialisation guard and no TLS look-up call, also when the library is loaded by dlopen.
__attribute__((tls_model("initial-exec"))) thread_local int t_slot = -1;
__attribute__((tls_model("initial-exec"))) thread_local int t_callbackDepth = 0;
std::atomic<unsigned> g_nextSlot{0};
}  // namespace

int ApiLock::slotOfThisThread() {
  if (t_slot < 0) t_slot = static_cast<int>(g_nextSlot.fetch_add(1) % kSlots);
  return t_slot;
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

bool ApiLock::inCallback() { return t_callbackDepth > 0; }

ApiCallbackScope::ApiCallbackScope() { ++t_callbackDepth; }
ApiCallbackScope::~ApiCallbackScope() { --t_callbackDepth; }

bool ApiLock::lockSharedUnlessWriter() {
  if (!inCallback()) {
    lock_shared();
    return true;
  }
  slots_[slotOfThisThread()].readers.fetch_add(1);
  if (!writer_.load()) return true;
  unlock_shared();
  return false;
}

ApiLock::WriteLock ApiLock::lockUnlessWriter() {
  if (!inCallback()) {
    lock();
    return WriteLock::kHeld;
  }
  if (!writers_.try_lock()) return WriteLock::kOtherWriter;
  std::unique_lock<std::mutex> guard(waitMutex_);
  writer_.store(true);
  if (changed_.wait_for(guard, kCallbackWriterWait, [this] { return noReaders(); })) {
    return WriteLock::kHeld;
  }
  // Withdraw: the readers that waited behind the flag go on.
  writer_.store(false);
  guard.unlock();
  changed_.notify_all();
  writers_.unlock();
  return WriteLock::kReadersStay;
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
