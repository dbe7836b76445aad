/*
 * Tests how a buffer view is printed: as a hex dump cut at the view's limit by default, or by a
 * replacement function. The replacement is shared state outside the view, so the test that sets it
 * also restores the default.
 */
#include "util/buffer_printer.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/printed.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using test::printed;

std::string dumpOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  std::ostringstream out;
  HexDump(bytes.data(), count).print(out);
  return out.str();
}

TEST(BufferPrinterTest, DefaultDumpsAtMostTheLimit) {
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::size_t dumped;
  };
  // The dumped count is the smaller of size and limit: 300 bytes with limit 256 give 256, and a
  // limit of 0 prints nothing.
  const Case cases[] = {{300, 256, 256}, {100, 256, 100}, {300, 0, 0}, {0, 256, 0}, {17, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(printed(makeBufferView(bytes.data(), c.size, 1, c.limit)), dumpOf(bytes, c.dumped));
  }
  // A null pointer prints nothing even with a size of 10.
  EXPECT_EQ(printed(makeBufferView(nullptr, 10, 1, 256)), "");
}

std::ostream& shortPrinter(std::ostream& out, const BufferView& view) {
  return out << "<" << view.size << " bytes>";
}

TEST(BufferPrinterTest, ReplacedPrinterIsUsedUntilRestored) {
  const std::uint8_t bytes[] = {1, 2, 3};
  const BufferView view = makeBufferView(bytes, sizeof bytes, 1, 256);
  EXPECT_EQ(view.flag, 1U);
  EXPECT_EQ(view.dumpLimit, 256U);
  const BufferPrinter previous = setBufferPrinter(&shortPrinter);
  EXPECT_EQ(previous, &defaultBufferPrinter);
  EXPECT_EQ(printed(view), "<3 bytes>");
  // Null selects the default again; without this call later prints would still use shortPrinter.
  EXPECT_EQ(setBufferPrinter(nullptr), &shortPrinter);
  EXPECT_EQ(printed(view), dumpOf({1, 2, 3}, 3));
}

}  // namespace
}  // namespace tarvo
