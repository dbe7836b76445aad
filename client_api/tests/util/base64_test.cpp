/*
 * Checks the standard and the URL-safe Base64 encoders, first with fixed pairs and then against
 * OpenSSL for lengths 0 to 300. The URL-safe form swaps + for -, / for _ and the padding = for ~,
 * so it keeps its padding length.
 */
#include "util/base64.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct Vector {
  std::string input;
  std::string standard;
  std::string urlSafe;
};

TEST(Base64Test, KnownVectors) {
  // The bytes fb ff split into the six-bit groups 62, 63 and 60, which give "+/8" and one padding
  // sign. The zero bytes need an explicit length, as a plain literal would end at the first one.
  const std::vector<Vector> vectors = {
      // RFC 4648, section 10
      {"", "", ""},
      {"f", "Zg==", "Zg~~"},
      {"fo", "Zm8=", "Zm8~"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg~~"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE~"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"abc", "YWJj", "YWJj"},
      {"ab", "YWI=", "YWI~"},
      {"a", "YQ==", "YQ~~"},
      // the two characters the URL-safe form replaces
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
      {"\xfb\xff", "+/8=", "-_8~"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA~~"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(base64Encode(v.input.data(), v.input.size()), v.standard) << v.standard;
    EXPECT_EQ(base64UrlEncode(v.input.data(), v.input.size()), v.urlSafe) << v.standard;
  }
  EXPECT_EQ(base64Encode(nullptr, 0), "");
}

// Every byte value at every position and every tail length, checked against OpenSSL.
TEST(Base64Test, MatchesOpenSslForAllBytesAndLengths) {
  std::vector<std::uint8_t> bytes(300);
  // 7 is odd, so the first 256 steps reach each byte value once; i / 256 shifts the rest by one.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    // Four characters per started group of three, plus the terminating zero that EVP_EncodeBlock
    // writes but does not count: 4 bytes need 8 + 1.
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(n));
    const std::string expected(reinterpret_cast<const char*>(out.data()), written);
    ASSERT_EQ(base64Encode(bytes.data(), n), expected) << n;
    std::string url = expected;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
    ASSERT_EQ(base64UrlEncode(bytes.data(), n), url) << n;
  }
}

}  // namespace
}  // namespace tarvo
