// Counts the retransmissions of one request and computes the next wait: exponential back-off
// for the first `doublings` retransmissions, then a constant interval, each wait with up to
// 255/1024 of random jitter on top.
//
// A plain value copied into its owner; no lock (the owner serialises all calls).
#pragma once

#include <cstdint>

namespace tarvo {

class Retransmission {
 public:
  // Draws the jitter byte (0 to 255). Tests inject a fixed one.
  using JitterSource = std::uint8_t (*)();

  static constexpr std::uint32_t kUnsetInterval = 999999999;
  // Intervals above this are not doubled any more (doubling would leave 32 bits).
  static constexpr std::uint32_t kMaxDoubledInterval = 858993459;
  // Above this the jitter divides first so that the product stays within 32 bits.
  static constexpr std::uint32_t kLargeInterval = 16777216;

  explicit Retransmission(std::uint32_t doublings = 0, JitterSource jitter = nullptr);

  // interval = initialInterval, count = 0.
  void reset();
  // The wait in milliseconds: interval plus r * interval / 1024 with a random byte r; `count`
  // (when given) receives the retransmissions made so far.
  std::uint32_t timeout(std::uint32_t* count = nullptr) const;
  // True when one more retransmission may be made (and counts it); false once maxCount is
  // reached.
  bool next();

  std::uint32_t doublings() const { return doublings_; }
  std::uint32_t initialInterval() const { return initialInterval_; }
  void setInitialInterval(std::uint32_t ms) { initialInterval_ = ms; }
  std::uint32_t count() const { return count_; }
  std::uint32_t interval() const { return interval_; }
  std::uint32_t maxCount() const { return maxCount_; }
  void setMaxCount(std::uint32_t count) { maxCount_ = count; }
  void setJitterSource(JitterSource jitter) { jitter_ = jitter; }

 private:
  std::uint32_t doublings_ = 0;
  std::uint32_t initialInterval_ = kUnsetInterval;
  std::uint32_t count_ = 0;
  std::uint32_t interval_ = 0;
  std::uint32_t maxCount_ = 0;
  JitterSource jitter_ = nullptr;
};

}  // namespace tarvo
