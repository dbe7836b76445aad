// 16- and 32-bit values at byte offsets of a buffer, in a chosen byte order. The operations do
// not test bounds: the caller has checked that the bytes lie inside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

class Marshal {
 public:
  virtual ~Marshal() = default;
  virtual void writeU16(std::uint8_t* buffer, std::size_t position, std::uint16_t value) const = 0;
  virtual void writeU32(std::uint8_t* buffer, std::size_t position, std::uint32_t value) const = 0;
  virtual std::uint16_t readU16(const std::uint8_t* buffer, std::size_t position) const = 0;
  virtual std::uint32_t readU32(const std::uint8_t* buffer, std::size_t position) const = 0;
};

// Most significant byte first.
class BigEndianMarshal : public Marshal {
 public:
  void writeU16(std::uint8_t* buffer, std::size_t position, std::uint16_t value) const override;
  void writeU32(std::uint8_t* buffer, std::size_t position, std::uint32_t value) const override;
  std::uint16_t readU16(const std::uint8_t* buffer, std::size_t position) const override;
  std::uint32_t readU32(const std::uint8_t* buffer, std::size_t position) const override;
};

// Least significant byte first.
class LittleEndianMarshal : public Marshal {
 public:
  void writeU16(std::uint8_t* buffer, std::size_t position, std::uint16_t value) const override;
  void writeU32(std::uint8_t* buffer, std::size_t position, std::uint32_t value) const override;
  std::uint16_t readU16(const std::uint8_t* buffer, std::size_t position) const override;
  std::uint32_t readU32(const std::uint8_t* buffer, std::size_t position) const override;
};

}  // namespace tarvo
