#include "base/version.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Version, ParseTable) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t major, minor, patch;
    std::optional<std::string> pre, build;
  } cases[] = {
      {"1.2", false, 0, 0, 0, {}, {}},
      {"", false, 0, 0, 0, {}, {}},
      {"a.b.c", false, 0, 0, 0, {}, {}},
      {"1.2.", false, 0, 0, 0, {}, {}},
      {"1..3", false, 0, 0, 0, {}, {}},
      {"4294967296.0.0", false, 0, 0, 0, {}, {}},
      {"4294967295.0.1", true, 4294967295u, 0, 1, {}, {}},
      {"1.2.3", true, 1, 2, 3, {}, {}},
      {"01.002.3", true, 1, 2, 3, {}, {}},
      {"1.2.3-", true, 1, 2, 3, {}, {}},
      {"1.2.3-+b", true, 1, 2, 3, {}, {}},
      {"1.2.3+b", true, 1, 2, 3, {}, std::string("b")},
      {"1.2.3-rc.1+b-7", true, 1, 2, 3, std::string("rc.1"), std::string("b-7")},
      {"4.3.0+24671\r\n", true, 4, 3, 0, {}, std::string("24671")},
      {"1.2.3-a b", true, 1, 2, 3, std::string("a"), {}},
      {"1.2.3+", true, 1, 2, 3, {}, {}},
      {"1.2.3x", true, 1, 2, 3, {}, {}},
  };
  for (const auto& c : cases) {
    const std::optional<Version> v = Version::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->preRelease, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(Version, CurrentAndTextForms) {
  const Version v = Version::current();
  EXPECT_EQ(v.toString(), "4.3.0+24671");
  EXPECT_EQ(v.suffix(), "+24671");
  std::ostringstream out;
  out << Version(1, 2, 3, "-beta+7");
  EXPECT_EQ(out.str(), "1.2.3-beta+7");
  EXPECT_EQ(Version(1, 2, 3, std::string(""), std::nullopt).toString(), "1.2.3-")
      << "an empty pre-release is present, unlike an absent one";
  EXPECT_EQ(Version(1, 2, 3, "garbage").suffix(), "");
  EXPECT_STREQ(Version::productName(), "Tarvo");
  EXPECT_EQ(Version::minorNumber(), 3u);
}

TEST(Version, OrderingIgnoresTexts) {
  EXPECT_LT(Version(4, 2, 9, ""), Version(4, 3, 0, ""));
  EXPECT_LT(Version(3, 99, 99, ""), Version(4, 0, 0, ""));
  EXPECT_GT(Version(4, 3, 1, ""), Version(4, 3, 0, "+99"));
  EXPECT_EQ(Version(4, 3, 0, "-rc1"), Version(4, 3, 0, "+24671"));
  EXPECT_LT(Version(2147483648u, 0, 0, ""), Version(4294967295u, 0, 0, "")) << "unsigned compare";
}

}  // namespace
}  // namespace tarvo
