// Descriptor reading, the bounds of the application area, the area with its checksum word, and
// the device hardware address a start names.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/firmware/firmware_image.h"
#include "app/client/impl/firmware/mac_address.h"
#include "app/client/impl/firmware/marshal.h"
#include "device/firmware_device.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::DescriptorFields;

// Both kinds are written and read back in both byte orders. `appStart` is the sum of the two start
// fields, 0x800 + 0x900 = 0x1100. The system descriptor gives back the checksum address written,
// 0x1234; for bootdata the expected address follows from the byte order alone, 0x6028 for
// little-endian and 0xA400 for big-endian.
TEST(FirmwareDescriptor, BothKindsInBothByteOrders) {
  DescriptorFields fields;
  fields.maxImageSize = 0x20000;
  fields.appSize = 0x7000;
  fields.appStartA = 0x800;
  fields.appStartB = 0x900;
  fields.checksumAddress = 0x1234;
  const struct {
    DescriptorKind kind;
    bool bigEndian;
    std::uint32_t checksumAddress;
  } cases[] = {
      {DescriptorKind::system, false, 0x1234},
      {DescriptorKind::system, true, 0x1234},
      {DescriptorKind::bootdata, false, 0x6028},
      {DescriptorKind::bootdata, true, 0xA400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(descriptorFileName(c.kind)) + (c.bigEndian ? " big" : " little"));
    fields.bigEndian = c.bigEndian;
    const Bytes file = c.kind == DescriptorKind::system ? testing::makeSystemDescriptor(fields)
                                                        : testing::makeBootdataDescriptor(fields);
    FirmwareDescriptor d;
    ASSERT_TRUE(readDescriptor(c.kind, file.data(), file.size(), d));
    EXPECT_EQ(d.bigEndian, c.bigEndian);
    EXPECT_EQ(d.maxImageSize, 0x20000u);
    EXPECT_EQ(d.appSize, 0x7000u);
    EXPECT_EQ(d.appStart, 0x1100u);
    EXPECT_EQ(d.checksumAddress, c.checksumAddress);
  }
}

// Each kind is tried at the exact length its last needed field requires and at one byte less: 46
// and 45 for system, 32 and 31 for bootdata.
TEST(FirmwareDescriptor, EveryFieldMustLieWithinTheBytesReceived) {
  const Bytes system = testing::makeSystemDescriptor({});
  const Bytes bootdata = testing::makeBootdataDescriptor({});
  const struct {
    DescriptorKind kind;
    const Bytes* file;
    std::size_t length;
    bool read;
  } cases[] = {
      {DescriptorKind::system, &system, 46, true},  // the checksum address ends at 46
      {DescriptorKind::system, &system, 45, false},
      {DescriptorKind::system, &system, 0, false},
      {DescriptorKind::bootdata, &bootdata, 32, true},  // appSize ends at 32
      {DescriptorKind::bootdata, &bootdata, 31, false},
      {DescriptorKind::bootdata, &bootdata, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(descriptorFileName(c.kind)) + " " + std::to_string(c.length));
    // A copy of exactly the bytes received, so that ASan sees any read past them.
    const Bytes received(c.file->begin(), c.file->begin() + static_cast<std::ptrdiff_t>(c.length));
    FirmwareDescriptor d;
    EXPECT_EQ(readDescriptor(c.kind, received.data(), received.size(), d), c.read);
  }
}

