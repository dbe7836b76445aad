/*
 * Packs small archives into a temporary root, unpacks them with unzipFile into the root's "dest"
 * folder, then checks the returned result, the files on disk and the captured log lines. The
 * fixture's two directory walks divide the root into what lies in dest and what lies elsewhere,
 * which is how a test tells a proper write from one that escaped. Table tests share one root
 * across their rows, so what an earlier row left behind matters to the next. Name refusal and path
 * quoting are checked without an archive, and the last test unpacks two archives at once into the
 * same folder.
 */
#include "util/unzip/unzip_wrapper.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundles/zip_maker.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::member;
using testing::writeZip;
using testing::ZipMember;

// A folder "dest" to unpack into, inside a root that nothing else writes to, so that a write
// outside "dest" shows up when the root is walked.
class UnzipTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog({"BROWSER.all"});
    // The folder has to exist before a test body runs: destEntries() iterates it, and the iterator
    // throws on a missing directory.
    fs::create_directories(dest());
  }
  std::string dest() const { return root.file("dest"); }
  std::string zip(const std::string& name = "bundle.zip") const { return root.file(name); }

  // Every entry below the root outside "dest", apart from the test's own zips and `allowed`.
  std::vector<std::string> strayEntries(const std::vector<std::string>& allowed = {}) const {
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      const std::string relative = fs::relative(entry.path(), root.path()).generic_string();
      // The slash in the prefix matters. "dest/a" counts as inside and is skipped, while a sibling
      // such as "dest2" matches neither condition and is reported as stray.
      if (relative == "dest" || relative.compare(0, 5, "dest/") == 0) continue;
      if (entry.path().extension() == ".zip") continue;
      bool isAllowed = false;
      for (const auto& a : allowed) isAllowed = isAllowed || relative == a;
      if (!isAllowed) stray.push_back(relative);
    }
    return stray;
  }
  // Gives paths relative to dest, folders included, so a lone file "a/b/c.txt" yields "a", "a/b"
  // and "a/b/c.txt". They are sorted because directory iteration has no fixed order and the
  // callers compare whole lists.
  std::vector<std::string> destEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dest())) {
      names.push_back(fs::relative(entry.path(), dest()).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir root;
};

TEST_F(UnzipTest, AnEmptyArchiveGivesTrueAndWritesNothing) {
  ASSERT_TRUE(writeZip(zip(), {}));
  EXPECT_TRUE(unzipFile(zip(), dest()));
  EXPECT_TRUE(destEntries().empty());
}

TEST_F(UnzipTest, MembersLandBelowTheDestinationWithTheirFolders) {
  const struct {
    const char* label;
    std::vector<ZipMember> members;
    std::vector<std::string> entries;
  } cases[] = {
      {"directory member", {member("a/b/")}, {"a", "a/b"}},
      {"file without directory members", {member("a/b/c.txt", "see")}, {"a", "a/b", "a/b/c.txt"}},
      {"doubled slash", {member("p//q.txt", "q")}, {"p", "p/q.txt"}},
      {"stored and deflated",
       {member("x", "1"), {"y", "22", ZipMember::Kind::Stored, 0}},
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The comparison below is exact, so files from the previous row would make this one fail.
    fs::remove_all(dest());
    fs::create_directories(dest());
    ASSERT_TRUE(writeZip(zip(), c.members));
    EXPECT_TRUE(unzipFile(zip(), dest()));
    EXPECT_EQ(destEntries(), c.entries);
  }
  // Reads what the last row left in dest, since only that row holds "y". A row added after it
  // would wipe the file and break this check.
  EXPECT_EQ(test::readFile(dest() + "/y"), "22");
}

TEST_F(UnzipTest, AnExistingFileIsOverwrittenAndOtherFilesStay) {
  test::writeFile(dest() + "/keep.txt", "mine");
  // The old text is longer than the new on purpose: writing over it without truncating would leave
  // "new and much longer content".
  test::writeFile(dest() + "/page.html", "old and much longer content");
  ASSERT_TRUE(writeZip(zip(), {member("page.html", "new")}));
  EXPECT_TRUE(unzipFile(zip(), dest()));
  EXPECT_EQ(test::readFile(dest() + "/page.html"), "new");
  EXPECT_EQ(test::readFile(dest() + "/keep.txt"), "mine");
}

TEST_F(UnzipTest, AFailureOnTheThirdOfFiveKeepsTheFirstTwoAndNamesTheThird) {
  ASSERT_TRUE(writeZip(zip(), {member("m1", "one"),
                               member("m2", "two"),
                               {"m3", "three", ZipMember::Kind::Corrupt, 0},
                               member("m4", "four"),
                               member("m5", "five")}));
  EXPECT_FALSE(unzipFile(zip(), dest()));
  // m4 and m5 are intact, so their absence shows that unpacking stops at the first failure. m3 is
  // absent too, so no partly written file remains.
  EXPECT_EQ(destEntries(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(test::readFile(dest() + "/m2"), "two");
  EXPECT_EQ(capture->count(LogLevel::error, "Unzip failure: Could not extract file 'm3'"), 1);
  EXPECT_TRUE(capture->logged(LogLevel::error, "An error occurred when reading file m3"));
}

TEST_F(UnzipTest, RefusedMembersWriteNothingOutsideAndFail) {
  // A name this long also exceeds the 255-byte limit of common Linux file systems, but its row
  // expects the refusal earlier, when the member's info is read.
  const std::string longName(300, 'n');
  // `limit` is the byte budget for the whole archive and `why` a fragment the log must contain. In
  // the sum row the budget is 1048576 bytes: f1 takes 614400 and fits, f2 would bring the total to
  // 1228800 and is refused, although each member alone is below the limit.
  const struct {
    const char* label;
    std::vector<ZipMember> members;
    std::uint64_t limit;
    const char* why;
  } cases[] = {
      {"parent", {member("../x", "evil")}, kDefaultUnzipByteLimit, "'..' in name"},
      {"absolute", {member("/tmp/abs-from-zip", "evil")}, kDefaultUnzipByteLimit, "absolute"},
      {"climbs back out", {member("a/../../x", "evil")}, kDefaultUnzipByteLimit, "'..' in name"},
      {"parent directory member", {member("../d/")}, kDefaultUnzipByteLimit, "'..' in name"},
      {"backslashes", {member("..\\x", "evil")}, kDefaultUnzipByteLimit, "backslash"},
      {"drive letter", {member("C:x", "evil")}, kDefaultUnzipByteLimit, "drive letter"},
      {"empty name", {member("", "evil")}, kDefaultUnzipByteLimit, "empty name"},
      {"only a dot", {member(".", "evil")}, kDefaultUnzipByteLimit, "'.' in name"},
      {"only slashes", {member("//", "")}, kDefaultUnzipByteLimit, "absolute"},
      {"name longer than the buffer",
       {member(longName, "x")},
       kDefaultUnzipByteLimit,
       "Could not access archive member info"},
      {"declared size above the limit",
       {{"big", "", ZipMember::Kind::Zeros, 2u << 20}},
       1u << 20,
       "passes the unpacking limit"},
      // The reader stops at the declared size; the checksum then shows the member is cut short.
      {"more bytes than declared",
       {{"liar", std::string(2u << 20, 'z'), ZipMember::Kind::LyingSize, 0}},
       1u << 20,
       "An error occurred when reading file liar"},
      {"limit reached by the sum of members",
       {member("f1", std::string(600 * 1024, 'a')), member("f2", std::string(600 * 1024, 'b'))},
       1u << 20,
       "passes the unpacking limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest());
    fs::create_directories(dest());
    // Several rows expect the same text, so a line left from an earlier row could satisfy the log
    // checks of this one.
    capture->clear();
    ASSERT_TRUE(writeZip(zip(), c.members));
    EXPECT_FALSE(unzipFile(zip(), dest(), c.limit));
    EXPECT_EQ(strayEntries(), std::vector<std::string>());
    // This path lies outside the test's root, where strayEntries() cannot see it, so it needs a
    // check of its own.
    EXPECT_FALSE(fs::exists("/tmp/abs-from-zip"));
    EXPECT_TRUE(capture->contains(c.why));
    EXPECT_TRUE(capture->logged(LogLevel::error, "Unzip failure: Could not extract file '"));
    // Only the sum case keeps its first member; no refused or oversized member stays.
    const std::vector<std::string> left = destEntries();
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"f1"});
  }
}

TEST_F(UnzipTest, AZipBombStopsAtTheDefaultLimit) {
  ASSERT_TRUE(writeZip(zip(), {{"bomb", "", ZipMember::Kind::Zeros, kDefaultUnzipByteLimit + 1}}));
  // A run of zeros deflates to a tiny fraction of its size. The archive staying under 2 MiB shows
  // that the limit has to count unpacked bytes, because the size of the zip file gives no hint of
  // them.
  EXPECT_LT(fs::file_size(zip()), 2u << 20);
  EXPECT_FALSE(unzipFile(zip(), dest()));
  EXPECT_TRUE(destEntries().empty());
  EXPECT_TRUE(capture->logged(LogLevel::error, "Unzip failure: Could not extract file 'bomb'"));
}

TEST_F(UnzipTest, ALinkInTheDestinationDoesNotLeadWritesOutside) {
  fs::create_directories(root.file("outside"));
  // The link's target is inside the root but outside dest, so following the link would put files
  // where the unpacker must not write.
  fs::create_directory_symlink(root.file("outside"), dest() + "/link");
  const struct {
    const char* label;
    std::vector<ZipMember> members;
  } cases[] = {
      {"through a linked folder", {member("link/x.txt", "evil")}},
      {"onto the link itself", {member("link", "evil")}},
      {"directory member through the link", {member("link/sub/")}},
  };
  // Unlike in the other tables, dest is not emptied between rows, because the link has to survive
  // for the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(writeZip(zip(), c.members));
    EXPECT_FALSE(unzipFile(zip(), dest()));
    EXPECT_TRUE(fs::is_empty(root.file("outside")));
    // is_symlink looks at the link itself, not its target, so this fails if a row replaced the
    // link with a real file or folder.
    EXPECT_TRUE(fs::is_symlink(dest() + "/link"));
  }
}

TEST_F(UnzipTest, ArchivesThatDoNotOpenFail) {
  test::writeFile(zip("junk.zip"), "this is not a zip file at all");
  const struct {
    const char* label;
    std::string path;
  } cases[] = {{"missing", zip("missing.zip")}, {"not a zip", zip("junk.zip")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(unzipFile(c.path, dest()));
    // The log is not cleared between rows; the path in the message keeps one row's line from
    // passing for the other's.
    EXPECT_TRUE(capture->logged(LogLevel::error, "Could not open zip file " + c.path));
  }
  EXPECT_TRUE(destEntries().empty());
}

TEST(UnzipNames, RefusalsAndQuoting) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"a/b/c.txt", false}, {"dir/", false}, {"..x", false}, {"x..", false},
      {"a/./b", true},      {"a/..", true},  {"c:/x", true}, {"a\\b", true},
      {"/", true},          {"", true},      {"./", true},   {"a//b", false},
  };
  // A member is refused when the returned reason is not empty. Dots count only as a whole path
  // component: "..x" passes while "a/.." does not. An inner doubled slash passes, a leading one
  // does not.
  for (const auto& c : cases) {
    EXPECT_EQ(!refusedMemberName(c.name).empty(), c.refused) << c.name;
  }
  // The explicit length keeps the zero byte in the string; built from the literal alone it would
  // end at "a".
  EXPECT_EQ(refusedMemberName(std::string("a\0b", 3)), "0 byte in name");
  // The result is wrapped in double quotes, and each inner quote or ampersand gets an ampersand
  // before it: a"b&c becomes "a&"b&&c".
  EXPECT_EQ(quotedPath("a\"b&c"), "\"a&\"b&&c\"");
}

