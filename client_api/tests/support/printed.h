// Test helper: the text a value's stream operator writes.
#pragma once

#include <sstream>
#include <string>

namespace tarvo::test {

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace tarvo::test
