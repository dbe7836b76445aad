// Golden cases: each golden/NAME.tpt runs over the sample table; its output must equal
// golden/NAME.out byte for byte and its messages the lines of golden/NAME.msg (no file: none),
// with runs of text read in one piece and token by token.
// A case is added by adding files.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"

namespace TPT {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

fs::path goldenDir() {
  const char* top = std::getenv("TARVO_TEST_SOURCE_DIR");
  return fs::path(top ? top : ".") / "client_api/tests/app/client/impl/tpt/golden";
}

TEST(TemplateGolden, Cases) {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(goldenDir())) {
    if (entry.path().extension() == ".tpt") cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty()) << "no golden cases in " << goldenDir();
  for (const fs::path& tpt : cases) {
    SCOPED_TRACE(tpt.filename().string());
    fs::path out = tpt;
    fs::path msg = tpt;
    out.replace_extension(".out");
    msg.replace_extension(".msg");
    ASSERT_TRUE(fs::exists(out)) << out;
    // Runs of text read in one piece or token by token give the same result.
    for (bool bulk : {true, false}) {
      SCOPED_TRACE(bulk ? "bulk text" : "token by token");
      const test::Rendered result = test::render(
          readFile(tpt), test::sampleTable(), [bulk](TemplateParser& p) { p.setBulkText(bulk); });
      EXPECT_EQ(result.output, readFile(out));
      EXPECT_EQ(result.messages, lines(fs::exists(msg) ? readFile(msg) : std::string()));
    }
  }
}

}  // namespace
}  // namespace TPT
