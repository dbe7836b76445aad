// One statistics item of a statistics payload: an id, a length octet and a big-endian value.
// The packet layer implements the items; the statistics client only holds and sends them.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace tarvo {

class OBuffer;

class StatsInfo {
 public:
  virtual ~StatsInfo() = default;
  // Encoded length in bytes: value width + 2.
  virtual std::size_t length() const = 0;
  // Writes id, length octet and value; false as soon as one write does not fit.
  virtual bool encode(OBuffer& out) const = 0;
  // The item's name from its vocabulary.
  virtual std::string name() const = 0;
  // The value as shown (number, boolean or text).
  virtual Json::Value toJson() const = 0;
};

}  // namespace tarvo
