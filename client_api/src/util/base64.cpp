/*
 * Turns three bytes at a time into four characters of six bits each, then pads the one or two
 * bytes left over; the URL form is the same text with three characters replaced afterwards.
 */
#include "util/base64.h"

#include <cstdint>

namespace tarvo {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64Encode(const void* bytes, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  out.reserve((count + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // "Man" is 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = count - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: "M" alone gives "TQ==", "Ma" gives "TWE=".
  std::uint32_t group = in[i] << 16;
  if (rest == 2) group |= in[i + 1] << 8;
  out += kAlphabet[(group >> 18) & 0x3F];
  out += kAlphabet[(group >> 12) & 0x3F];
  out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  out += '=';
  return out;
}

std::string base64UrlEncode(const void* bytes, std::size_t count) {
  std::string text = base64Encode(bytes, count);
  for (char& c : text) {
    if (c == '+') {
      c = '-';
    } else if (c == '/') {
      c = '_';
    } else if (c == '=') {
      c = '~';
    }
  }
  return text;
}

}  // namespace tarvo
