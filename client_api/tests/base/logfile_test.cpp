/*
 * Checks how a log file is rotated, first on RotatingFile alone and then through the output
 * adapter and setupLogFile. Asking RotatingFile for its stream opens the file when needed and
 * moves it aside when it has outgrown the limit, so the tests ask anew for each record. Files are
 * numbered by age: the plain path is the newest and the highest suffix the oldest. The adapter
 * tests restart the log core around each case, because installed adapters belong to the core.
 */
#include "base/logfile.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/log.h"
#include "base/rotatingfile.h"
#include "support/config_fixture.h"
#include "support/temp_dir.h"

// The default mask lets warn and error through, so the tests below log at those levels without
// changing any setting.
TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

namespace fs = boost::filesystem;

bool exists(const std::string& path) { return fs::exists(path); }

class RotatingFileTest : public ::testing::Test {
 protected:
  static void write(RotatingFile& file, const std::string& record) {
    // Fetched for each record because rotation happens in this call; a reference kept across
    // records would skip the size check.
    std::ofstream& out = file.stream();
    ASSERT_TRUE(out.is_open());
    out << record << '\n';
    // Some tests read the file while it is still open, so the record can't stay in the stream's
    // buffer.
    out.flush();
  }
  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  const std::string path_ = dir_.file("x.txt");
};

TEST_F(RotatingFileTest, FileNames) {
  RotatingFile file(path_, 100, 5);
  EXPECT_EQ(file.fileName(0), path_);
  EXPECT_EQ(file.fileName(1), path_ + ".1");
  // A number beyond the count of 5 still gives a name: the name is only computed, not checked
  // against the range.
  EXPECT_EQ(file.fileName(12), path_ + ".12");
  EXPECT_FALSE(exists(path_));  // nothing opened by construction
}

TEST_F(RotatingFileTest, CountBelowTwoKeepsThePathAndOneOlderFile) {
  for (int count : {-3, 0, 1, 2}) {
    SCOPED_TRACE(count);
    // The files of the previous count would otherwise be picked up and shifted along with the new
    // ones.
    fs::remove(path_);
    fs::remove(path_ + ".1");
    {
      RotatingFile file(path_, 0, count);
      EXPECT_EQ(file.fileCount(), 2);
      // With limit 0 each record after the first rotates, so of r1 to r5 only r5 and r4 remain in
      // the two files.
      for (int i = 1; i <= 5; ++i) write(file, "r" + std::to_string(i));
    }
    EXPECT_EQ(readFile(path_), "r5\n");
    EXPECT_EQ(readFile(path_ + ".1"), "r4\n");
    EXPECT_FALSE(exists(path_ + ".2"));
  }
}

TEST_F(RotatingFileTest, SizeLimitZeroGivesOneRecordPerFile) {
  {
    RotatingFile file(path_, 0, 5);
    // Ten records for five places: r10 is in the plain file, r9 to r6 in .1 to .4, and r5 and
    // older are deleted.
    for (int i = 1; i <= 10; ++i) write(file, "r" + std::to_string(i));
  }
  EXPECT_EQ(readFile(path_), "r10\n");
  EXPECT_EQ(readFile(path_ + ".1"), "r9\n");
  EXPECT_EQ(readFile(path_ + ".4"), "r6\n");
  EXPECT_FALSE(exists(path_ + ".5"));
}

TEST_F(RotatingFileTest, ManyRotationsKeepExactlyCountFiles) {
  // Ten-byte records, limit 25: the check before each record lets a file grow to 30 bytes, and
  // the record that triggered a rotation opens the new file.
  {
    // A file is at 10, 20 and then 30 bytes, and only 30 is past 25, so each file holds three
    // records. Thirty records fill ten files, of which the last five, records 16 to 30, are kept.
    RotatingFile file(path_, 25, 5);
    char record[16];
    for (int i = 1; i <= 30; ++i) {
      std::snprintf(record, sizeof record, "record-%02d", i);
      write(file, record);
    }
  }
  // Builds the expected content of one file: three records in a row beginning with the given
  // number.
  auto lines = [](int first) {
    std::string text;
    char record[16];
    for (int i = first; i < first + 3; ++i) {
      std::snprintf(record, sizeof record, "record-%02d\n", i);
      text += record;
    }
    return text;
  };
  EXPECT_EQ(readFile(path_), lines(28));
  EXPECT_EQ(readFile(path_ + ".1"), lines(25));
  EXPECT_EQ(readFile(path_ + ".2"), lines(22));
  EXPECT_EQ(readFile(path_ + ".3"), lines(19));
  EXPECT_EQ(readFile(path_ + ".4"), lines(16));
  EXPECT_FALSE(exists(path_ + ".5"));
  std::size_t entries = 0;
  // Counts everything in the folder, which also catches files left under an unexpected name.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 5u);
}

