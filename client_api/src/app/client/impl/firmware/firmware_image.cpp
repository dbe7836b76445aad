/*
 * Turns raw descriptor bytes into host-order fields and uses them to cut and seal the block sent
 * to a device. readDescriptor checks only that the fields were received; their values are judged
 * by descriptorBoundsArea, which buildApplicationArea runs again before it allocates, so a caller
 * that skipped the check gets an empty vector. One byte order, found from the descriptor's marker,
 * serves the fields, the sum and the stored checksum.
 */
#include "app/client/impl/firmware/firmware_image.h"

#include <algorithm>
#include <cstring>

#include "app/client/impl/firmware/marshal.h"

namespace tarvo {

namespace {

struct Layout {
  std::size_t maxImageSize;
  std::size_t appSize;
  std::size_t appStartA;
  std::size_t appStartB;
  std::size_t checksumAddress;  // 0 when fixed
  std::size_t needed;           // bytes the fields occupy
};

// `needed` is the end of the last field: 42 + 4 = 46 and 28 + 4 = 32. A field added further on
// must raise it, since it is the only length check before the reads.
constexpr Layout kSystem{14, 34, 30, 26, 42, 46};
constexpr Layout kBootdata{8, 28, 24, 20, 0, 32};

const Marshal& marshalFor(bool bigEndian) {
  static const BigEndianMarshal big;
  static const LittleEndianMarshal little;
  if (bigEndian) return big;
  return little;
}

}  // namespace

const char* descriptorFileName(DescriptorKind kind) {
  return kind == DescriptorKind::system ? "system.bin" : "bootdata.bin";
}

bool readDescriptor(DescriptorKind kind, const std::uint8_t* bytes, std::size_t length,
                    FirmwareDescriptor& out) {
  const Layout& layout = kind == DescriptorKind::system ? kSystem : kBootdata;
  if (bytes == nullptr || length < layout.needed) return false;
  const LittleEndianMarshal little;
  // For "system.bin" the bytes FF 00 read as 0x00FF and mean little-endian; 00 FF reads as 0xFF00
  // and means big-endian.
  out.bigEndian = kind == DescriptorKind::system ? little.readU16(bytes, 0) != 0x00FF
                                                 : little.readU32(bytes, 0) > 0xFFFF;
  const Marshal& marshal = marshalFor(out.bigEndian);
  out.maxImageSize = marshal.readU32(bytes, layout.maxImageSize);
  out.appSize = marshal.readU32(bytes, layout.appSize);
  out.appStart = std::uint64_t{marshal.readU32(bytes, layout.appStartA)} +
                 marshal.readU32(bytes, layout.appStartB);
  if (kind == DescriptorKind::system) {
    out.checksumAddress = marshal.readU32(bytes, layout.checksumAddress);
  } else {
    out.checksumAddress = out.bigEndian ? 0xA400 : 0x6028;
  }
  return true;
}

bool descriptorBoundsArea(const FirmwareDescriptor& d, std::string& why) {
  if (d.appSize == 0) {
    why = "the application area is empty";
    return false;
  }
  if (d.appSize > d.maxImageSize || d.appSize > kMaxApplicationArea) {
    why = "the application area of " + std::to_string(d.appSize) + " bytes is too large";
    return false;
  }
  // `appSize < 4` comes first because `appSize - 4u` would wrap. With appStart 0x6000 and appSize
  // 16, a checksum address of 0x600C fits (offset 12) and 0x600D does not.
  if (d.appSize < 4 || d.checksumAddress < d.appStart ||
      d.checksumAddress - d.appStart > d.appSize - 4u) {
    why = "the checksum word at " + std::to_string(d.checksumAddress) +
          " lies outside the application area";
    return false;
  }
  return true;
}

std::vector<std::uint8_t> buildApplicationArea(const FirmwareDescriptor& d,
                                               const std::uint8_t* image, std::uint32_t imageSize) {
  std::string why;
  if (!descriptorBoundsArea(d, why)) return {};
  std::vector<std::uint8_t> area(d.appSize, 0xFF);
  // Keeps the unsigned subtraction below from wrapping.
  if (d.appStart <= imageSize) {
    const std::uint64_t available = imageSize - d.appStart;
    const std::size_t copied =
        static_cast<std::size_t>(std::min<std::uint64_t>(available, d.appSize));
    if (copied > 0) std::memcpy(area.data(), image + d.appStart, copied);
  }
  const Marshal& marshal = marshalFor(d.bigEndian);
  std::uint32_t sum = 0;
  std::size_t offset = 0;
  for (; offset + 4 <= area.size(); offset += 4) sum += marshal.readU32(area.data(), offset);
  // With 10 bytes the loop stops at offset 8, and the last two are padded to a full word.
  if (offset < area.size()) {
    std::uint8_t last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(last, area.data() + offset, area.size() - offset);
    sum += marshal.readU32(last, 0);
  }
  // Unsigned negation modulo 2^32: a sum of 3 is stored as 0xFFFFFFFD.
  marshal.writeU32(area.data(), static_cast<std::size_t>(d.checksumAddress - d.appStart), 0u - sum);
  return area;
}

}  // namespace tarvo
