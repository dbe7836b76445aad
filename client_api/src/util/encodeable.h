// The one-operation interfaces through which wire items write themselves into an output buffer
// and read themselves from an input buffer.
#pragma once

namespace tarvo {

class IBuffer;
class OBuffer;

class Encodeable {
 public:
  virtual ~Encodeable() = default;
  // Writes the item at the buffer's position; false when it does not fit.
  virtual bool encode(OBuffer& out) const = 0;
};

class Decodeable {
 public:
  virtual ~Decodeable() = default;
  // Reads the item at the buffer's position; false when the bytes do not make one.
  virtual bool decode(IBuffer& in) = 0;
};

}  // namespace tarvo
