/*
 * Fills a malloc'd block up to its capacity: writes move position_, and commit turns that into the
 * readable length_ and rewinds position_ to 0.
 */
#include "util/data_chunk.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"

TARVO_LOG_MODULE(CONNECTION)

DataChunk::DataChunk(std::uint32_t capacity) {
  if (capacity == 0) return;
  data_ = static_cast<std::uint8_t*>(std::malloc(capacity));
  // On failure capacity_ stays 0, so fits refuses every write but an empty one.
  if (data_ != nullptr) capacity_ = capacity;
}

DataChunk::~DataChunk() { std::free(data_); }

bool DataChunk::appendAndFinish(const void* bytes, std::size_t count) {
  // position_ never exceeds capacity_, so the subtraction in fits cannot wrap: at position 8 of
  // 10, 3 bytes fail against 2.
  if (!fits(count)) {
    logOverflow(count);
    return false;
  }
  // data_ may be null when count is 0, and memcpy must not get a null pointer.
  if (count > 0) std::memcpy(data_ + position_, bytes, count);
  position_ += static_cast<std::uint32_t>(count);
  lastBit_ = true;
  logLastBit();
  commit();
  return true;
}

bool DataChunk::advance(std::size_t count) {
  if (!fits(count)) {
    logOverflow(count);
    return false;
  }
  position_ += static_cast<std::uint32_t>(count);
  return true;
}

void DataChunk::commit() {
  length_ = position_;
  position_ = 0;
}

void DataChunk::setLastBit(bool flag) {
  lastBit_ = flag;
  logLastBit();
}

void DataChunk::logOverflow(std::size_t count) const {
  TLOG(error) << "Chunk write of " << count << " bytes does not fit: position " << position_
              << ", capacity " << capacity_ << ", this=" << static_cast<const void*>(this);
}

void DataChunk::logLastBit() const {
  TLOG(user1) << "Setting last bit: " << (lastBit_ ? 1 : 0)
              << ", this=" << static_cast<const void*>(this);
}
