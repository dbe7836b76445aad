// The holder behind the accessors of the four facade singletons: a plain mutex and a shared
// pointer. The holder itself is made on first use and never destroyed, so no singleton is
// destroyed by a static destructor at process exit or unload, in an order nobody chose;
// tarvoShutdown is the one place that stops and drops them.
#pragma once

#include <memory>
#include <mutex>

namespace tarvo {

template <class T>
class FacadeHolder {
 public:
  // The singleton (made when there is none), or, with `reset`, empty after dropping it. The
  // mutex is held only while the pointer is read or changed.
  std::shared_ptr<T> get(bool reset) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (reset) {
      instance_.reset();
      return nullptr;
    }
    if (!instance_) instance_ = std::make_shared<T>();
    return instance_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> instance_;
};

}  // namespace tarvo
