#include "util/log_masking.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(MaskSecrets, Table) {
  const struct {
    std::string text, masked;
  } cases[] = {
      {"tarvo://self/about?lang=en", "tarvo://self/about?lang=en"},
      {"tarvo://self/login?user=a&password=s3cret&x=1",
       "tarvo://self/login?user=a&password=***&x=1"},
      {"password=abc", "password=***"},
      {"a?token=t1;jwt=j2 session_key=k#frag", "a?token=*** session_key=***#frag"},
      {"x?token=a&token=b", "x?token=***&token=***"},
      {"x?password=&token=y", "x?password=***&token=***"},
      // A name inside another word is not a field of its own.
      {"x?mytoken=abc&passwords=1", "x?mytoken=abc&passwords=1"},
      // Percent-encoded inside another URL's field; the value ends at the next %26.
      {"u=http%3A%2F%2Fh%2Fp%3Fpassword%3Dxyz%26a%3D1",
       "u=http%3A%2F%2Fh%2Fp%3Fpassword%3D***%26a%3D1"},
      {"u=%3ftoken%3dabc", "u=%3ftoken%3d***"},
      // JSON members, escapes included; an unclosed value stays as it is.
      {"{\"password\" : \"p\\\"w\", \"user\":\"u\"}", "{\"password\" : \"***\", \"user\":\"u\"}"},
      {"{\"jwt\":\"abc", "{\"jwt\":\"abc"},
      {"{\"token\":\"a\",\"session_key\":\"b\"}", "{\"token\":\"***\",\"session_key\":\"***\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maskSecrets(c.text), c.masked);
  }
}

// Outside input of any length is masked without deep recursion (a URL of tens of thousands of
// characters used to overflow the stack).
TEST(MaskSecrets, LongInputsAreMasked) {
  const std::string value(1 << 20, 'A');
  EXPECT_EQ(maskSecrets("tarvo://self/no_such_page?token=" + value),
            "tarvo://self/no_such_page?token=***");
  EXPECT_EQ(maskSecrets("{\"password\":\"" + value + "\"}"), "{\"password\":\"***\"}");
  EXPECT_EQ(maskSecrets("%26jwt%3D" + value), "%26jwt%3D***");
  const std::string unclosed = "{\"password\":\"" + std::string(1 << 20, '\\');
  EXPECT_EQ(maskSecrets(unclosed), unclosed);
}

}  // namespace
}  // namespace tarvo
