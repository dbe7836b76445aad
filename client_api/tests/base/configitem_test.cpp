#include "base/configitem.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// One text given to an item's parser: whether it is accepted and the text form of the result.
struct ParseCase {
  const char* text;
  bool valid;
  const char* printed;  // toString of the parsed value when valid
};

template <class Item>
void checkParseTable(const char* builtIn, const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    Item item(true, builtIn);
    const std::string before = item.fileText(false);
    EXPECT_EQ(item.setFromString(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(item.fileText(false), c.valid ? std::string(c.printed) : before)
        << '"' << c.text << '"';
  }
}

TEST(ConfigItemParse, Bool) {
  checkParseTable<ConfigBool>("0", {
                                       {"TRUE", true, "1"},
                                       {"Yes", true, "1"},
                                       {"ON", true, "1"},
                                       {"1", true, "1"},
                                       {"Off", true, "0"},
                                       {"NO", true, "0"},
                                       {"false", true, "0"},
                                       {"2", true, "1"},
                                       {"4294967295", true, "1"},
                                       {"00", true, "0"},
                                       {"", false, ""},
                                       {"0x1", false, ""},
                                       {"4294967296", false, ""},
                                       {"-1", false, ""},
                                       {"yes please", false, ""},
                                       {"1 ", false, ""},
                                   });
}

TEST(ConfigItemParse, Byte) {
  checkParseTable<ConfigByte>("0", {
                                       {"255", true, "255"},
                                       {"0", true, "0"},
                                       {"+7", true, "7"},
                                       {"256", false, ""},
                                       {"-1", false, ""},
                                       {"-0", false, ""},
                                       {"", false, ""},
                                       {"1.5", false, ""},
                                   });
}

TEST(ConfigItemParse, Word) {
  checkParseTable<ConfigWord>("5566", {
                                          {"65535", true, "65535"},
                                          {"65536", false, ""},
                                          {"4294967296", false, ""},
                                          {"-1", false, ""},
                                          {"80x", false, ""},
                                      });
}

TEST(ConfigItemParse, Int) {
  checkParseTable<ConfigInt>("500", {
                                        {"-5", true, "-5"},
                                        {"2147483647", true, "2147483647"},
                                        {"-2147483648", true, "-2147483648"},
                                        {"2147483648", false, ""},
                                        {"-2147483649", false, ""},
                                        {"5x", false, ""},
                                        {"abc", false, ""},
                                        {"", false, ""},
                                        {"1e3", false, ""},
                                    });
}

TEST(ConfigItemParse, Size) {
  checkParseTable<ConfigSize>("10000", {
                                           {"4294967295", true, "4294967295"},
                                           {"0", true, "0"},
                                           {"4294967296", false, ""},
                                           {"-1", false, ""},
                                       });
}

TEST(ConfigItemParse, ListInt) {
  checkParseTable<ConfigListInt>("5566", {
                                             {"5566,5567", true, "5566,5567"},
                                             {"5566 5567", true, "5566,5567"},
                                             {"5566;5567", true, "5566,5567"},
                                             {",, 1 ;;2\t3 ", true, "1,2,3"},
                                             {"-1", true, "1"},
                                             {"5566,abc", true, ""},
                                             {"1,99999999999", true, ""},
                                             {"", true, ""},
                                         });
}

TEST(ConfigItemParse, StringTakesAnyText) {
  checkParseTable<ConfigString>("x", {
                                         {"", true, ""},
                                         {" a = b # c ", true, " a = b # c "},
                                     });
}

TEST(ConfigItem, TextFormsAndDefaults) {
  ConfigBool yes(true, "1");
  ConfigBool no(true, "0");
  EXPECT_EQ(yes.toString(false), "1");
  EXPECT_EQ(no.toString(true), "0");
  ASSERT_TRUE(yes.setFromString("off"));
  EXPECT_EQ(yes.toString(false), "0");
  EXPECT_EQ(yes.toString(true), "1");
  EXPECT_FALSE(yes.isDefault());

  ConfigListInt ports(true, "5566");
  EXPECT_EQ(ports.defaultValue, std::vector<int>{5566});
  EXPECT_TRUE(ports.isDefault());
  ASSERT_TRUE(ports.setFromString("5566,1"));
  EXPECT_FALSE(ports.isDefault());  // same first element, longer list
  ASSERT_TRUE(ports.setFromString("1"));
  EXPECT_FALSE(ports.isDefault());
  ports.resetToDefault();
  EXPECT_TRUE(ports.isDefault());
}

TEST(ConfigItem, ApplyTextReportsUnchangedChangedAndInvalid) {
  ConfigInt workers(true, "8");
  std::string text = "8";
  EXPECT_EQ(workers.applyText(text), 1);
  EXPECT_EQ(text, "8");

  text = "4";
  EXPECT_EQ(workers.applyText(text), 2);
  EXPECT_EQ(text, "8");  // the previous value
  EXPECT_EQ(workers.value, 4);

  text = "four";
  EXPECT_EQ(workers.applyText(text), 0);
  EXPECT_EQ(text, "four");
  EXPECT_EQ(workers.value, 4);

  // setFromString stores an equal value too and reports success.
  EXPECT_TRUE(workers.setFromString("4"));
  EXPECT_FALSE(workers.setFromString(""));
  EXPECT_EQ(workers.value, 4);
}

}  // namespace
}  // namespace tarvo