// The file is moved aside only once it has grown past the limit: a file exactly at the limit
// takes one more record, one byte past it does not.
TEST_F(RotatingFileTest, RotatesOnlyPastTheLimit) {
  struct Case {
    std::int32_t limit;
    bool rotated;
  };
  // Two ten-byte records make a file of 20 bytes before the third record is written.
  for (const Case& c : {Case{20, false}, Case{19, true}, Case{21, false}}) {
    SCOPED_TRACE(c.limit);
    fs::remove(path_);
    fs::remove(path_ + ".1");
    {
      RotatingFile file(path_, c.limit, 3);
      write(file, "record-01");
      write(file, "record-02");
      write(file, "record-03");
    }
    if (c.rotated) {
      EXPECT_EQ(readFile(path_ + ".1"), "record-01\nrecord-02\n");
      EXPECT_EQ(readFile(path_), "record-03\n");
    } else {
      EXPECT_EQ(readFile(path_), "record-01\nrecord-02\nrecord-03\n");
      EXPECT_FALSE(exists(path_ + ".1"));
    }
  }
}

TEST_F(RotatingFileTest, MissingMiddleFileDoesNotStopTheShift) {
  writeFile(path_, "current\n");
  writeFile(path_ + ".1", "one\n");
  writeFile(path_ + ".3", "three\n");
  writeFile(path_ + ".4", "oldest\n");
  RotatingFile file(path_, 100, 5);
  // Called directly, so no size check is involved. The oldest file is dropped, .3 becomes .4, .1
  // becomes .2, and the gap moves from .2 to .3. No current file exists until the stream is next
  // asked for.
  file.rotate();
  EXPECT_FALSE(exists(path_));
  EXPECT_EQ(readFile(path_ + ".1"), "current\n");
  EXPECT_EQ(readFile(path_ + ".2"), "one\n");
  EXPECT_FALSE(exists(path_ + ".3"));
  EXPECT_EQ(readFile(path_ + ".4"), "three\n");
}

TEST_F(RotatingFileTest, FileOverTheLimitAtStartGetsOneMoreRecord) {
  const std::string old(100, 'o');
  writeFile(path_, old + "\n");
  {
    RotatingFile file(path_, 50, 3);
    // The file already has 101 bytes against a limit of 50, but opening appends without a size
    // check. Only the second record finds an open file past the limit and moves it aside.
    write(file, "first");
    write(file, "second");
  }
  EXPECT_EQ(readFile(path_ + ".1"), old + "\nfirst\n");
  EXPECT_EQ(readFile(path_), "second\n");
}

TEST_F(RotatingFileTest, FileThatCannotBeOpenedIsTriedAgain) {
  fs::create_directories(path_);  // a folder in the way
  RotatingFile file(path_, 100, 3);
  // A failed open leaves a closed stream and is not remembered as final. Each call tries again, so
  // logging resumes once the obstacle is gone.
  EXPECT_FALSE(file.stream().is_open());
  EXPECT_FALSE(file.stream().is_open());
  fs::remove(path_);
  write(file, "now");
  EXPECT_EQ(readFile(path_), "now\n");
}

// The log file through the log core.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives each test a core without adapters or settings from an earlier one.
    logShutdown();
    logStartup();
  }
  void TearDown() override {
    // Drops the installed adapters with the core.
    logShutdown();
    logStartup();
  }
  TempDir dir_;
};

TEST_F(LogFileTest, FileNameForms) {
  struct Case {
    std::string name;
    std::string path;  // expected, below the directory unless absolute
    std::string adapterName;
  };
  TempDir other;
  // A plain name goes below logs and gets .txt even if it already ends so. A character unfit for a
  // file name is percent-encoded in both the path and the adapter name. An absolute path is used
  // as it stands, and the adapter is named after the file without folder or extension.
  const Case cases[] = {
      {"tarvo-api-log", dir_.file("logs/tarvo-api-log.txt"), "tarvo-api-log"},
      {"mylog", dir_.file("logs/mylog.txt"), "mylog"},
      {"mylog.txt", dir_.file("logs/mylog.txt.txt"), "mylog.txt"},
      {"we|ird", dir_.file("logs/we%7Cird.txt"), "we%7Cird"},
      {other.file("abs/own.log"), other.file("abs/own.log"), "own"},
  };
  test::TestConfiguration configuration({"logUnbuffered=1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogOutputFile* adapter = nullptr;
    ASSERT_TRUE(setupLogFile(dir_.path(), c.name, adapter));
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->description(), c.path);
    EXPECT_EQ(adapter->name(), c.adapterName);
    const std::string marker = "record for " + c.name;
    TLOG(warn) << marker;
    const std::string content = readFile(c.path);
    EXPECT_NE(content.find(marker + "\n"), std::string::npos) << content;
    // The core must let go of the adapter before it is deleted, as it may still write to it until
    // then.
    ASSERT_TRUE(logUninstallAdapter(adapter, __FILE__, __LINE__));
    delete adapter;
  }
}

