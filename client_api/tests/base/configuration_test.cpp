#include "base/configuration.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/configuration_file.h"
#include "base/configuration_impl.h"
#include "base/log.h"
#include "base/logoutput.h"
#include "base/version.h"
#include "support/config_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

TARVO_LOG_MODULE(DEFAULT)

namespace tarvo {
namespace {

using test::LogCapture;
using test::messageText;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kSeparator = "#" + std::string(63, '-');

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A changed key line as the writer pads it.
std::string changedLine(const std::string& keyValue, const std::string& defaultText) {
  std::string line = keyValue;
  if (line.size() < 49) line.append(49 - line.size(), ' ');
  return line + " # default: " + defaultText;
}

std::string storedText(ConfigKey key) {
  ConfigurationImpl& impl = Configuration::instance()->impl();
  std::lock_guard<std::recursive_mutex> guard(impl.mutex);
  return impl.item(key).fileText(false);
}

struct FileStat {
  ino_t inode;
  time_t mtime;
  mode_t mode;
};

FileStat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtime, static_cast<mode_t>(st.st_mode & 07777)};
}

void setOldMtime(const std::string& path) {
  const struct timeval times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A fresh log core with default masks, a synchronous capture and the configuration in its
// built-in state; `file()` is the configuration file in a temporary data directory.
class ConfigFileTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog();
    Configuration::resetForTesting();
  }

  std::string file() const { return dir_.file("tarvo_config.ini"); }
  bool readText(const std::string& text) {
    writeFile(file(), text);
    return read();
  }
  bool read() { return Configuration::read(dir_.path(), true, std::string()); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& m : capture->messages()) out.push_back(messageText(m));
    return out;
  }
  // Index of the first message equal to `text`, -1 when none.
  int indexOf(const std::string& text) const {
    const auto all = texts();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == text) return static_cast<int>(i);
    }
    return -1;
  }
  bool anyMessageContains(const std::string& text) const { return capture->contains(text); }

  TempDir dir_;
};

// ---- the key table ----

TEST_F(ConfigFileTest, KeyTableFigures) {
  const ConfigurationImpl& impl = Configuration::instance()->impl();
  ASSERT_EQ(kConfigKeyCount, 160u);
  std::set<std::string> names;
  int modifiable = 0;
  std::vector<std::string> commented;
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) {
    names.insert(configKeyName(i));
    if (impl.items[i]->modifiable) ++modifiable;
    if (impl.items[i]->comment != nullptr) commented.push_back(configKeyName(i));
  }
  EXPECT_EQ(names.size(), 160u);
  EXPECT_EQ(modifiable, 147);
  EXPECT_EQ(commented,
            (std::vector<std::string>{"logfileMaxAge", "deviceDriverInstallation",
                                      "clientProxyFallbackOverride", "protocolResponderVersion"}));
  EXPECT_STREQ(configKeyName(ConfigKey::stunServerDNS), "stunServerDNS");
  EXPECT_STREQ(configKeyName(ConfigKey::timeoutCP), "timeoutCP");
  EXPECT_STREQ(configKeyName(ConfigKey::clientWebServicePort), "clientWebServicePort");
  EXPECT_EQ(static_cast<int>(ConfigKey::protocolInitiatorVersion), 142);
  EXPECT_EQ(static_cast<int>(ConfigKey::protocolResponderVersion), 143);
}

