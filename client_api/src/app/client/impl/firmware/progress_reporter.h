// The receiver of progress reports of a firmware update: the TFTP client reports its transfers,
// the updater its states, and the service keeps what the web UI shows.
#pragma once

#include <cstdint>

namespace tarvo {

class IProgressReporter {
 public:
  virtual ~IProgressReporter() = default;
  // A state or progress code and two values; -1 means "no value".
  virtual void report(std::int32_t state, std::int32_t value1, std::int32_t value2) = 0;
};

}  // namespace tarvo
