// Test helper: bytes written as hex digits, and bytes shown as hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::test {

using Bytes = std::vector<std::uint8_t>;

// "63 80 00 06", "63800006" or "6380\n0006": pairs of hex digits, either case; blanks and line
// ends between them are ignored. Any other character, or an odd number of digits, throws
// std::invalid_argument so that a typing error in a test vector cannot pass unnoticed.
Bytes hex(const std::string& text);

// Lower-case hex digits of the bytes, nothing between them ("6380").
std::string toHex(const std::uint8_t* bytes, std::size_t count);
std::string toHex(const Bytes& bytes);

}  // namespace tarvo::test