TEST_F(LogFileTest, DiscUsageDisabledMakesNothing) {
  test::TestConfiguration configuration({"disableDiscUsage=1"});
  LogOutputFile* adapter = nullptr;
  // Success with a null adapter: switched-off disk use is not an error, so a caller has to test
  // the pointer as well as the result.
  EXPECT_TRUE(setupLogFile(dir_.path(), "tarvo-api-log", adapter));
  EXPECT_EQ(adapter, nullptr);
  EXPECT_FALSE(exists(dir_.file("logs")));
  std::vector<std::pair<std::string, std::string>> adapters;
  logListAdapters(adapters);
  EXPECT_TRUE(adapters.empty());
}

TEST_F(LogFileTest, FolderThatCannotBeMadeFails) {
  test::TestConfiguration configuration;
  // An ordinary file with the folder's name makes creating the folder fail.
  writeFile(dir_.file("logs"), "in the way");
  LogOutputFile* adapter = nullptr;
  // Keeps the expected complaint out of the test output; its text is not checked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(setupLogFile(dir_.path(), "tarvo-api-log", adapter));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(adapter, nullptr);
}

TEST_F(LogFileTest, RotatesAtConfiguredSizeAndCount) {
  // 1 x 1000 bytes, three files.
  test::TestConfiguration configuration(
      {"logfileMaxSize=1", "logfileMaxCount=3", "logUnbuffered=1"});
  LogOutputFile* adapter = nullptr;
  ASSERT_TRUE(setupLogFile(dir_.path(), "tarvo-api-log", adapter));
  // The setting counts in units of 1000 bytes, not 1024.
  EXPECT_EQ(adapter->file().sizeLimit(), 1000);
  EXPECT_EQ(adapter->file().fileCount(), 3);
  const std::string path = dir_.file("logs/tarvo-api-log.txt");
  // Each line has at least 64 header columns and 49 characters of text, so the loop writes more
  // than 11000 bytes. Three files of under 1200 can't hold that, so older files must have been
  // deleted.
  for (int i = 0; i < 100; ++i) TLOG(error) << "record " << i << " " << std::string(40, 'x');
  for (const std::string& name : {path, path + ".1", path + ".2"}) {
    const std::string content = readFile(name);
    EXPECT_FALSE(content.empty()) << name;
    // The limit plus at most one record.
    EXPECT_LT(content.size(), 1000u + 200u) << name;
  }
  EXPECT_FALSE(exists(path + ".3"));
  EXPECT_NE(readFile(path).find("record 99 "), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileWritesToStandardError) {
  fs::create_directories(dir_.file("blocked.txt"));
  // Not installed in the core: the test calls output itself and so decides exactly when the file
  // is opened.
  LogOutputFile adapter("blocked", dir_.file("blocked.txt"), dir_.file("blocked.txt"), 1000, 5);
  testing::internal::CaptureStderr();
  adapter.output(LogLevel::info, LogTime(), "t", "message");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open logfile.\n");
  fs::remove(dir_.file("blocked.txt"));
  adapter.output(LogLevel::info, LogTime(), "time ", "message");
  // The record that met the folder is lost, and only the later one is in the file. The time text
  // and the message are joined as they are, so the space comes from the caller.
  EXPECT_EQ(readFile(dir_.file("blocked.txt")), "time message\n");
}

// A log folder deleted while the program runs is made again when the file is next opened, so
// later records are not lost.
TEST_F(LogFileTest, DeletedLogFolderIsMadeAgainWhenTheFileIsReopened) {
  const std::string folder = dir_.file("logs/nested");
  const std::string path = folder + "/x.txt";
  fs::create_directories(folder);
  // Size limit 0: every record after the first reopens the file.
  LogOutputFile adapter("x", path, path, 0, 2);
  adapter.output(LogLevel::info, LogTime(), "t ", "first");
  EXPECT_EQ(readFile(path), "t first\n");

  // The adapter still has the file open. On POSIX systems, writes to a deleted file succeed
  // without a trace, so the loss ends only when the file is opened anew.
  fs::remove_all(dir_.file("logs"));
  testing::internal::CaptureStderr();
  adapter.output(LogLevel::info, LogTime(), "t ", "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readFile(path), "t second\n");
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // The mask removes the file type and leaves the permission bits. The folder made again must be
  // open to its owner only.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tarvo
