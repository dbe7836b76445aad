/*
 * Runs the file name and case helpers on fixed inputs and compares the exact results, with most
 * weight on which bytes and names get percent escapes.
 */
#include "base/nameutil.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(FileBaseName, TakesTextAfterLastSeparator) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {
      {"src/base/log", "log"},
      {"C:\\a\\b.cpp", "b.cpp"},
      {"plain", "plain"},
      {"dir/", ""},
      {"mixed\\dir/file.h", "file.h"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(fileBaseName(c.path), c.base) << c.path;
  }
  const char* path = "a/b";
  // The result stays valid only as long as the argument does.
  EXPECT_EQ(fileBaseName(path), path + 2) << "points into the argument, nothing copied";
}

TEST(CaseCopies, ChangeOnlyAsciiLetters) {
  // The bytes above 0x7F form a UTF-8 letter and must pass unchanged.
  EXPECT_EQ(toLowerCopy("AbC-\xC3\x84Z"), "abc-\xC3\x84z");
  EXPECT_EQ(toUpperCopy("stream.debug \xC3\xA4"), "STREAM.DEBUG \xC3\xA4");
  EXPECT_EQ(toLowerCopy(""), "");
}

TEST(EscapeFileName, EscapesUnsafeBytes) {
  const struct {
    // A std::string rather than a char pointer, so that the row with a zero byte keeps all 3
    // bytes.
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a:b", "a%3Ab"},
      {"name.", "name%2E"},
      {"name ", "name%20"},
      {"a. b", "a. b"},
      {"CON.txt", "%43ON.txt"},
      {"AUX", "%41UX"},
      {"NUL", "%4EUL"},
      {"LPT9", "%4CPT9"},
      {"COM1.log", "%43OM1.log"},
      {"COM10", "COM10"},
      {"COM0", "COM0"},
      {"com1", "com1"},
      {"CONX", "CONX"},
      {"%", "%25"},
      {"\t", "%09"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F", "\x7F"},
      {"\xC3\xA4", "%C3%A4"},
      {"a/b\\c\"d<e>f|g?h*", "a%2Fb%5Cc%22d%3Ce%3Ef%7Cg%3Fh%2A"},
      {"user@example.com", "user@example.com"},
  };
  // A device name gets its first letter escaped, even before an extension: C is 0x43, so CON.txt
  // gives %43ON.txt. A dot or blank is escaped only at the end.
  for (const auto& c : cases) {
    EXPECT_EQ(escapeFileName(c.in), c.out) << c.in;
  }
}

TEST(EscapeFileNameInPath, EscapesOnlyLastComponent) {
  EXPECT_EQ(escapeFileNameInPath("C:\\logs\\a|b"), "C:\\logs\\a%7Cb");
  // The colon stays here, while escapeFileName turns it into %3A.
  EXPECT_EQ(escapeFileNameInPath("x:y"), "x:y");
  EXPECT_EQ(escapeFileNameInPath("/var/log/tarvo-api-log"), "/var/log/tarvo-api-log");
  EXPECT_EQ(escapeFileNameInPath("dir/CON"), "dir/%43ON");
  EXPECT_EQ(escapeFileNameInPath("dir/"), "dir/");
  EXPECT_EQ(escapeFileNameInPath("a?b"), "a%3Fb");
}

}  // namespace
}  // namespace tarvo
