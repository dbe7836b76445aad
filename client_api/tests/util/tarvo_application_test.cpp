/*
 * Starts the application in a temporary data home and checks what it leaves there: version file,
 * configuration and its backup, cleaned directories, log file and syslog output. A test puts files
 * in place where it needs them, runs initialize(), and then reads the files and the Configuration
 * values back. Log core and configuration are process-wide, so the fixture resets both around each
 * test, and a test that starts twice resets them in between. The expected "4.3.0+24671" is the
 * version of the running program and has to change here along with it.
 */
#include "util/tarvo_application.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/logfile.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using test::readFile;
using test::writeFile;

namespace fs = boost::filesystem;

// Becomes the name of the log file, "logs/tarvo-api-log.txt" in the data directory.
const char kLogName[] = "tarvo-api-log";

// Gives 0 for a path that cannot be examined. A caller has to rule out 0 first, or two missing
// files would count as the same file.
ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A fresh data home, log core and configuration for every test; each start-up gets its own
// application object as the library's start-up would have.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logShutdown();
    logStartup();
    Configuration::resetForTesting();
  }
  void TearDown() override {
    // The capture is released before the log core it listens to is shut down. home_ is a member
    // and goes after TearDown, when the log core no longer uses the log file in it.
    capture_.reset();
    logShutdown();
    logStartup();
    Configuration::resetForTesting();
  }
  // The application object is gone when this returns, but the log file adapter and the loaded
  // configuration stay in effect, so a test can log and read values afterwards. A test that needs
  // logOutputFile() makes its own object instead.
  bool start(bool backup = false, const std::string& configFileName = std::string()) {
    TarvoApplication application;
    return application.initialize(kLogName, backup, configFileName);
  }
  void capture() { capture_ = std::make_unique<test::LogCapture>(); }
  // A data directory as an earlier run left it.
  void prepare(const std::optional<std::string>& version) {
    fs::create_directories(home_.dataFile("html_dd/dev1"));
    fs::create_directories(home_.dataFile("skins/blue"));
    writeFile(home_.dataFile("html_dd/dev1/index.html"), "x");
    // 777 differs from the default of 500, so timeoutCP() later tells which configuration was
    // loaded.
    writeFile(home_.dataFile("tarvo_config.ini"), "timeoutCP=777\n");
    // No value means no version file at all; an empty string makes an empty file, which is treated
    // differently.
    if (version) writeFile(home_.dataFile("version.txt"), *version);
  }

  test::TestDataHome home_;
  std::unique_ptr<test::LogCapture> capture_;
};

TEST_F(ApplicationTest, FirstStartInAnEmptyDataDirectory) {
  capture();
  // A backup is asked for, but there is no configuration to back up yet. That is logged once and
  // does not fail the start.
  ASSERT_TRUE(start(true));
  EXPECT_EQ(readFile(home_.dataFile("version.txt")), "4.3.0+24671");
  const std::string config = readFile(home_.dataFile("tarvo_config.ini"));
  EXPECT_NE(config.find("# This configuration file was written by program version 4.3.0+24671"),
            std::string::npos);
  // Default values are written commented out, so the file documents them without setting them.
  EXPECT_NE(config.find("#timeoutCP=500"), std::string::npos);
  EXPECT_EQ(capture_->count("Could not backup config file"), 1);
  EXPECT_FALSE(fs::exists(home_.dataFile("tarvo_config.ini.bak")));

  TLOG(warn) << "first start record";
  // The record must be in the file right after the log call, without a shutdown of the log core.
  const std::string log = readFile(home_.dataFile("logs/tarvo-api-log.txt"));
  EXPECT_NE(log.find("first start record"), std::string::npos) << log;
}

