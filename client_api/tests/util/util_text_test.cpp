/*
 * Checks the edge cases of four text helpers: suffix test, trimming, splitting and reading a whole
 * file. The tables concentrate on empty input, input made only of separators or blanks, and what
 * happens to an output argument that already holds something.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "support/temp_dir.h"
#include "util/util.h"

namespace tarvo {
namespace {

TEST(TextUtil, EndsWith) {
  struct Case {
    const char* text;
    const char* suffix;
    bool expected;
  };
  // A match needs a non-empty suffix and at least one character before it, so ".tpt" does not end
  // with ".tpt" here. Case counts.
  const Case cases[] = {
      {"page.tpt", ".tpt", true}, {".tpt", ".tpt", false},     {"", "", false},
      {"a", "", false},           {"page.tpl", ".tpt", false}, {"pt", ".tpt", false},
      {"ABC.XY", ".xy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(endsWith(c.text, c.suffix), c.expected) << c.text;
}

TEST(TextUtil, TrimChars) {
  const char* const blanks = "\t\r\n ";
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n ", ""}, {"a\n", "a"}, {" a ", "a"},
      {"abc", "abc"},   {"", ""},     {"\r\n x y \t", "x y"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trimChars(text, blanks), expected) << text;
  EXPECT_EQ(trimChars("xxaxx", "x"), "a");
  EXPECT_EQ(trimChars("abc", ""), "abc");
}

TEST(TextUtil, SplitStringAppends) {
  struct Case {
    // Each character of `separators` splits on its own, and empty pieces are dropped: ",a,,b,"
    // gives just "a" and "b". With no separators the text stays whole.
    std::string text;
    std::string separators;
    std::vector<std::string> expected;  // after the token already held
  };
  const Case cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"4.3.0", ".", {"4", "3", "0"}},
      {"h1 h2,h3;h4:h5", " ,;:", {"h1", "h2", "h3", "h4", "h5"}},
      {"whole text", "", {"whole text"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tokens{"held"};
    splitString(c.text, c.separators, tokens);
    std::vector<std::string> expected{"held"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(tokens, expected) << c.text;
  }
}

TEST(TextUtil, ReadFileToString) {
  test::TempDir dir;
  std::string content = "untouched";
  EXPECT_FALSE(readFileToString(dir.file("missing"), content));
  EXPECT_EQ(content, "untouched");
  // A directory fails like a missing file and also leaves the output as it was.
  EXPECT_FALSE(readFileToString(dir.path(), content));
  EXPECT_EQ(content, "untouched");

  test::writeFile(dir.file("empty"), "");
  EXPECT_TRUE(readFileToString(dir.file("empty"), content));
  EXPECT_EQ(content, "");

  // The length 19 is the 18 characters written plus the literal's own ending zero, so a zero byte
  // in the middle and one at the end must both survive the round trip.
  const std::string bytes("line1\r\nline2\n\0tail", 19);
  test::writeFile(dir.file("data"), bytes);
  EXPECT_TRUE(readFileToString(dir.file("data"), content));
  EXPECT_EQ(content, bytes);  // no line-end translation
}

}  // namespace
}  // namespace tarvo
