/*
 * Routes the printing of byte blocks through one shared function pointer, which printBuffer loads
 * and setBufferPrinter swaps atomically, so threads that log need no lock.
 */
#include "util/buffer_printer.h"

#include <algorithm>
#include <atomic>

#include "util/buffer.h"

namespace tarvo {

namespace {

// Never null: it starts at the default and setBufferPrinter turns null into the default, so
// printBuffer calls it untested.
std::atomic<BufferPrinter> g_printer{&defaultBufferPrinter};

}  // namespace

BufferView makeBufferView(const void* data, std::size_t size, std::uint32_t flag,
                          std::size_t dumpLimit) {
  BufferView view;
  view.data = static_cast<const std::uint8_t*>(data);
  view.size = size;
  view.dumpLimit = dumpLimit;
  view.flag = flag;
  return view;
}

std::ostream& printBuffer(std::ostream& out, const BufferView& view) {
  return g_printer.load(std::memory_order_acquire)(out, view);
}

BufferPrinter setBufferPrinter(BufferPrinter printer) {
  return g_printer.exchange(printer != nullptr ? printer : &defaultBufferPrinter,
                            std::memory_order_acq_rel);
}

std::ostream& defaultBufferPrinter(std::ostream& out, const BufferView& view) {
  if (view.data == nullptr) return out;
  HexDump(view.data, std::min(view.size, view.dumpLimit)).print(out);
  return out;
}

}  // namespace tarvo