TEST_F(ConfigFileTest, DefaultsAndNonModifiableKeysReadableBeforeTheFile) {
  EXPECT_TRUE(Configuration::useSingleSignOn(true));
  EXPECT_FALSE(Configuration::disableFallback(true));
  EXPECT_EQ(Configuration::timeoutCP(true), 500);
  EXPECT_EQ(Configuration::controllerUDPPorts(true), std::vector<int>{5566});
  EXPECT_EQ(Configuration::uDevicePort(true), 5570);
  EXPECT_EQ(Configuration::protocolInitiatorVersion(true), 0);
  EXPECT_EQ(Configuration::logfileMaxSize(true), 10000u);
  EXPECT_EQ(Configuration::portalUrlScheme(true), "https://");
  // Not settable by the file: readable at any time.
  EXPECT_EQ(Configuration::timerWorkers(), 1);
  EXPECT_EQ(Configuration::magicHostName(), "self");
  EXPECT_EQ(Configuration::apachePort(), 5567);
  EXPECT_EQ(Configuration::deviceDummyPassword(), "quarm");
  // The portal host is derived; its own default is empty.
  EXPECT_EQ(Configuration::urlPortalHost(true), "");
  EXPECT_EQ(Configuration::urlPortalHost(),
            Configuration::urlPortalHostName(true) + "." + Configuration::urlPortalDomain(true));
  EXPECT_EQ(Configuration::urlPortalHostName(true), "webservice");
  EXPECT_EQ(Configuration::dataDirName(), "Tarvo");
  EXPECT_EQ(Configuration::defaultConfigFileName(), "tarvo_config.ini");
  EXPECT_FALSE(Configuration::instance()->readOk());
  EXPECT_EQ(Configuration::instance()->path(), "");
}

TEST(ConfigurationDeathTest, SettableKeyReadBeforeTheFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log goes to standard error in the child so that the fatal record can be matched.
  struct StderrOutput : LogOutput {
    StderrOutput() : LogOutput("stderr") {}
    void output(LogLevel, const LogTime&, const std::string&, const std::string& message) override {
      std::cerr << message << std::endl;
    }
  };
  auto readEarly = [] {
    logStartup();
    logInstallAdapter(new StderrOutput, true, __FILE__, __LINE__);
    logEnforceUnbuffered();
    Configuration::resetForTesting();
    std::cerr << "value " << Configuration::timeoutCP() << std::endl;
  };
  EXPECT_EXIT(readEarly(), ::testing::ExitedWithCode(1),
              "\\[____CONFIG,fatal\\] .*The configuration file has not yet been read.*STACK DUMP");
  auto urlEarly = [] {
    Configuration::resetForTesting();
    std::cerr << Configuration::urlSupport() << std::endl;
  };
  EXPECT_EXIT(urlEarly(), ::testing::ExitedWithCode(1), "");
}

// ---- the file written from nothing ----

TEST_F(ConfigFileTest, MissingFileIsCreatedWithEveryKeyCommentedOut) {
  ASSERT_TRUE(read());
  EXPECT_TRUE(Configuration::instance()->readOk());
  EXPECT_EQ(Configuration::instance()->path(), file());
  const int missing = indexOf("The configuration file: " + file() + " doesn't exist");
  const int creating = indexOf("Creating new configuration file: " + file());
  EXPECT_GE(missing, 0);
  EXPECT_GT(creating, missing);

  const std::vector<std::string> lines = splitLines(readFile(file()));
  ASSERT_GT(lines.size(), 18u);
  const std::vector<std::string> head(lines.begin(), lines.begin() + 16);
  EXPECT_EQ(head, (std::vector<std::string>{
                      kSeparator,
                      "# Lines starting with '#' are treated as comments.",
                      "# The last '#' and the rest of the keyValue is treated as a comment.",
                      "#",
                      "# WARNING:",
                      "#   - This file is read and then overwritten by the program.",
                      "#   - Values defined by you will be retained in the file",
                      "#     only if the value is still in use.",
                      "#   - When relevant, the default value is added as a comment.",
                      "#",
                      "# ADVICE: Changing values from default to special value",
                      "#   - Write the new value after '='.",
                      "#   - Remove the '#' in front of the keyValue.",
                      "",
                      "# This configuration file was written by program version " +
                          Version::current().toString(),
                      kSeparator,
                  }));
  EXPECT_EQ(lines.back(), kSeparator);

  // The body: 147 commented key lines in key order, each with its default, and the comments.
  const ConfigurationImpl& impl = Configuration::instance()->impl();
  std::vector<std::string> expectedKeys;
  for (std::size_t i = 0; i < kConfigKeyCount; ++i) {
    if (impl.items[i]->modifiable) {
      expectedKeys.push_back("#" + std::string(configKeyName(i)) + "=" +
                             impl.items[i]->fileText(true));
    }
  }
  std::vector<std::string> keyLines;
  std::vector<std::string> commentLines;
  for (std::size_t i = 16; i + 1 < lines.size(); ++i) {
    if (lines[i].compare(0, 2, "##") == 0) {
      commentLines.push_back(lines[i]);
    } else {
      keyLines.push_back(lines[i]);
    }
  }
  EXPECT_EQ(keyLines.size(), 147u);
  EXPECT_EQ(keyLines, expectedKeys);
  EXPECT_EQ(commentLines,
            (std::vector<std::string>{
                "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour",
                "##                       5:10-min 6:minute 7:10-sec 8:second",
                "## is overriden by a nonzero logfileMaxSize",
                "## deviceDriverInstallation values: automatic (default), always, never, "
                "force-default",
                "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, "
                "<0: disable http proxy",
                "## protocolInitiatorVersion: use 0 to get the default (2)",
                "## protocolResponderVersion: use 0 to accept versions in [2-2]",
            }));
  // Each comment follows its key line.
  const std::string text = readFile(file());
  EXPECT_NE(text.find("#logfileMaxAge=3\n## logfileMaxAge values"), std::string::npos);
  EXPECT_NE(text.find("#protocolResponderVersion=0\n## protocolInitiatorVersion: use 0"),
            std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("timerWorkers"), std::string::npos);
  EXPECT_NE(text.find("#stunServerDNS="), std::string::npos);
}

