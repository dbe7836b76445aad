#include "util/nsigenerator.h"

#include <limits>
#include <random>

#include <openssl/rand.h>

#include "base/log.h"

TARVO_LOG_MODULE(CONFIG)

namespace tarvo {

NsiGenerator::NsiGenerator() {
  unsigned char bytes[sizeof(counter_)];
  if (RAND_bytes(bytes, sizeof(bytes)) == 1) {
    for (unsigned char b : bytes) counter_ = (counter_ << 8) | b;
    return;
  }
  // Without the crypto generator, ids still start at an unpredictable point.
  TLOG(warn) << "NsiGenerator: no random start from the crypto library, using random_device";
  std::random_device device;
  counter_ = (static_cast<std::uint64_t>(device()) << 32) | device();
}

std::uint64_t NsiGenerator::next() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The wrap of the 64-bit counter also starts again at 1001, never at 0.
  if (counter_ < 1000 || counter_ == std::numeric_limits<std::uint64_t>::max()) counter_ = 1000;
  return ++counter_;
}

}  // namespace tarvo
