/*
 * Pins the text form of an Nsi, which stays decimal even in a hex stream, and equality over its
 * three parts, the last of which takes a 64-bit maximum.
 */
#include "base/nsi.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

std::string printed(const Nsi& nsi, std::ios_base& (*base)(std::ios_base&) = std::dec) {
  std::ostringstream out;
  // The 255 after the Nsi reveals which base the stream is left in: 255 for decimal, ff for hex.
  out << base << nsi << ' ' << 255;
  return out.str();
}

TEST(Nsi, PrintsItsPartsInDecimalWhateverTheStreamBase) {
  EXPECT_EQ(printed(Nsi{1001, 7, 0}), "(1001.7.0) 255");
  EXPECT_EQ(printed(Nsi{}), "(0.0.0) 255");
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(printed(Nsi{kMax32, kMax32, kMax64}),
            "(4294967295.4294967295.18446744073709551615) 255");
  // The caller's base is kept for what follows.
  EXPECT_EQ(printed(Nsi{10, 11, 12}, std::hex), "(10.11.12) ff");
}

TEST(Nsi, ComparesAllThreeParts) {
  EXPECT_EQ((Nsi{1, 2, 3}), (Nsi{1, 2, 3}));
  EXPECT_NE((Nsi{1, 2, 3}), (Nsi{1, 2, 4}));
  EXPECT_NE((Nsi{1, 2, 3}), (Nsi{1, 3, 3}));
  EXPECT_NE((Nsi{1, 2, 3}), (Nsi{2, 2, 3}));
}

}  // namespace
}  // namespace tarvo