// ---- rewriting ----

TEST_F(ConfigFileTest, UnchangedFileIsNotWrittenAgain) {
  ASSERT_TRUE(readText("timeoutCP = 700\n"));
  const std::string canonical = readFile(file());
  ASSERT_NE(canonical, "timeoutCP = 700\n");
  setOldMtime(file());
  const FileStat before = statOf(file());
  capture->clear();

  ASSERT_TRUE(read());
  const FileStat after = statOf(file());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(readFile(file()), canonical);
  EXPECT_FALSE(anyMessageContains("Creating new configuration file"));
  EXPECT_EQ(Configuration::timeoutCP(), 700);
}

TEST_F(ConfigFileTest, ChangedFileIsReplacedWholeKeepingItsPermissions) {
  writeFile(file(), "timeoutCP = 700\n");
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  const FileStat before = statOf(file());
  ASSERT_TRUE(read());
  const FileStat after = statOf(file());
  EXPECT_NE(after.inode, before.inode);  // a new file renamed over the old one
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_FALSE(anyMessageContains("Creating new configuration file"));
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> entries;
  for (const auto& entry : boost::filesystem::directory_iterator(dir_.path())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"tarvo_config.ini"});
}

TEST_F(ConfigFileTest, SymbolicLinkStaysALink) {
  const std::string real = dir_.file("real.ini");
  writeFile(real, "timeoutCP = 700\n");
  ASSERT_EQ(::symlink(real.c_str(), file().c_str()), 0);
  ASSERT_TRUE(read());
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(readFile(real).find(changedLine("timeoutCP=700", "500")), std::string::npos);
}

TEST_F(ConfigFileTest, DisableDiscUsageKeepsTheFileAsItIs) {
  const std::string text = "disableDiscUsage = 1\ntimeoutCP = 700\n";
  ASSERT_TRUE(readText(text));
  EXPECT_EQ(readFile(file()), text);
  EXPECT_GE(indexOf("Writing updated configuration file disabled (by configuration)"), 0);
  EXPECT_EQ(Configuration::timeoutCP(), 700);
}

