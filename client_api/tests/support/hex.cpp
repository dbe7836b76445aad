/*
 * Converts between bytes and hex text; hex() carries a pending high digit from one character to
 * the next, so white space may fall even inside a pair.
 */
#include "support/hex.h"

#include <stdexcept>

namespace tarvo::test {

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes hex(const std::string& text) {
  Bytes out;
  // -1 means no digit is pending. For "6 3" the 6 is held across the blank, then 3 completes 6 <<
  // 4 | 3 = 0x63.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    const int value = digitValue(c);
    if (value < 0) throw std::invalid_argument("not a hex digit in \"" + text + "\"");
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // In "638" the 8 is still pending here, so the call throws and the finished 0x63 is dropped.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in \"" + text + "\"");
  return out;
}

std::string toHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

}  // namespace tarvo::test
