// Fuzzes the descriptor reading of both file kinds with any bytes and length, and the area cut
// from an image when the descriptor's bounds pass: no crash, no access outside the received
// bytes, the image or the area; the area has exactly appSize bytes, the image's bytes from
// appStart (or 0xFF past its end) everywhere but the checksum word, which lies inside it.
//
// Input: byte 0 bit 0 = "bootdata.bin", bits 1-7 = the image's size / 8 KiB; the rest is the
// descriptor file as received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/firmware/firmware_image.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const tarvo::DescriptorKind kind =
      (data[0] & 1) != 0 ? tarvo::DescriptorKind::bootdata : tarvo::DescriptorKind::system;
  // Exactly the bytes received, so that a read past them is seen.
  const std::vector<std::uint8_t> file(data + 1, data + size);
  tarvo::FirmwareDescriptor descriptor;
  if (!tarvo::readDescriptor(kind, file.data(), file.size(), descriptor)) return 0;
  std::string why;
  if (!tarvo::descriptorBoundsArea(descriptor, why)) {
    check(!why.empty());
    return 0;
  }
  check(descriptor.appSize > 0 && descriptor.appSize <= descriptor.maxImageSize);
  check(descriptor.checksumAddress >= descriptor.appStart);
  const std::uint64_t word = descriptor.checksumAddress - descriptor.appStart;
  check(word + 4 <= descriptor.appSize);
  if (descriptor.appSize > (1u << 20)) return 0;  // large areas cost time, not coverage

  std::vector<std::uint8_t> image(static_cast<std::size_t>(data[0] >> 1) * 8192);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31);
  const std::vector<std::uint8_t> area = tarvo::buildApplicationArea(
      descriptor, image.data(), static_cast<std::uint32_t>(image.size()));
  check(area.size() == descriptor.appSize);
  for (std::size_t i = 0; i < area.size(); ++i) {
    if (i >= word && i < word + 4) continue;
    const std::uint64_t from = descriptor.appStart + i;
    check(area[i] == (from < image.size() ? image[static_cast<std::size_t>(from)] : 0xFF));
  }
  return 0;
}