TEST_F(ConfigFileTest, SecondReadWithoutForceOnlyLogs) {
  ASSERT_TRUE(readText("timeoutCP = 700\n"));
  writeFile(file(), "timeoutCP = 900\n");
  capture->clear();
  EXPECT_TRUE(Configuration::read(dir_.path(), false, std::string()));
  EXPECT_EQ(texts(), std::vector<std::string>{"Reading Config file from " + dir_.path() +
                                              " ignored - already read: " + file()});
  EXPECT_EQ(readFile(file()), "timeoutCP = 900\n");
  EXPECT_EQ(Configuration::timeoutCP(), 700);
}

TEST_F(ConfigFileTest, ForcedReadAppliesTheFileOnTopOfCurrentValues) {
  ASSERT_TRUE(readText("timeoutCP = 700\nmaxRetransCP = 9\n"));
  ASSERT_TRUE(readText("timeoutCP = 800\n"));
  EXPECT_EQ(Configuration::timeoutCP(), 800);
  EXPECT_EQ(Configuration::maxRetransCP(), 9);  // kept from the first read, and written again
  EXPECT_NE(readFile(file()).find(changedLine("maxRetransCP=9", "4")), std::string::npos);
}

TEST_F(ConfigFileTest, OtherFileNameAndDirectoryWithTrailingSlash) {
  writeFile(dir_.file("other.ini"), "timeoutCP = 650\n");
  ASSERT_TRUE(Configuration::read(dir_.path() + "/", true, "other.ini"));
  EXPECT_EQ(Configuration::instance()->path(), dir_.path() + "/other.ini");
  EXPECT_EQ(Configuration::timeoutCP(), 650);
  EXPECT_FALSE(boost::filesystem::exists(file()));
}

TEST_F(ConfigFileTest, FileThatCannotBeReadFailsAndStaysUntouched) {
  ASSERT_TRUE(boost::filesystem::create_directory(file()));
  EXPECT_FALSE(read());
  EXPECT_FALSE(Configuration::instance()->readOk());
  EXPECT_TRUE(boost::filesystem::is_directory(file()));
  EXPECT_TRUE(boost::filesystem::is_empty(file()));
  EXPECT_FALSE(anyMessageContains("Creating new configuration file"));
  EXPECT_TRUE(anyMessageContains("Configuration: \"" + file() + "\""));
}

TEST_F(ConfigFileTest, FilesAndLinesOverTheLimitsOrNotRegularAreRefusedWithOneError) {
  const std::string line = "timeoutCP = 700\n";
  const std::string longComment = "#" + std::string(kConfigLineMaxBytes - 1, 'c') + "\n";
  std::string fullFile;
  while (fullFile.size() + line.size() <= kConfigFileMaxBytes) fullFile += line;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool read;
    const char* error;  // the one error line, or "" when read
  } cases[] = {
      {"file at the size limit", [&](const std::string& p) { writeFile(p, fullFile); }, true, ""},
      {"file one byte over the size limit",
       [&](const std::string& p) {
         writeFile(p, fullFile + std::string(kConfigFileMaxBytes + 1 - fullFile.size(), '\n'));
       },
       false, "larger than 262144 bytes"},
      {"line at the length limit", [&](const std::string& p) { writeFile(p, longComment + line); },
       true, ""},
      {"line one byte over the length limit",
       [&](const std::string& p) { writeFile(p, "#" + longComment + line); }, false,
       "Configuration line 1 is longer than 8192 bytes"},
      // A FIFO would otherwise make start-up wait for a writer for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    Configuration::resetForTesting();
    c.make(file());
    capture->clear();
    EXPECT_EQ(read(), c.read);
    EXPECT_EQ(Configuration::timeoutCP(), c.read ? 700 : 500);
    if (!c.read) {
      EXPECT_EQ(capture->count(c.error), 1);
      // Refused files are left as they are.
      EXPECT_FALSE(anyMessageContains("Creating new configuration file"));
    }
  }
}

