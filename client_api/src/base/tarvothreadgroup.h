// A named group that owns thread wrappers, joins them together and counts them.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class TarvoBasicThread;

class TarvoThreadGroup {
 public:
  explicit TarvoThreadGroup(const std::string& name);
  ~TarvoThreadGroup();
  TarvoThreadGroup(const TarvoThreadGroup&) = delete;
  TarvoThreadGroup& operator=(const TarvoThreadGroup&) = delete;

  // Takes ownership of `thread`.
  void addThread(TarvoBasicThread* thread);
  // Joins every joinable member in order, then empties the group. A member must not call it.
  void joinAll();
  unsigned runningCount() const;
  unsigned size() const;
  const std::string& name() const { return name_; }

 private:
  struct Members;
  std::string name_;
  std::unique_ptr<Members> members_;
};

}  // namespace tarvo
