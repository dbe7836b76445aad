#include "util/micro_info.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/buffer.h"

namespace tarvo {
namespace {

std::string printed(const MicroInfo& info) {
  std::ostringstream out;
  out << info;
  return out.str();
}

TEST(MicroInfoRecord, PrintsInKeyOrderWithLabels) {
  MicroInfo info;
  EXPECT_EQ(printed(info), "");
  info.set(9, "nine");
  info.set(MicroInfoKey::LOCAL_CONNECTION_PSK, "1");
  info.set(MicroInfoKey::VERSION, "2.1");
  EXPECT_EQ(printed(info), ",microVERSION:2.1,microLOCAL_CONNECTION_PSK:1,9:nine");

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
  MicroInfo copy = info;
  info.set(MicroInfoKey::FP, "ab");
  EXPECT_EQ(copy.entries().size(), 1u);
  EXPECT_NE(copy, info);

  std::string text;
  EXPECT_TRUE(findStringByKey(info.entries(), MicroInfoKey::URL, text));
  EXPECT_EQ(text, "second");
  EXPECT_TRUE(containsKey(info.entries(), MicroInfoKey::FP));
  EXPECT_FALSE(containsKey(copy.entries(), MicroInfoKey::FP));
  text = "kept";
  EXPECT_FALSE(findStringByKey(copy.entries(), MicroInfoKey::LOCAL_CONNECTION, text));
  EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace tarvo
