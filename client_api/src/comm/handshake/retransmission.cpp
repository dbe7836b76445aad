/*
 * Works out how long to wait before a request is sent again and when to give up. The owner calls
 * reset first, since the interval is 0 until then, and afterwards alternates timeout for the wait
 * with next for leave to resend.
 */
#include "comm/handshake/retransmission.h"

#include "base/log.h"
#include "crypto/random.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {

namespace {

std::uint8_t drawJitterByte() {
  // Jitter only spreads retransmissions of many clients; the public generator is enough.
  thread_local Random random(false);
  const std::optional<std::uint32_t> value = random.nextUint32();
  // If no random number can be drawn the byte is 0, and the wait is the bare interval.
  return static_cast<std::uint8_t>(value ? *value & 0xFFu : 0u);
}

}  // namespace

Retransmission::Retransmission(std::uint32_t doublings, JitterSource jitter)
    : doublings_(doublings), jitter_(jitter) {}

void Retransmission::reset() {
  interval_ = initialInterval_;
  count_ = 0;
}

std::uint32_t Retransmission::timeout(std::uint32_t* count) const {
  if (count != nullptr) *count = count_;
  const std::uint32_t r = jitter_ != nullptr ? jitter_() : drawJitterByte();
  // An interval of 1000 with r = 255 gives 255000 / 1024 = 249, so a wait of 1249 ms.
  const std::uint32_t jitter =
      interval_ > kLargeInterval ? r * (interval_ / 1024u) : (r * interval_) / 1024u;
  return interval_ + jitter;
}

bool Retransmission::next() {
  if (count_ >= maxCount_) {
    TLOG(debug) << "Giving up, before retransmission no " << count_;
    return false;
  }
  // With two doublings and a start of 500, the intervals run 500, 1000, 2000, 2000.
  if (count_ < doublings_ && interval_ <= kMaxDoubledInterval) interval_ *= 2;
  ++count_;
  return true;
}

}  // namespace tarvo
