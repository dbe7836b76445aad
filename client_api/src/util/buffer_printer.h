// The replaceable printer through which log lines print a byte block. By default a bounded hex
// dump; the client peer installs one that decodes the bytes as packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace tarvo {

// What a printer gets: the bytes, how many, and the most bytes a hex dump shows. `flag` is
// set to 1 by callers and read by no printer.
struct BufferView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t dumpLimit = 0;
  std::uint32_t flag = 0;
};

using BufferPrinter = std::ostream& (*)(std::ostream& out, const BufferView& view);

BufferView makeBufferView(const void* data, std::size_t size, std::uint32_t flag,
                          std::size_t dumpLimit);

// Prints through the current printer. Any thread.
std::ostream& printBuffer(std::ostream& out, const BufferView& view);
// Installs `printer` (null restores the default) and returns the previous one. Any thread.
BufferPrinter setBufferPrinter(BufferPrinter printer);
// The hex dump (HexDump) of the first min(size, dumpLimit) bytes, offsets from 0.
std::ostream& defaultBufferPrinter(std::ostream& out, const BufferView& view);

inline std::ostream& operator<<(std::ostream& out, const BufferView& view) {
  return printBuffer(out, view);
}

}  // namespace tarvo