// The unzip lock: the second archive's "..continuing" comes after every file of the first.
TEST_F(UnzipTest, TwoThreadsUnpackOneAfterTheOther) {
  std::vector<ZipMember> first, second;
  // Forty files of 20000 bytes per archive give the two unpacks time to overlap, so that
  // interleaved extraction would have a chance to show.
  for (int i = 0; i < 40; ++i) {
    first.push_back(member("first/f" + std::to_string(i), std::string(20000, 'a')));
    second.push_back(member("second/s" + std::to_string(i), std::string(20000, 'b')));
  }
  ASSERT_TRUE(writeZip(zip("first.zip"), first));
  ASSERT_TRUE(writeZip(zip("second.zip"), second));
  capture->clear();
  // Each thread writes its own element and the test reads them only after both joins, so no lock
  // is needed here.
  bool results[2] = {false, false};
  std::thread a([&] { results[0] = unzipFile(zip("first.zip"), dest()); });
  std::thread b([&] { results[1] = unzipFile(zip("second.zip"), dest()); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);

  // Between two "..continuing" lines only one archive's files are extracted.
  int continuing = 0;
  // Holds the archive whose files are being logged, or is empty right after a "..continuing" line.
  // The first file after such a line sets it, so either thread may win the race.
  std::string current;
  int extracted = 0;
  for (const std::string& line : capture->messages()) {
    if (line.find("..continuing") != std::string::npos) {
      ++continuing;
      current.clear();
      continue;
    }
    const std::size_t at = line.find("Extracted file ");
    if (at == std::string::npos) continue;
    ++extracted;
    const std::string which = line.find("/first/") != std::string::npos ? "first" : "second";
    if (current.empty()) current = which;
    EXPECT_EQ(which, current) << line;
  }
  EXPECT_EQ(continuing, 2);
  EXPECT_EQ(extracted, 80);
}

}  // namespace
}  // namespace tarvo