TEST_F(ApplicationTest, UpgradeHousekeeping) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "version.txt" before the start
    bool backup;
    bool cleaned;
    std::string versionAfter;
  };
  // A missing, unreadable or older version leads to a clean-up and a rewritten version file;
  // otherwise the file keeps its exact bytes, line end included. The parts are compared as
  // numbers: 4.10.0 is newer than 4.3.0, although it sorts before it as text. Build and
  // pre-release suffixes do not count.
  const Case cases[] = {
      {"missing version file", std::nullopt, false, true, "4.3.0+24671"},
      {"older patch", std::string("4.2.9"), false, true, "4.3.0+24671"},
      {"older, with backup", std::string("4.2.9"), true, true, "4.3.0+24671"},
      {"older major", std::string("3.9.9+1"), false, true, "4.3.0+24671"},
      {"same numbers, other build", std::string("4.3.0+11111"), true, false, "4.3.0+11111"},
      {"same numbers, pre-release", std::string("4.3.0-beta"), true, false, "4.3.0-beta"},
      {"current with line end", std::string("4.3.0+24671\n"), true, false, "4.3.0+24671\n"},
      {"newer", std::string("4.10.0"), true, false, "4.10.0"},
      {"unparsable counts as current", std::string("garbage"), true, false, "garbage"},
      {"empty counts as current", std::string(""), true, false, ""},
      // Small state files are read up to 4096 bytes; a larger one is unreadable.
      {"at the size limit, read", std::string(4096, 'x'), true, false, std::string(4096, 'x')},
      {"over the size limit, unreadable", std::string(4097, 'x'), false, true, "4.3.0+24671"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the backup and the version file of the previous case.
    fs::remove_all(home_.dataDir());
    prepare(c.stored);
    ASSERT_TRUE(start(c.backup));
    EXPECT_EQ(readFile(home_.dataFile("version.txt")), c.versionAfter);
    EXPECT_EQ(fs::exists(home_.dataFile("html_dd")), !c.cleaned);
    EXPECT_EQ(fs::exists(home_.dataFile("skins")), !c.cleaned);
    // The backup flag alone moves nothing: the configuration is moved aside only together with a
    // clean-up. In the other cases no backup exists and readFile() is expected to give an empty
    // string.
    const bool movedAside = c.cleaned && c.backup;
    EXPECT_EQ(readFile(home_.dataFile("tarvo_config.ini.bak")),
              movedAside ? "timeoutCP=777\n" : "");
    // A moved-aside configuration is replaced by the default one.
    EXPECT_EQ(Configuration::timeoutCP(), movedAside ? 500 : 777);
    // Stands in for a new process, so the next start reads its configuration afresh.
    Configuration::resetForTesting();
    logShutdown();
    logStartup();
  }
}

TEST_F(ApplicationTest, AVersionFileThatIsNoSmallRegularFileIsUnreadable) {
  const struct {
    const char* name;
    // The functions return void because ASSERT_EQ can only leave such a function. A failure in one
    // ends that function, not the loop.
    void (*make)(const std::string& path);
  } cases[] = {
      // Read whole, a sparse file of 64 GB would need that much memory.
      {"huge sparse file",
       [](const std::string& path) {
         // The text is a newer version on purpose: if the start of the file were read after all,
         // the clean-up would be skipped and the checks below would fail.
         writeFile(path, "4.10.0");
         // Extends the file without writing data. The shift is done in off_t, as 64 << 30 does not
         // fit an int.
         ASSERT_EQ(::truncate(path.c_str(), off_t{64} << 30), 0);
       }},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.dataDir());
    prepare(std::nullopt);
    c.make(home_.dataFile("version.txt"));
    capture();
    ASSERT_TRUE(start());
    EXPECT_EQ(capture_->count("Error reading " + home_.dataFile("version.txt")), 1);
    // Treated as missing: cleaned up, and the file replaced by the running version.
    EXPECT_FALSE(fs::exists(home_.dataFile("html_dd")));
    // The FIFO itself has to be gone; writing into it would not leave a version for the next
    // start.
    EXPECT_TRUE(fs::is_regular_file(home_.dataFile("version.txt")));
    EXPECT_EQ(readFile(home_.dataFile("version.txt")), "4.3.0+24671");
    capture_.reset();
    Configuration::resetForTesting();
    logShutdown();
    logStartup();
  }
}

TEST_F(ApplicationTest, BackupReplacesAnOlderBackup) {
  prepare(std::string("4.0.0"));
  writeFile(home_.dataFile("tarvo_config.ini.bak"), "old backup");
  ASSERT_TRUE(start(true));
  // The backup holds the configuration of this run, not the text of the earlier backup.
  EXPECT_EQ(readFile(home_.dataFile("tarvo_config.ini.bak")), "timeoutCP=777\n");
}

TEST_F(ApplicationTest, OwnConfigurationFileName) {
  prepare(std::string("4.0.0"));
  writeFile(home_.dataFile("mine.ini"), "timeoutCP=321\n");
  // The name given here replaces the default one for loading and for the backup. "mine.ini" is
  // moved aside and written anew, so the value is the default 500, neither 321 nor 777.
  ASSERT_TRUE(start(true, "mine.ini"));
  EXPECT_EQ(readFile(home_.dataFile("mine.ini.bak")), "timeoutCP=321\n");
  EXPECT_EQ(readFile(home_.dataFile("tarvo_config.ini")), "timeoutCP=777\n");  // not touched
  EXPECT_TRUE(fs::exists(home_.dataFile("mine.ini")));
  EXPECT_EQ(Configuration::timeoutCP(), 500);
}

