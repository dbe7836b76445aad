// Objects that print themselves to a stream.
#pragma once

#include <ostream>

namespace tarvo {

class Printable {
 public:
  virtual ~Printable() = default;
  virtual void print(std::ostream& out) const = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Printable& item) {
  item.print(out);
  return out;
}

}  // namespace tarvo
