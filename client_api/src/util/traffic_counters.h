// Traffic counters of one relay connection (TCP or web socket): packets and bytes in each
// direction. Every counter is unsigned 32-bit and wraps at 2^32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo {

// A copy of the counters, as the owners log and dump them.
struct TrafficCounters {
  std::uint32_t numRead = 0;     // packets received
  std::uint32_t readBytes = 0;   // bytes received
  std::uint32_t numWrite = 0;    // packets sent
  std::uint32_t writeBytes = 0;  // bytes sent
};

// The live counters of a connection. Diagnostics read them on other threads while traffic
// flows, so each is atomic; a snapshot is not taken atomically as a whole.
class AtomicTrafficCounters {
 public:
  void countRead(std::size_t bytes) {
    numRead_.fetch_add(1, std::memory_order_relaxed);
    readBytes_.fetch_add(static_cast<std::uint32_t>(bytes), std::memory_order_relaxed);
  }
  void countWrite(std::size_t bytes) {
    numWrite_.fetch_add(1, std::memory_order_relaxed);
    writeBytes_.fetch_add(static_cast<std::uint32_t>(bytes), std::memory_order_relaxed);
  }
  TrafficCounters snapshot() const {
    TrafficCounters counters;
    counters.numRead = numRead_.load(std::memory_order_relaxed);
    counters.readBytes = readBytes_.load(std::memory_order_relaxed);
    counters.numWrite = numWrite_.load(std::memory_order_relaxed);
    counters.writeBytes = writeBytes_.load(std::memory_order_relaxed);
    return counters;
  }

 private:
  std::atomic<std::uint32_t> numRead_{0};
  std::atomic<std::uint32_t> readBytes_{0};
  std::atomic<std::uint32_t> numWrite_{0};
  std::atomic<std::uint32_t> writeBytes_{0};
};

}  // namespace tarvo
