// Fuzzes the buffer reader as a decoder sees it: the input is both the script of reads and the
// bytes read. No read may go past the end, and a failed read must not move the position
// (except the length of readString16).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/buffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t scriptLength = data[0] % 32;
  if (size < 1 + scriptLength) return 0;
  const std::uint8_t* script = data + 1;
  const std::vector<std::uint8_t> payload(data + 1 + scriptLength, data + size);
  tarvo::IBuffer in(payload);
  for (std::size_t i = 0; i < scriptLength; ++i) {
    const std::size_t before = in.used();
    const std::size_t n = script[i] >> 3;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    std::uint8_t bytes[32];
    std::string text;
    std::vector<std::uint8_t> vec;
    bool ok = false;
    switch (script[i] & 7) {
      case 0:
        ok = in.readU8(u8);
        check(!ok || in.used() == before + 1);
        break;
      case 1:
        ok = in.readU16(u16) && in.readU32(u32);
        break;
      case 2:
        ok = in.readU64(u64);
        check(!ok || in.used() == before + 8);
        break;
      case 3:
        ok = in.readBytes(bytes, n);
        check(!ok || in.used() == before + n);
        break;
      case 4:
        ok = in.readCString(text);
        check(!ok || in.used() == before + text.size() + 1);
        break;
      case 5: {
        ok = in.readString16(text);
        check(ok ? in.used() == before + 2 + text.size() : in.used() <= before + 2);
        continue;
      }
      case 6: {
        tarvo::IBuffer window(in, n);
        ok = window.readVector(vec, window.remaining()) && in.skip(vec.size());
        break;
      }
      default:
        ok = in.peekAt(n, u8);
        check(in.used() == before);
        break;
    }
    if (!ok && (script[i] & 7) != 1) check(in.used() == before);
    check(in.used() + in.remaining() == in.size());
  }
  return 0;
}
