/*
 * Draws random bytes through an OpenSSL generator function and turns a failure into zeroed bytes
 * plus an error status. Both strengths share fillBytes() and differ just in the function and log
 * name they pass to the base class; nextUint32() is built on it too.
 */
#include "crypto/random.h"

#include <climits>
#include <cstring>

#include <openssl/rand.h>

#include "base/log.h"

TARVO_LOG_MODULE(CRYPTO)

namespace tarvo {

int RandomGeneratorImpl::fillBytes(unsigned char* buffer, std::size_t length) {
  int status = 1;
  for (std::size_t done = 0; done < length && status == 1;) {
    // The generator takes an int length: 3,000,000,000 bytes go as 2,147,483,647 and then
    // 852,516,353. A length of 0 makes no call and succeeds.
    const std::size_t chunk = length - done < static_cast<std::size_t>(INT_MAX)
                                  ? length - done
                                  : static_cast<std::size_t>(INT_MAX);
    status = generator_(buffer + done, static_cast<int>(chunk));
    done += chunk;
  }
  if (status != 1) {
    // Wipes the whole buffer, including chunks already drawn.
    if (length > 0) std::memset(buffer, 0, length);
    TLOG(error) << name_ << " failed with status " << status;
  }
  return status;
}

std::optional<std::uint32_t> RandomGeneratorImpl::nextUint32() {
  unsigned char bytes[4];
  // Every 32-bit value is a valid draw, so failure needs its own answer.
  if (fillBytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

RandomTrueImpl::RandomTrueImpl(RandomGenerator generator)
    : RandomGeneratorImpl(generator != nullptr ? generator : RAND_priv_bytes, "RAND_priv_bytes") {}

PseudoRandomImpl::PseudoRandomImpl(RandomGenerator generator)
    : RandomGeneratorImpl(generator != nullptr ? generator : RAND_bytes, "RAND_bytes") {}

Random::Random(bool trueRandom)
    : impl_(trueRandom ? std::unique_ptr<RandomImpl>(new RandomTrueImpl)
                       : std::unique_ptr<RandomImpl>(new PseudoRandomImpl)) {}

}  // namespace tarvo
