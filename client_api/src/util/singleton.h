// Process-wide instance holder: `T::instance()` creates one T on first use and keeps it for
// the life of the process (it is never deleted, so it outlives every static destructor).
#pragma once

#include <atomic>
#include <mutex>

#include <boost/noncopyable.hpp>

namespace tarvo {

template <class T>
class Singleton : private boost::noncopyable {
 public:
  virtual ~Singleton() = default;

  // The one instance, created with `new T()` under a function-local mutex on the first call.
  // Safe from any thread; once created, a call touches only an atomic pointer, so a late
  // caller during process exit never uses the (then destroyed) mutex.
  static T* instance() {
    T* current = instance_.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    current = instance_.load(std::memory_order_relaxed);
    if (current == nullptr) {
      current = new T();
      instance_.store(current, std::memory_order_release);
    }
    return current;
  }

 protected:
  Singleton() = default;

 private:
  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace tarvo
