/*
 * Checks which names listFiles adds to the caller's set for an extension, and that it fails on a
 * path that is no directory. The fixture builds the same eight small files and two subdirectories
 * before each test, so the expected lists depend on that population. Names come back in a
 * std::set, which makes the results independent of the order in which the directory is read.
 */
#include "util/file_utils.h"

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo {
namespace {

class ListFilesTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog();
    for (const char* name :
         {"a.txt", "B.txt", "b.txt", "c.TXT", "noext", "d.log", "e.txt.bak", ".txt"}) {
      test::writeFile(dir.file(name), "x");
    }
    // Directories named like matching files are not listed.
    ::mkdir(dir.file("sub.txt").c_str(), 0700);
    ::mkdir(dir.file("plain").c_str(), 0700);
  }

  static std::vector<std::string> sorted(const std::set<std::string>& names) {
    return std::vector<std::string>(names.begin(), names.end());
  }

  test::TempDir dir;
};

TEST_F(ListFilesTest, MatchesExtensionExactlyAndListsOnlyRegularFiles) {
  struct Case {
    std::string extension;
    std::vector<std::string> names;  // in byte order
  };
  // What counts is the text after the last dot, so "e.txt.bak" matches "bak" but not "txt". A
  // leading dot in the argument makes no difference, case does, and an empty extension picks names
  // without a dot.
  const std::vector<Case> cases = {
      {"txt", {".txt", "B.txt", "a.txt", "b.txt"}},
      {".txt", {".txt", "B.txt", "a.txt", "b.txt"}},
      {"TXT", {"c.TXT"}},
      {"bak", {"e.txt.bak"}},
      {"", {"noext"}},
      {"*", {".txt", "B.txt", "a.txt", "b.txt", "c.TXT", "d.log", "e.txt.bak", "noext"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    EXPECT_TRUE(listFiles(names, dir.path(), c.extension)) << c.extension;
    EXPECT_EQ(sorted(names), c.names) << "extension '" << c.extension << "'";
  }
}

TEST_F(ListFilesTest, AddsToTheSetWithoutClearingIt) {
  // "z.kept" is not on disk, so finding it afterwards proves the old contents survive.
  std::set<std::string> names{"z.kept"};
  ASSERT_TRUE(listFiles(names, dir.path(), "log"));
  ASSERT_TRUE(listFiles(names, dir.path(), "log"));
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"d.log", "z.kept"}));
}

TEST_F(ListFilesTest, PathThatIsNoDirectoryFails) {
  for (const std::string& path : {dir.file("a.txt"), dir.file("missing")}) {
    capture->clear();
    std::set<std::string> names{"kept"};
    EXPECT_FALSE(listFiles(names, path, "*")) << path;
    EXPECT_EQ(names, std::set<std::string>{"kept"});
    EXPECT_EQ(capture->count(path + " is not a directory"), 1) << path;
  }
}

}  // namespace
}  // namespace tarvo
