// The named joinable thread wrapper through which every library thread is created. Failures
// of creating, joining, detaching, interrupting or destroying a thread become log records,
// never exceptions (except that join passes an interruption of its caller on when asked to).
// A wrapper is not locked internally: its owner calls it from one thread at a time.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/thread/thread_only.hpp>

namespace tarvo {

// Sets the operating-system name of the calling thread (cut to the 15 characters Linux keeps).
void setCurrentThreadName(const std::string& name);

class TarvoBasicThread {
 public:
  TarvoBasicThread() = default;
  ~TarvoBasicThread();
  TarvoBasicThread(const TarvoBasicThread&) = delete;
  TarvoBasicThread& operator=(const TarvoBasicThread&) = delete;

  // Starts a thread that runs `body(name)` with a copy of the wrapper's name. A null `name`
  // keeps the current one. False when the wrapper already had a thread or creation failed.
  template <class Body>
  bool start(const char* name, Body body) {
    if (!prepareStart(name)) return false;
    try {
      thread_ =
          std::make_unique<boost::thread>([body = std::move(body), threadName = name_]() mutable {
            runBody(threadName, [&] { body(threadName); });
          });
    } catch (...) {
      thread_.reset();
      logCreationFailure(std::current_exception());
    }
    return finishStart(name);
  }

  // Starts `(object->*method)(name)`.
  template <class Object>
  bool start(const char* name, void (Object::*method)(std::string), Object* object) {
    return start(name, [method, object](const std::string& n) { (object->*method)(n); });
  }
  template <class Object>
  bool start(const char* name, void (Object::*method)(const std::string&), Object* object) {
    return start(name, [method, object](const std::string& n) { (object->*method)(n); });
  }

  bool prepareStart(const char* name);
  bool finishStart(const char* name);

  // Waits for the thread. With `interrupted` given, an interruption of the caller is stored
  // there; without it the interruption is thrown on.
  void join(bool* interrupted = nullptr);
  void detach();
  void interrupt();
  bool joinable() const;
  const std::string& name() const { return name_; }

 private:
  template <class F>
  static void runBody(const std::string& name, F&& f) {
    enterBody(name);
    struct Guard {
      ~Guard() { leaveBody(); }
    } guard;
    f();
  }
  static void enterBody(const std::string& name);
  static void leaveBody();
  void logCreationFailure(std::exception_ptr error);
  void logFailure(const char* what);

  std::unique_ptr<boost::thread> thread_;
  std::string name_;
};

}  // namespace tarvo
