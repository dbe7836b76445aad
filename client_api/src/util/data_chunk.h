// A fixed-capacity byte block that one producer fills once and marks complete with its "last
// bit"; readers then use data() and length(). Held by boost::shared_ptr. No lock: the producer
// completes it before handing it on.
//
// Writes never go past the capacity: a write that does not fit fails, changes nothing and
// returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class DataChunk {
 public:
  // Allocates `capacity` bytes (nothing for 0). If the allocation fails the capacity is 0.
  explicit DataChunk(std::uint32_t capacity);
  ~DataChunk();
  DataChunk(const DataChunk&) = delete;
  DataChunk& operator=(const DataChunk&) = delete;

  // Copies `count` bytes to data() + position(), sets the last bit and commits.
  bool appendAndFinish(const void* bytes, std::size_t count);
  bool appendText(const std::string& text) { return appendAndFinish(text.data(), text.size()); }
  // Counts `count` bytes that the caller wrote at data() + position() itself.
  bool advance(std::size_t count);
  // length() = position(), position() = 0.
  void commit();
  void setLastBit(bool flag);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint32_t position() const { return position_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t capacity() const { return capacity_; }
  bool lastBit() const { return lastBit_; }

 private:
  bool fits(std::size_t count) const { return count <= capacity_ - position_; }
  void logOverflow(std::size_t count) const;
  void logLastBit() const;

  std::uint8_t* data_ = nullptr;
  std::uint32_t position_ = 0;  // bytes written since the last commit
  std::uint32_t length_ = 0;    // valid bytes, set by commit
  std::uint32_t capacity_ = 0;
  bool lastBit_ = false;
};