// With start 0x1000 and size 0x8000 the area ends before 0x9000, so a word at 0x8FFC just fits its
// 4 bytes and one at 0x8FFD would end at 0x9001. In the last case the start cut to 32 bits would
// be 0xFFFFFF00, equal to the checksum address, so a check done in 32 bits would wrongly accept
// it.
TEST(FirmwareDescriptor, TheAreaMustBeUsableAndHoldTheChecksumWord) {
  const struct {
    const char* name;
    std::uint32_t maxImageSize, appSize;
    std::uint64_t appStart;
    std::uint32_t checksumAddress;
    bool usable;
  } cases[] = {
      {"usual", 0x10000, 0x8000, 0x1000, 0x6028, true},
      {"word at the area's first bytes", 0x10000, 0x8000, 0x1000, 0x1000, true},
      {"word at the area's last 4 bytes", 0x10000, 0x8000, 0x1000, 0x8FFC, true},
      {"word reaching 1 byte past the area", 0x10000, 0x8000, 0x1000, 0x8FFD, false},
      {"word after the area", 0x10000, 0x8000, 0x1000, 0xFFFFFFFF, false},
      {"word before the area", 0x10000, 0x8000, 0x1000, 0xFFC, false},
      {"area of 4 bytes", 0x10000, 4, 0x1000, 0x1000, true},
      {"area too small for the word", 0x10000, 3, 0x1000, 0x1000, false},
      {"empty area", 0x10000, 0, 0x1000, 0x1000, false},
      {"area above maxImageSize", 0x8000, 0x8001, 0, 0, false},
      {"area exactly maxImageSize", 0x8000, 0x8000, 0, 0, true},
      {"huge area", 0xFFFFFFFF, 0xFFFFFFF0, 0, 0, false},
      {"area of 65535 blocks", 0xFFFFFFFF, kMaxApplicationArea, 0, 0, true},
      {"area of one byte more", 0xFFFFFFFF, kMaxApplicationArea + 1, 0, 0, false},
      {"start beyond 32 bits", 0xFFFFFFFF, 0x100, 0x1FFFFFF00, 0xFFFFFF00, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareDescriptor d;
    d.maxImageSize = c.maxImageSize;
    d.appSize = c.appSize;
    d.appStart = c.appStart;
    d.checksumAddress = c.checksumAddress;
    std::string why;
    EXPECT_EQ(descriptorBoundsArea(d, why), c.usable) << why;
    // A reason is given exactly when the area is refused.
    EXPECT_EQ(why.empty(), c.usable);
    if (!c.usable) {
      // The builder has to refuse by itself, with an empty result. No usable area is empty, so the
      // two cannot be confused.
      EXPECT_TRUE(buildApplicationArea(d, nullptr, 0).empty());
    }
  }
}

// The sum of the area's words in the descriptor's order, a partial last word padded with 0xFF.
std::uint32_t wordSum(const Bytes& area, bool bigEndian) {
  const BigEndianMarshal big;
  const LittleEndianMarshal little;
  // The cast gives both branches a common type, the base reference; the two sibling classes do not
  // convert to each other.
  const Marshal& marshal = bigEndian ? static_cast<const Marshal&>(big) : little;
  Bytes padded = area;
  while (padded.size() % 4 != 0) padded.push_back(0xFF);
  // Wraps modulo 2^32, which is what lets a negated word bring the total back to 0.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < padded.size(); i += 4) sum += marshal.readU32(padded.data(), i);
  return sum;
}

// An image of 0x7000 bytes supplies the first 0x6000 bytes of the area and leaves 0x2000 as 0xFF;
// one of 0x1000 bytes leaves the whole area as fill. The sizes 0x5031 and 0x502E still hold the
// whole checksum word, which ends at 0x502C, but their last word is partial and `wordSum` pads it
// with three and two bytes of 0xFF.
TEST(FirmwareArea, CutFromTheImageFilledWith0xFFAndSealed) {
  const struct {
    const char* name;
    bool bigEndian;
    std::uint32_t appSize;
    std::uint32_t imageSize;  // appStart is 0x1000, the checksum word at 0x6028 (area 0x5028)
  } cases[] = {
      {"whole area in the image", false, 0x8000, 0x9000},
      {"whole area, big-endian", true, 0x8000, 0x9000},
      {"image ends inside the area", false, 0x8000, 0x7000},
      {"image ends at the area's start", true, 0x8000, 0x1000},
      {"area of 0x5031 bytes (not whole words)", false, 0x5031, 0x9000},
      {"area of 0x502E bytes, big-endian", true, 0x502E, 0x6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image(c.imageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    // The checksum slot of a real image holds zeros.
    for (std::size_t i = 0x6028; i < 0x602C && i < image.size(); ++i) image[i] = 0;
    FirmwareDescriptor d;
    d.bigEndian = c.bigEndian;
    d.maxImageSize = 0x10000;
    d.appSize = c.appSize;
    d.appStart = 0x1000;
    d.checksumAddress = 0x6028;
    const Bytes area = buildApplicationArea(d, image.data(), c.imageSize);
    ASSERT_EQ(area.size(), c.appSize);
    for (std::size_t i = 0; i < area.size(); ++i) {
      // The checksum word itself, which the sum below checks.
      if (i >= 0x5028 && i < 0x502C) continue;
      const std::uint8_t expected = 0x1000 + i < image.size() ? image[0x1000 + i] : 0xFF;
      ASSERT_EQ(area[i], expected) << "offset " << i;
    }
    // The word is the negated sum of everything else (the slot held zeros or the fill).
    const bool slotWasFill = c.imageSize <= 0x6028;
    // The word is computed with the slot's earlier content included and then replaces it. With S
    // as the sum of the other words, a slot of zeros gives -S and a total of 0. A slot of
    // 0xFFFFFFFF counts as -1, so the word is 1 - S and the total 1.
    EXPECT_EQ(wordSum(area, c.bigEndian), slotWasFill ? 1u : 0u);
  }
}

// Colons, hyphens or no separators are accepted, but no mixture, and the printed form is lower
// case with colons whatever the input. The lowest bit of the first byte marks a group address, so
// 01 and ff are refused while 02 passes. All zeros is refused although that bit is clear.
TEST(FirmwareMacAddress, OnlyAUnicastHardwareAddressIsAccepted) {
  const struct {
    const char* text;
    bool valid;
    const char* printed;
  } cases[] = {
      {"02:00:5e:10:20:aa", true, "02:00:5e:10:20:aa"},
      {"02-00-5E-10-20-AA", true, "02:00:5e:10:20:aa"},
      {"02005E1020AA", true, "02:00:5e:10:20:aa"},
      {"02:00-5e:10:20:aa", false, ""},  // mixed separators
      {"02:00:5e:10:20", false, ""},
      {"02:00:5e:10:20:aa:", false, ""},
      {"02:00:5e:10:20:ag", false, ""},
      {"", false, ""},
      {"00:00:00:00:00:00", false, ""},
      {"ff:ff:ff:ff:ff:ff", false, ""},
      {"01:00:5e:00:00:01", false, ""},  // multicast
      {" 02:00:5e:10:20:aa", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MacAddress mac{};
    EXPECT_EQ(parseMacAddress(c.text, mac), c.valid);
    if (c.valid) {
      EXPECT_EQ(macAddressText(mac), c.printed);
    }
  }
}

}  // namespace
}  // namespace tarvo
