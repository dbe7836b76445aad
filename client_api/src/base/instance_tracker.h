// The member by which several core classes carry their class name ("tarvo::Packet", ...).
// No instance registry is ever installed, so it has no other effect.
#pragma once

#include <string>
#include <utility>

namespace tarvo {

class InstanceTracker {
 public:
  explicit InstanceTracker(std::string className) : className_(std::move(className)) {}
  const std::string& className() const { return className_; }

 private:
  std::string className_;
};

}  // namespace tarvo