TEST_F(ConfigFileTest, ControlCharactersOfLoggedValuesAreEscaped) {
  logEnable("CONFIG.trace", __FILE__, __LINE__);
  capture->clear();
  // A carriage return, an escape sequence and a bell inside values and an unknown key.
  ASSERT_TRUE(readText("bogus\x1b[2J = 1\nportalHost = a\rFAKE RECORD\x07\n"));
  EXPECT_FALSE(anyMessageContains("\x1b"));
  EXPECT_FALSE(anyMessageContains("\r"));
  EXPECT_FALSE(anyMessageContains("\x07"));
  EXPECT_TRUE(anyMessageContains("bogus\\x1b[2J = 1"));
  EXPECT_TRUE(anyMessageContains("Key bogus\\x1b[2J is invalid"));
  EXPECT_TRUE(anyMessageContains("portalHost = a\\x0dFAKE RECORD\\x07"));
}

TEST(ConfigurationFileText, EscapeControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text, with \\ and unicode \xc3\xa9", "plain text, with \\ and unicode \xc3\xa9"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\n\r\x1f\x7f", "\\x09\\x0a\\x0d\\x1f\\x7f"},
      {" ~", " ~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escapeControlCharacters(c.in), c.out);
  }
}

TEST(ConfigurationFileWrite, TheTemporaryFileOfASecretIsOwnerOnlyFromTheStart) {
  TempDir dir;
  const mode_t saved = ::umask(0);
  const struct {
    bool ownerOnly;
    mode_t mode;
  } cases[] = {{true, 0600}, {false, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ownerOnly);
    std::string name;
    const int fd = createFileBeside(dir.file("target"), c.ownerOnly, name);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(name.rfind(dir.file("target.tmp"), 0), 0U) << name;
    ::close(fd);
    ::unlink(name.c_str());
  }
  ::umask(saved);
}

TEST_F(ConfigFileTest, WriteFailureIsLoggedAndNotAnError) {
  const std::string missingDir = dir_.file("no/such/dir");
  EXPECT_TRUE(Configuration::read(missingDir, true, std::string()));
  const std::string path = missingDir + "/tarvo_config.ini";
  EXPECT_GE(indexOf("Creating new configuration file: " + path), 0);
  EXPECT_GE(indexOf("Error writing the configuration file: " + path), 0);
  EXPECT_TRUE(Configuration::instance()->readOk());
}

TEST_F(ConfigFileTest, QuotedAbsolutePathInTheLog) {
  const std::string odd = dir_.file("a\"b&c");
  ASSERT_TRUE(boost::filesystem::create_directory(odd));
  writeFile(odd + "/tarvo_config.ini", "");
  ASSERT_TRUE(Configuration::read(odd, true, std::string()));
  EXPECT_GE(indexOf("Configuration: \"" + dir_.path() + "/a&\"b&&c/tarvo_config.ini\""), 0);
}

// ---- lines ----

struct LineCase {
  const char* name;
  std::string file;
  ConfigKey key;
  std::string value;    // the key's stored text after reading
  std::string message;  // an error line expected in the log ("" for none)
  std::string written;  // a line expected in the rewritten file ("" to skip)
};

