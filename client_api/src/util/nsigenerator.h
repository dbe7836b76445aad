// The process-wide source of the client's part of connection ids.
#pragma once

#include <cstdint>
#include <mutex>

#include "util/singleton.h"

namespace tarvo {

class NsiGenerator : public Singleton<NsiGenerator> {
 public:
  // Starts at a point drawn from the crypto library's random generator, so ids of different
  // runs do not collide. The library uses the one instance from `instance()`.
  NsiGenerator();
  // Starts at `start` (tests).
  explicit NsiGenerator(std::uint64_t start) : counter_(start) {}

  // The next value: at least 1001, one more than the last, never repeating until the 64-bit
  // counter wraps. Any thread. Callers use its low 32 bits as the client part of an Nsi.
  std::uint64_t next();

 private:
  std::mutex mutex_;
  std::uint64_t counter_ = 0;
};

}  // namespace tarvo