TEST_F(ApplicationTest, UnchangedConfigurationIsNotRewritten) {
  // The first start creates the configuration; the second finds nothing to change in it.
  ASSERT_TRUE(start());
  const std::string path = home_.dataFile("tarvo_config.ini");
  const std::string first = readFile(path);
  const ino_t inode = inodeOf(path);
  ASSERT_NE(inode, 0u);
  Configuration::resetForTesting();
  logShutdown();
  logStartup();
  ASSERT_TRUE(start());
  EXPECT_EQ(inodeOf(path), inode);  // a rewrite would have replaced the file
  EXPECT_EQ(readFile(path), first);
}

TEST_F(ApplicationTest, DefaultConfigurationComesFromTheStaticResources) {
  const std::string resources = home_.root() + "/static";
  fs::create_directories(resources + "/configuration");
  writeFile(resources + "/configuration/tarvo_config.ini", "timeoutCP=123\n");
  // Has to be set before the start, which looks for the default configuration in that directory.
  CommonEnvironment::instance()->setStaticResourceDirOverride(resources);
  ASSERT_TRUE(start());
  EXPECT_EQ(Configuration::timeoutCP(), 123);
  EXPECT_NE(readFile(home_.dataFile("tarvo_config.ini")).find("timeoutCP=123"), std::string::npos);
  // The resource serves as a template and stays as it was; changes go to the copy in the data
  // directory.
  EXPECT_EQ(readFile(resources + "/configuration/tarvo_config.ini"), "timeoutCP=123\n");
}

TEST_F(ApplicationTest, DiscUsageDisabledMakesNoLogFile) {
  fs::create_directories(home_.dataDir());
  writeFile(home_.dataFile("tarvo_config.ini"), "disableDiscUsage=1\n");
  // The current version keeps the upgrade clean-up out of this test.
  writeFile(home_.dataFile("version.txt"), "4.3.0+24671");
  TarvoApplication application;
  ASSERT_TRUE(application.initialize(kLogName, false, ""));
  EXPECT_EQ(application.logOutputFile(), nullptr);
  EXPECT_FALSE(fs::exists(home_.dataFile("logs")));
}

TEST_F(ApplicationTest, LogFileAdapterIsKept) {
  TarvoApplication application;
  ASSERT_TRUE(application.initialize(kLogName, false, ""));
  ASSERT_NE(application.logOutputFile(), nullptr);
  EXPECT_EQ(application.logOutputFile()->description(), home_.dataFile("logs/tarvo-api-log.txt"));
}

TEST_F(ApplicationTest, HomeOverrideInTheWayOfAFileFails) {
  const std::string file = home_.root() + "/file";
  writeFile(file, "x");
  CommonEnvironment::instance()->setHomeDirOverride(file);
  // The message is expected on standard error, since the log file would have to lie below the very
  // path that is blocked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Please remove file " + file + ", it is in the way"), std::string::npos);
  // The program only asks for the removal and leaves the user's file alone.
  EXPECT_EQ(readFile(file), "x");
}

TEST_F(ApplicationTest, SyslogFromTheConfiguration) {
  std::uint16_t port = 0;
  // Bound before the start, because the configuration has to name the port the socket got.
  const int fd = test::bindLoopbackSocket(SOCK_DGRAM, port);
  ASSERT_GE(fd, 0);
  fs::create_directories(home_.dataDir());
  writeFile(home_.dataFile("tarvo_config.ini"),
            "syslogHost=127.0.0.1\nsyslogPort=" + std::to_string(port) + "\n");
  ASSERT_TRUE(start());
  TLOG(warn) << "to syslog";
  bool received = false;
  // Records of the start-up may come first. Up to 100 datagrams are looked at, and three seconds
  // of silence end the search.
  for (int i = 0; i < 100 && !received; ++i) {
    pollfd poller{fd, POLLIN, 0};
    if (::poll(&poller, 1, 3000) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    received = n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("to syslog") !=
                            std::string::npos;
  }
  ::close(fd);
  EXPECT_TRUE(received);
}

TEST(ApplicationInstance, IsOneObject) {
  EXPECT_EQ(TarvoApplication::instance(), TarvoApplication::instance());
  EXPECT_NE(TarvoApplication::instance(), nullptr);
}

}  // namespace
}  // namespace tarvo