TEST_F(ConfigFileTest, LineTable) {
  const std::string longValue(60, 'h');
  const std::vector<LineCase> cases = {
      {"changed", "timeoutCP = 700\n", ConfigKey::timeoutCP, "700", "",
       changedLine("timeoutCP=700", "500")},
      {"default value", "timeoutCP = 500\n", ConfigKey::timeoutCP, "500", "", "#timeoutCP=500"},
      {"no spaces", "timeoutCP=700\n", ConfigKey::timeoutCP, "700", "",
       changedLine("timeoutCP=700", "500")},
      {"invalid value", "timeoutCP = abc\n", ConfigKey::timeoutCP, "500",
       "Line/item 1: Key timeoutCP has an invalid value 'abc'", "#timeoutCP=500"},
      {"not modifiable", "timerWorkers = 4\n", ConfigKey::timerWorkers, "1",
       "Line/item 1: Key timerWorkers is NOT modifyable", ""},
      {"wrong case", "timeoutcp = 700\n", ConfigKey::timeoutCP, "500",
       "Line/item 1: Key timeoutcp is invalid", "#timeoutCP=500"},
      {"tab before =", "timeoutCP\t= 700\n", ConfigKey::timeoutCP, "500",
       "Line/item 1: Key timeoutCP\\x09 is invalid", ""},
      {"empty key", "=5\n", ConfigKey::timeoutCP, "500", "Line/item 1: Key  is invalid", ""},
      {"no =", "timeoutCP\n", ConfigKey::timeoutCP, "500", "No '=' found in keyValue/item 1", ""},
      {"= in value", "urlSignup = /a=b\n", ConfigKey::urlSignup, "/a=b", "", ""},
      {"comment cut", "urlSignup = /a # note\n", ConfigKey::urlSignup, "/a", "", ""},
      {"cut at the last #", "urlSignup = /a#b\n", ConfigKey::urlSignup, "/a", "", ""},
      {"# kept before a comment", "urlSignup = /a#b # note\n", ConfigKey::urlSignup, "/a#b", "",
       changedLine("urlSignup=/a#b", "/service/signup")},
      {"last line wins", "timeoutCP = 600\ntimeoutCP = 700\n", ConfigKey::timeoutCP, "700", "", ""},
      {"numbering counts comments", "# one\n#two\ntimeoutCP = abc\n", ConfigKey::timeoutCP, "500",
       "Line/item 3: Key timeoutCP has an invalid value 'abc'", ""},
      {"numbering counts blank lines", "\n   \ntimeoutcp=1\n", ConfigKey::timeoutCP, "500",
       "Line/item 3: Key timeoutcp is invalid", ""},
      {"commented key line", "#timeoutCP=700\n", ConfigKey::timeoutCP, "500", "", ""},
      {"CR LF line ends", "timeoutCP = 700\r\nmaxRetransCP = 9\r\n", ConfigKey::maxRetransCP, "9",
       "", ""},
      {"no final line end", "timeoutCP = 700", ConfigKey::timeoutCP, "700", "", ""},
      {"list", "controllerUDPPorts = 5566 5567\n", ConfigKey::controllerUDPPorts, "5566,5567", "",
       changedLine("controllerUDPPorts=5566,5567", "5566")},
      {"bool", "useSingleSignOn = off\n", ConfigKey::useSingleSignOn, "0", "",
       changedLine("useSingleSignOn=0", "1")},
      {"url path stored", "urlSupport = a/b\n", ConfigKey::urlSupport, "a/b", "",
       changedLine("urlSupport=a/b", "service/support/submit")},
      {"long value neither cut nor padded", "syslogHost = " + longValue + "\n",
       ConfigKey::syslogHost, longValue, "", "syslogHost=" + longValue + " # default: "},
      {"empty string", "syslogHost =\n", ConfigKey::syslogHost, "", "", "#syslogHost="},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration::resetForTesting();
    capture->clear();
    ASSERT_TRUE(readText(c.file));
    EXPECT_EQ(storedText(c.key), c.value);
    if (!c.message.empty()) {
      EXPECT_GE(indexOf(c.message), 0);
    }
    const std::string written = readFile(file());
    if (!c.written.empty()) {
      EXPECT_NE(written.find("\n" + c.written + "\n"), std::string::npos) << written;
    }
    // Every settable key is written once, whatever the file held.
    EXPECT_EQ(written.find("timerWorkers"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t p = written.find("timeoutCP="); p != std::string::npos;
         p = written.find("timeoutCP=", p + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u);
  }
}

TEST_F(ConfigFileTest, ReadLinesAreLoggedRawAndTracedWhenAsked) {
  logEnable("CONFIG.trace", __FILE__, __LINE__);
  capture->clear();
  ASSERT_TRUE(readText("# a comment\n\ntimeoutCP = 700\nmaxRetransCP = 4  # same\n"));
  const auto messages = capture->messages();
  auto has = [&](const std::string& text) {
    for (const std::string& m : messages) {
      if (m == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("# a comment"));
  EXPECT_TRUE(has("timeoutCP = 700"));
  // The key is right-aligned in 23 columns.
  EXPECT_TRUE(has("Configuration * " + std::string(14, ' ') + "timeoutCP = 700 (default: 500)"));
  EXPECT_TRUE(has("Configuration   " + std::string(11, ' ') + "maxRetransCP = 4"));
}

TEST_F(ConfigFileTest, SecretsAreNeverLoggedAndTheFileIsOwnerOnly) {
  logEnable("CONFIG.trace", __FILE__, __LINE__);
  writeFile(file(),
            "gspMasterSecretKey = s3cr3t-one\n"
            "gspmastersecretkey = s3cr3t-two\n"
            "deviceDummyPassword = s3cr3t-three\n");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  capture->clear();
  ASSERT_TRUE(read());
  EXPECT_EQ(Configuration::gspMasterSecretKey(), "s3cr3t-one");
  EXPECT_EQ(Configuration::deviceDummyPassword(), "quarm");
  EXPECT_FALSE(anyMessageContains("s3cr3t"));
  EXPECT_TRUE(
      anyMessageContains("Configuration * " + std::string(5, ' ') + "gspMasterSecretKey = "));
  EXPECT_EQ(statOf(file()).mode, 0600u);
  EXPECT_NE(readFile(file()).find("gspMasterSecretKey=s3cr3t-one"), std::string::npos);
}

// ---- after reading ----

TEST_F(ConfigFileTest, LogSettingWordsGoToTheLogCoreInOrder) {
  ASSERT_TRUE(readText("logSetting = -lFRAMING.debug *.warn\n"));
  const int framing = indexOf("Log level in module FRAMING set to: debug");
  const int all = indexOf("Log level in all modules set to: warn");
  EXPECT_GE(framing, 0);
  EXPECT_GT(all, framing);
  // "*" leaves CONFIG alone.
  EXPECT_EQ(logdetail::g_modules[static_cast<int>(LogModule::CONFIG)].mask.load(), 0x10Fu);
}

TEST_F(ConfigFileTest, ProtocolVersionOutOfRangeIsReplacedAfterTheFileWasWritten) {
  ASSERT_TRUE(readText("protocolInitiatorVersion = 3\nprotocolResponderVersion = 2\n"));
  EXPECT_EQ(Configuration::protocolInitiatorVersion(), 2);
  EXPECT_EQ(Configuration::protocolResponderVersion(), 2);
  EXPECT_GE(indexOf("protocolInitiatorVersion changed from 3 to 2"), 0);
  EXPECT_FALSE(anyMessageContains("protocolResponderVersion changed"));
  EXPECT_NE(readFile(file()).find(changedLine("protocolInitiatorVersion=3", "0")),
            std::string::npos);
}

// ---- URLs and run-time settings ----

TEST_F(ConfigFileTest, FullUrls) {
  const struct {
    std::string file;
    std::string path;  // what follows "https://" + portal host
  } cases[] = {
      {"", "/service/support/submit"},
      {"urlSupport = a/b\n", "/a/b"},
      {"urlSupport = /x\n", "/x"},
      {"urlSupport =\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Configuration::resetForTesting();
    ASSERT_TRUE(readText(c.file));
    const std::string base = "https://" + Configuration::urlPortalHost();
    EXPECT_EQ(Configuration::urlSupport(), base + c.path);
    EXPECT_EQ(Configuration::urlWww(), base);
  }
  EXPECT_EQ(Configuration::urlSupport(true), "https:///service/support/submit");
}

TEST_F(ConfigFileTest, PortalHostFollowsTheFile) {
  ASSERT_TRUE(
      readText("urlPortalHostName = www\nurlPortalDomain = example.test\n"
               "portalUrlScheme = http://\n"));
  EXPECT_EQ(Configuration::urlPortalHost(), "www.example.test");
  EXPECT_EQ(Configuration::urlSupport(), "http://www.example.test/service/support/submit");
}

TEST(ConfigurationSetters, RuntimeSettingsStayInMemory) {
  test::TestConfiguration configuration({"timeoutCP=700"});
  ASSERT_TRUE(configuration.readOk());
  const std::string written = readFile(configuration.filePath());
  setOldMtime(configuration.filePath());
  const FileStat before = statOf(configuration.filePath());
  const std::string domain = Configuration::urlPortalDomain();

  Configuration::setUrlPortalHostName("portal");
  EXPECT_EQ(Configuration::urlPortalHost(), "portal." + domain);
  Configuration::setUrlPortalDomain("example.test");
  EXPECT_EQ(Configuration::urlPortalHost(), "portal.example.test");
  EXPECT_EQ(Configuration::urlSupport(), "https://portal.example.test/service/support/submit");
  EXPECT_EQ(Configuration::urlPortalHost(true), "");

  EXPECT_EQ(Configuration::protocolPrefix(), "tarvo://");
  Configuration::forceUrlScheme("other");
  EXPECT_EQ(Configuration::urlScheme(), "other");
  EXPECT_EQ(Configuration::protocolPrefix(), "other://");

  const FileStat after = statOf(configuration.filePath());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(readFile(configuration.filePath()), written);
}

TEST(ConfigurationHelper, ReadsFromATemporaryDataDirectory) {
  test::TestConfiguration configuration({"maxRetransCP=9", "timeoutCP=120"});
  EXPECT_TRUE(configuration.readOk());
  EXPECT_EQ(Configuration::instance()->path(), configuration.filePath());
  EXPECT_EQ(Configuration::timeoutCP(), 120);
  EXPECT_EQ(Configuration::maxRetransCP(), 9);
  test::TestConfiguration defaults;
  EXPECT_EQ(Configuration::timeoutCP(), 500);
}

// Getters on other threads see either the old or the new value while the file is read again.
TEST(ConfigurationConcurrency, GettersDuringForcedReads) {
  test::TestConfiguration configuration({"timeoutCP=600", "urlSupport=a"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int timeout = Configuration::timeoutCP();
        if (timeout != 600 && timeout != 700) ++bad;
        const std::string url = Configuration::urlSupport();
        if (url.back() != 'a' && url.back() != 'b') ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    writeFile(configuration.filePath(),
              i % 2 == 0 ? "timeoutCP=700\nurlSupport=b\n" : "timeoutCP=600\nurlSupport=a\n");
    EXPECT_TRUE(configuration.reread());
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- logUnbuffered ----

// Notes the thread that writes the probe line.
class WriterThread : public LogOutput {
 public:
  WriterThread() : LogOutput("writer-thread") {}
  void output(LogLevel, const LogTime&, const std::string&, const std::string& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (message.find("unbuffered probe") != std::string::npos && !writer_) {
      writer_ = std::this_thread::get_id();
    }
  }
  std::optional<std::thread::id> writer() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writer_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::thread::id> writer_;
};

// "logUnbuffered=1" in the file makes the statement itself write its line (on the caller's
// thread); otherwise the log's own thread writes it later.
TEST(LogUnbufferedSetting, ReadFromTheFileTakesEffect) {
  for (const bool unbuffered : {true, false}) {
    SCOPED_TRACE(unbuffered);
    logShutdown();
    logStartup();
    WriterThread adapter;
    ASSERT_TRUE(logInstallAdapter(&adapter, true, __FILE__, __LINE__));
    {
      test::TestConfiguration configuration({unbuffered ? "logUnbuffered=1" : "logUnbuffered=0"});
      EXPECT_TRUE(configuration.readOk());
    }
    TLOG(error) << "unbuffered probe";
    if (unbuffered)
      EXPECT_TRUE(adapter.writer().has_value()) << "written before the statement ended";
    ASSERT_TRUE(test::waitUntil([&] { return adapter.writer().has_value(); }));
    EXPECT_EQ(*adapter.writer() == std::this_thread::get_id(), unbuffered);
    logUninstallAdapter(&adapter, __FILE__, __LINE__);
    logShutdown();
    logStartup();
  }
}

}  // namespace
}  // namespace tarvo
