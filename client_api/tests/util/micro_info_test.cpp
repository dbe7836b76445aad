/*
 * Checks a small keyed record through its printed text, its copies and the lookups over its
 * entries, then the predicates that sort host names into wildcard patterns, wildcard matches and
 * known device domains. The record tests fill a MicroInfo with set and compare it as a value; the
 * host tests walk tables of inputs and expected answers. The tests share no state, so they can run
 * in any order.
 */
#include "util/micro_info.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/printed.h"
#include "util/buffer.h"
#include "util/util.h"

namespace tarvo {
namespace {

using test::printed;

// An empty record prints nothing, and each entry brings its own leading comma, the first one
// included. The keys go in as 9, 6, 1 and come out as 1, 6, 9, so the order is that of the key
// number, not of insertion.
TEST(MicroInfoRecord, PrintsInKeyOrderWithLabels) {
  MicroInfo info;
  EXPECT_EQ(printed(info), "");
  info.set(9, "nine");
  info.set(MicroInfoKey::LOCAL_CONNECTION_PSK, "1");
  info.set(MicroInfoKey::VERSION, "2.1");
  EXPECT_EQ(printed(info), ",microVERSION:2.1,microLOCAL_CONNECTION_PSK:1,9:nine");

  // Keys 0 and 7 sit just outside the labelled range 1 to 6, so they print as bare numbers.
  MicroInfo all;
  for (std::uint8_t key = 0; key <= 7; ++key) all.set(key, "v");
  EXPECT_EQ(printed(all),
            ",0:v,microVERSION:v,microURL:v,microATTACH_PORT:v,microLOCAL_CONNECTION:v,microFP:v,"
            "microLOCAL_CONNECTION_PSK:v,7:v");
}

TEST(MicroInfoRecord, ValueSemanticsAndLookups) {
  MicroInfo info;
  info.set(MicroInfoKey::URL, "first");
  info.set(MicroInfoKey::URL, "second");
  // The copy is taken between two sets: it must hold the one URL entry, since the second set
  // replaced the first, and must not see the later FP.
  MicroInfo copy = info;
  info.set(MicroInfoKey::FP, "ab");
  EXPECT_EQ(copy.entries().size(), 1u);
  EXPECT_NE(copy, info);

  std::string text;
  EXPECT_TRUE(findStringByKey(info.entries(), MicroInfoKey::URL, text));
  EXPECT_EQ(text, "second");
  EXPECT_TRUE(containsKey(info.entries(), MicroInfoKey::FP));
  EXPECT_FALSE(containsKey(copy.entries(), MicroInfoKey::FP));
  // Preloaded so that a failed lookup can be seen to leave the output untouched.
  text = "kept";
  EXPECT_FALSE(findStringByKey(copy.entries(), MicroInfoKey::LOCAL_CONNECTION, text));
  EXPECT_EQ(text, "kept");
}

TEST(MicroInfoRecord, PrintsKnownKeysBeforeHigherUnknownOnes) {
  MicroInfo info;
  info.set(6, "1");
  info.set(1, "4.2");
  info.set(9, "x");
  EXPECT_EQ(printed(info), ",microVERSION:4.2,microLOCAL_CONNECTION_PSK:1,9:x");
}

TEST(HostNameChecks, WildcardPattern) {
  const char* absent = nullptr;
  EXPECT_FALSE(isWildcardPattern(absent));
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"", false},   {"*", true},      {"*.xy", true},
               {"*xy", true}, {"a*.xy", false}, {"abc.xy", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isWildcardPattern(c.text), c.expected);
    EXPECT_EQ(isWildcardPattern(std::string(c.text)), c.expected);
  }
}

TEST(HostNameChecks, WildcardSuffixMatchesOneLabel) {
  const struct {
    const char* host;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"abc.xy", "*.xy", true},
      {"ABC.XY", "*.xy", true},  // names compare without regard to case
      {"abc.xy", "*.XY", true},
      {"xy", "*.xy", false},
      {".xy", "*.xy", false},  // the label may not be empty
      {"abc.xy.zz", "*.xy", false},
      {"a.b.xy", "*.xy", false},  // one label only
      {"abcxy", "*xy", false},    // no dot after the star: matches nothing
      {"abc.xy", "*xy", false},
      {"abc.xy", "abc.xy", false},  // not a wildcard pattern
      {"abc.xy", "", false},
      {"abc.xy", "*", false},
      {"abc.xy", "*.", false},
      {"a.", "*.", false},
      {"dev1.gw.tarvo.invalid", "*.gw.tarvo.invalid", true},
      {"dev1.gw.tarvo.invalid", "*.tarvo.invalid", false},
      {"dev1.gw.tarvo.invalid", "*.w.tarvo.invalid", false},
  };
  // For "dev1.gw.tarvo.invalid", the pattern "*.tarvo.invalid" leaves "dev1.gw" for the star,
  // which is two labels, and "*.w.tarvo.invalid" would have to match in the middle of "gw"; both
  // fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " ~ " + c.pattern);
    EXPECT_EQ(matchesWildcardSuffix(c.host, c.pattern), c.expected);
  }
}

TEST(HostNameChecks, KnownDeviceDomain) {
  const std::vector<std::string>& domains = knownDeviceDomains();
  // A changed domain list needs this count changed too.
  ASSERT_EQ(domains.size(), 26u);
  for (const std::string& suffix : domains) {
    SCOPED_TRACE(suffix);
    // The leading dot makes a match start at a label border.
    EXPECT_EQ(suffix.front(), '.');
    EXPECT_TRUE(endsWith(suffix, ".tarvo.invalid"));
    EXPECT_TRUE(isKnownDeviceDomain("d1" + suffix));
    EXPECT_FALSE(isKnownDeviceDomain(suffix)) << "equal to a suffix";
    EXPECT_FALSE(isKnownDeviceDomain(suffix.substr(1)));
  }
  const struct {
    const char* host;
    bool expected;
  } cases[] = {
      {"012345678901.device.tarvo.invalid", true},
      {"012345678901.DEVICE.TARVO.INVALID", false},  // byte for byte
      {".DEVICE.TARVO.INVALID", false},
      {"012345678901.device.tarvo.invalid.example.com", false},
      {"device.tarvo.invalid", false},
      {"www.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isKnownDeviceDomain(c.host), c.expected);
  }
}

}  // namespace
}  // namespace tarvo
