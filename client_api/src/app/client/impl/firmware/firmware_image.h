// The device's descriptor file and the application area cut from an image.
//
// A descriptor ("system.bin" or "bootdata.bin", at most 65536 bytes) says in its own byte order
// where the application lives in the image and how large it may be:
//
//   field              "system.bin"                 "bootdata.bin"
//   byte-order marker  16-bit at 0: 0x00FF read     32-bit at 0: at most 0xFFFF read
//                      little-endian, else big      little-endian, else big
//   maxImageSize       32-bit at 14                 32-bit at 8
//   appSize            32-bit at 34                 32-bit at 28
//   appStart           32-bit at 30 + 32-bit at 26  32-bit at 24 + 32-bit at 20
//   checksumAddress    32-bit at 42                 0x6028 little-endian, 0xA400 big-endian
//
// The values come from the network, so they are bounded before anything is allocated or
// written: every field must lie within the bytes received, the area must be 1 byte or more,
// not above maxImageSize nor kMaxApplicationArea, and the checksum word must lie wholly
// inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

enum class DescriptorKind { system, bootdata };

// "system.bin" or "bootdata.bin".
const char* descriptorFileName(DescriptorKind kind);

struct FirmwareDescriptor {
  bool bigEndian = false;
  std::uint32_t maxImageSize = 0;
  std::uint32_t appSize = 0;
  // The sum of two 32-bit fields, kept whole (no wrap to a small offset).
  std::uint64_t appStart = 0;
  std::uint32_t checksumAddress = 0;
};

// The largest area sent: 65535 blocks of 512 bytes, what a transfer carries before its
// 16-bit block number rolls over.
constexpr std::uint32_t kMaxApplicationArea = 65535u * 512u;

// Reads the fields from the first `length` bytes; false when one lies past them.
bool readDescriptor(DescriptorKind kind, const std::uint8_t* bytes, std::size_t length,
                    FirmwareDescriptor& out);

// True when the descriptor bounds a usable area: appSize above 0, not above maxImageSize nor
// kMaxApplicationArea, and the checksum word (4 bytes at checksumAddress - appStart) inside
// it. `why` says what is wrong otherwise.
bool descriptorBoundsArea(const FirmwareDescriptor& descriptor, std::string& why);

// The area sent to the device: appSize bytes of 0xFF with the image's bytes from appStart on
// copied to its start (as many as the image has, at most appSize), sealed with the checksum
// word. Empty when the descriptor does not bound an area; an image shorter than appStart
// gives an area of 0xFF bytes only.
//
// The checksum adds up the area as 32-bit words in the descriptor's byte order (offsets 0, 4,
// ... below appSize, the word at the checksum position included with what it holds; missing
// bytes of a last partial word count as 0xFF, the area's fill) and writes the negated sum at
// checksumAddress - appStart.
std::vector<std::uint8_t> buildApplicationArea(const FirmwareDescriptor& descriptor,
                                               const std::uint8_t* image, std::uint32_t imageSize);

}  // namespace tarvo
