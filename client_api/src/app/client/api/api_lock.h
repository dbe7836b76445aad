// The API lock of the C interface: a reader/writer lock whose readers (every export) do not
// share one cache line, so that calls from many threads do not slow each other down, and
// whose writer (tarvoShutdown) goes first: once it waits, new readers wait behind it.
//
// Readers count themselves in one of kSlots counters (a thread keeps its slot); a writer
// raises its flag and waits until every counter is zero. A reader that finds the flag raised
// takes itself out again and waits until the writer is done. Not recursive. Meets the
// standard's shared-mutex requirements (std::shared_lock, std::unique_lock).
//
// A thread that runs a program's callback (ApiCallbackScope) never waits for the writer: the
// writer may be waiting for that very callback to return (a shutdown joins the threads of the
// resources it stops), so its calls are refused (lockSharedUnlessWriter false) instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvo {

class ApiLock {
 public:
  ApiLock() = default;
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  // lock_shared, except on a thread inside a program's callback while a writer waits or
  // holds the lock: false at once, nothing held.
  bool lockSharedUnlessWriter();
  // lock, except on a thread inside a program's callback: there kOtherWriter at once when
  // another writer waits or holds the lock, and kReadersStay when the calls in progress have
  // not ended within kCallbackWriterWait (one of them may be waiting for this very callback,
  // for example closing its resource); nothing is held then.
  enum class WriteLock { kHeld, kOtherWriter, kReadersStay };
  static constexpr std::chrono::milliseconds kCallbackWriterWait{2000};
  WriteLock lockUnlessWriter();
  // True while a writer waits for the lock or holds it.
  bool writerPending() const { return writer_.load(); }
  // True on a thread that runs a program's callback.
  static bool inCallback();

 private:
  static constexpr int kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };

  static int slotOfThisThread();
  bool noReaders() const;

  Slot slots_[kSlots];
  std::atomic<bool> writer_{false};
  std::mutex writers_;  // one writer at a time
  std::mutex waitMutex_;
  std::condition_variable changed_;  // a reader left while a writer waits, or the writer left
};

// Marks the current thread as running a program's callback for the scope's life (nests).
class ApiCallbackScope {
 public:
  ApiCallbackScope();
  ~ApiCallbackScope();
  ApiCallbackScope(const ApiCallbackScope&) = delete;
  ApiCallbackScope& operator=(const ApiCallbackScope&) = delete;
};

}  // namespace tarvo
