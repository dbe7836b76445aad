/*
 * Moves 16- and 32-bit values between integers and buffer bytes by shifting, so the result does
 * not depend on the host's own byte order or on the alignment of the position. The two classes
 * mirror each other and differ only in which end of the value comes first.
 */
#include "app/client/impl/firmware/marshal.h"

namespace tarvo {

void BigEndianMarshal::writeU16(std::uint8_t* buffer, std::size_t position,
                                std::uint16_t value) const {
  buffer[position] = static_cast<std::uint8_t>(value >> 8);
  buffer[position + 1] = static_cast<std::uint8_t>(value);
}

void BigEndianMarshal::writeU32(std::uint8_t* buffer, std::size_t position,
                                std::uint32_t value) const {
  for (std::size_t i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
    buffer[position + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

std::uint16_t BigEndianMarshal::readU16(const std::uint8_t* buffer, std::size_t position) const {
  // Both bytes are promoted to int before the shift, so no high bits are lost: 0x12 and 0x34 give
  // 0x1234.
  return static_cast<std::uint16_t>((buffer[position] << 8) | buffer[position + 1]);
}

std::uint32_t BigEndianMarshal::readU32(const std::uint8_t* buffer, std::size_t position) const {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | buffer[position + i];
  return value;
}

void LittleEndianMarshal::writeU16(std::uint8_t* buffer, std::size_t position,
                                   std::uint16_t value) const {
  buffer[position] = static_cast<std::uint8_t>(value);
  buffer[position + 1] = static_cast<std::uint8_t>(value >> 8);
}

void LittleEndianMarshal::writeU32(std::uint8_t* buffer, std::size_t position,
                                   std::uint32_t value) const {
  for (std::size_t i = 0; i < 4; ++i)
    buffer[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t LittleEndianMarshal::readU16(const std::uint8_t* buffer, std::size_t position) const {
  return static_cast<std::uint16_t>(buffer[position] | (buffer[position + 1] << 8));
}

std::uint32_t LittleEndianMarshal::readU32(const std::uint8_t* buffer, std::size_t position) const {
  std::uint32_t value = 0;
  // Counts 3, 2, 1, 0; the decrement inside the test ends the loop before the unsigned index could
  // wrap.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | buffer[position + i];
  return value;
}

}  // namespace tarvo
