/*
 * Exercises the process-wide environment object on a real file system: directory lookups and
 * overrides, language choice, resource search, operating system texts and file modes. Most tests
 * share one fixture, which supplies a data home, a default configuration and a log capture. A test
 * sets variables, files or overrides, runs a lookup, then compares the returned text with what is
 * on disk and in the log. Because the tests use the same instance, an override stays in force for
 * the lookups that follow it in a test, and the order of statements matters.
 */
#include "base/environment_common.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "base/environment_linux.h"
#include "base/log.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

using test::LogCapture;
using test::readFile;
using test::ScopedEnv;
using test::TestDataHome;
using test::writeFile;

namespace fs = boost::filesystem;

// The pointer is dereferenced directly, so an instance has to exist whenever a test calls this.
CommonEnvironment& environment() { return *CommonEnvironment::instance(); }

// Follows symbolic links, since it uses stat and not lstat. A missing path and a failed stat both
// give false.
bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The mask keeps the permission bits together with setuid, setgid and sticky, so a stray special
// bit also breaks an exact comparison. The failure value 0xFFFF lies above the largest masked
// value, 07777, and so can't be mistaken for a real mode.
unsigned modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFF;
}

// Works out the folder independently of the environment object, so that it can serve as the
// expected value. For an executable /opt/x/tests the result is "/opt/x".
std::string executableDir() {
  char buffer[PATH_MAX];
  // readlink doesn't add a terminating zero, so the string is built from the returned length. On
  // failure that length is -1 and the path becomes empty.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  const std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// A data home and a configuration with default values (some lookups read keys).
class EnvironmentTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before the data home and the log capture and destroyed after
  // both.
  test::TestConfiguration configuration_;
  TestDataHome home_;
  LogCapture capture_;
};

TEST_F(EnvironmentTest, DataDirIsXdgDataHomeWithTarvoCreatedOwnerOnly) {
  std::string dir;
  ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
  EXPECT_EQ(dir, home_.dataDir());
  EXPECT_TRUE(isDirectory(dir));
  // An exact comparison: one extra bit for group or others fails the test.
  EXPECT_EQ(modeOf(dir), 0700u);
  // Nothing is cached: a removed directory is made again by the next lookup.
  fs::remove_all(dir);
  ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
  EXPECT_TRUE(isDirectory(dir));
}

TEST_F(EnvironmentTest, DataDirFallsBackToHomeLocalShare) {
  struct Case {
    // std::nullopt means that the variable is not set at all, which is a different case from an
    // empty string.
    std::optional<std::string> xdg;
  };
  // Unset, empty and relative values of XDG_DATA_HOME are all not usable.
  for (const Case& c : {Case{std::nullopt}, Case{std::string()}, Case{std::string("rel/dir")}}) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    // Lives for one round of the loop, so each case has its own object.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    std::string dir;
    ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
    // For "rel/dir" too the answer lies below the home folder: the relative value is dropped, not
    // joined to some base.
    EXPECT_EQ(dir, home_.home() + "/.local/share/Tarvo");
    EXPECT_TRUE(isDirectory(dir));
  }
}

TEST_F(EnvironmentTest, RelativeHomeOverrideIsUsedAsGivenBelowTheCurrentDirectory) {
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working directory belongs to the whole process. Until it is restored below, results are
  // only stored in variables: a failing ASSERT would return early and leave later tests in this
  // folder.
  ASSERT_EQ(::chdir(home_.root().c_str()), 0);
  std::string dir;
  bool ok = false;
  {
    environment().setHomeDirOverride("tarvo_config");
    ok = environment().getUserDataDir(dir, "Tarvo");
  }
  // The override is relative, so the folder is looked for below the root that was made the current
  // directory.
  const bool made = isDirectory(home_.root() + "/tarvo_config");
  environment().setHomeDirOverride("nested/a/tarvo_config");
  std::string nested;
  const bool nestedOk = environment().getUserDataDir(nested, "Tarvo");
  // Both parents, "nested" and "nested/a", were missing before the call, so the lookup has to
  // create the whole chain.
  const bool nestedMade = isDirectory(home_.root() + "/nested/a/tarvo_config");
  ASSERT_EQ(::chdir(previous), 0);

  EXPECT_TRUE(ok);
  EXPECT_EQ(dir, "tarvo_config");  // nothing appended
  EXPECT_TRUE(made);
  EXPECT_TRUE(nestedOk);
  EXPECT_EQ(nested, "nested/a/tarvo_config");
  EXPECT_TRUE(nestedMade);
  // The override replaces the normal location: the usual data directory isn't created on the side.
  EXPECT_FALSE(isDirectory(home_.dataDir()));
}

TEST_F(EnvironmentTest, HomeOverrideNamingAFileFailsWithoutEndingTheProcess) {
  const std::string file = home_.root() + "/occupied";
  writeFile(file, "x");
  environment().setHomeDirOverride(file);
  std::string dir;
  // Capturing starts right before the lookup and ends right after it, so the text compared below
  // comes from this one call.
  testing::internal::CaptureStderr();
  const bool ok = environment().getUserDataDir(dir, "Tarvo");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Please remove file " + file + ", it is in the way\n");
  // Two log entries are expected for one failure: one names the file in the way, the other says
  // that the override was rejected because of it.
  EXPECT_EQ(capture_.count("Please remove file " + file + ", it is in the way"), 1);
  EXPECT_EQ(capture_.count("Home directory override " + file + " not valid"), 1);
  // The file in the way must survive with its content; the lookup reports it and doesn't replace
  // it.
  EXPECT_EQ(readFile(file), "x");
}

TEST_F(EnvironmentTest, CreateDirectoryOutcomes) {
  const std::string root = home_.root();
  writeFile(root + "/plain", "x");
  // New folders get mode 0700, so this one is then set to 0755. Only with a different mode can the
  // check at the end show that an existing folder is left as it was.
  ASSERT_TRUE(CommonEnvironment::createDirectory(root + "/exists"));
  ::chmod((root + "/exists").c_str(), 0755);
  struct Case {
    std::string path;
    bool result;
    std::string message;  // on stderr and in the log; empty: nothing written
  };
  // One character more than a single path component may have, so stat itself fails with error 36
  // (ENAMETOOLONG). The case below a plain file ends with error 20 (ENOTDIR) instead, reported by
  // the creation step.
  const std::string longName(NAME_MAX + 1, 'n');
  const Case cases[] = {
      {root + "/exists", true, ""},
      {root + "/new/with/parents", true, ""},
      {root + "/plain", false, "Please remove file " + root + "/plain, it is in the way"},
      {root + "/plain/below", false,
       "Could not create Tarvo directory " + root + "/plain/below (ec=system:20)"},
      {root + "/" + longName, false,
       "An error occurred when stat'ing directory " + root + "/" + longName + ": system:36"},
  };
  for (const Case& c : cases) {
    // Shortened because the overlong name would otherwise fill the failure output.
    SCOPED_TRACE(c.path.substr(0, 120));
    capture_.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(CommonEnvironment::createDirectory(c.path), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message.empty() ? std::string() : c.message + "\n");
    // A silent case has no message to look for, so the word "directory" is searched for and must
    // not occur in the log. The stderr comparison above covers any other wording.
    EXPECT_EQ(capture_.count(c.message.empty() ? std::string("directory") : c.message),
              c.message.empty() ? 0 : 1);
    // The return value has to agree with the disk: true leaves a directory at the path, false
    // leaves none.
    EXPECT_EQ(isDirectory(c.path), c.result);
  }
  // Existing folders keep their mode; new ones are the owner's only.
  EXPECT_EQ(modeOf(root + "/exists"), 0755u);
  // The parent created on the way gets the same restricted mode as the last folder.
  EXPECT_EQ(modeOf(root + "/new"), 0700u);
  EXPECT_EQ(modeOf(root + "/new/with/parents"), 0700u);
}

TEST_F(EnvironmentTest, LanguageOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of language.txt
    // An empty string means that no language was set explicitly, which lets the locale variables
    // decide.
    std::string explicitLanguage;
    std::optional<std::string> lcAll, lcMessages, lang;
    std::string expected;
  };
  const std::nullopt_t none = std::nullopt;
  // Several rows also fill a lower-ranked source with another language, so that a wrong order
  // shows: LC_ALL cs_CZ.UTF-8 with LC_MESSAGES de_DE must give "cs". LC_ALL "C" ends the search
  // with "en" although LANG holds de_DE, while an empty LC_ALL is passed over and LANG it_IT gives
  // "it".
  const Case cases[] = {
      {"file wins", std::string("de\n"), "fr", std::string("cs_CZ"), none, none, "de"},
      {"file first word", std::string("  nl  extra"), "", none, none, none, "nl"},
      {"empty file falls back", std::string(""), "fr", none, none, none, "fr"},
      {"explicit", none, "fr", std::string("cs_CZ.UTF-8"), none, none, "fr"},
      {"LC_ALL", none, "", std::string("cs_CZ.UTF-8"), std::string("de_DE"), none, "cs"},
      {"LC_MESSAGES", none, "", none, std::string("de_AT.UTF-8@euro"), std::string("fr_FR"), "de"},
      {"LANG", none, "", none, none, std::string("EL_GR"), "el"},
      {"empty LC_ALL is unset", none, "", std::string(""), none, std::string("it_IT"), "it"},
      {"Swedish is not offered", none, "", none, none, std::string("sv_SE.UTF-8"), "en"},
      {"C locale", none, "", std::string("C"), none, std::string("de_DE"), "en"},
      {"POSIX locale", none, "", std::string("POSIX"), none, none, "en"},
      {"nothing set", none, "", none, none, none, "en"},
  };
  // This lookup creates the data directory; language.txt couldn't be written there without it.
  std::string dir;
  ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv messages("LC_MESSAGES", c.lcMessages);
    ScopedEnv lang("LANG", c.lang);
    // Clears what the previous row left behind. Removing a file that isn't there is no error, so
    // rows without a file need no special case.
    fs::remove(dir + "/language.txt");
    if (c.file) writeFile(dir + "/language.txt", *c.file);
    environment().setSystemLanguage(c.explicitLanguage);
    capture_.clear();
    EXPECT_EQ(environment().getLanguage(), c.expected);
    // Three rows have a file, and two of them yield its language, "de" or "nl". That leaves the
    // empty file, which expects "fr" from the explicit setting and exactly one complaint in the
    // log.
    const bool invalid = c.file && c.expected != "de" && c.expected != "nl";
    EXPECT_EQ(capture_.count("Language file '" + dir + "/language.txt' is invalid"),
              invalid ? 1 : 0);
  }
}

// The file is read again only when it has changed: each step changes it in one way only (the
// others as they were, times set explicitly an hour back), and two calls must both see it.
TEST_F(EnvironmentTest, AChangedLanguageFileIsReadOnTheNextCall) {
  std::string dir;
  ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
  const std::string file = dir + "/language.txt";
  const std::time_t hourBack = std::time(nullptr) - 3600;
  const auto write = [](const std::string& path, const std::string& text, std::time_t seconds,
                        long nanoseconds) {
    // Writing stamps the file with the current time, so the chosen time has to be set afterwards.
    // The two entries are access and modification time.
    writeFile(path, text);
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The steps build on each other and must stay in this order. From "it" to "nl  " the time stays
  // the same and the size grows from 2 to 4 bytes; the trailing blanks aren't part of the
  // language.
  const struct {
    const char* what;
    std::function<void()> change;
    std::string expected;
  } steps[] = {
      {"written", [&] { write(file, "de", hourBack, 0); }, "de"},
      {"rewritten in place a second later", [&] { write(file, "fr", hourBack + 1, 0); }, "fr"},
      {"rewritten in place a nanosecond later", [&] { write(file, "it", hourBack + 1, 1); }, "it"},
      {"grown, same time", [&] { write(file, "nl  ", hourBack + 1, 1); }, "nl"},
      {"replaced by another file of the same size and time",
       [&] {
         // Renaming puts a different file at the same path. Size (4 bytes) and modification time
         // equal those of the old one, so those two alone can't reveal the change.
         write(file + ".new", "es  ", hourBack + 1, 1);
         fs::rename(file + ".new", file);
       },
       "es"},
      {"removed", [&] { fs::remove(file); }, "pt"},
      {"written again as before", [&] { write(file, "de", hourBack, 0); }, "de"},
  };
  // The fallback once the file is gone. No step writes "pt" to the file, so a remembered file
  // value can't pass for it.
  environment().setSystemLanguage("pt");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(environment().getLanguage(), step.expected);
    EXPECT_EQ(environment().getLanguage(), step.expected);
  }
  // The setting lives in the shared instance, so it is cleared at the end.
  environment().setSystemLanguage(std::string());
}

TEST(LocaleLanguage, PrimaryLanguageOfLocaleNames) {
  // The language ends at "_", "." or "@" and letter case doesn't matter. "dex_DE" gives "en", so
  // the whole part before the underscore has to match, not just its first two letters.
  const std::pair<const char*, const char*> cases[] = {
      {"cs_CZ.UTF-8", "cs"}, {"da_DK", "da"},  {"de", "de"},         {"el_GR.ISO-8859-7", "el"},
      {"es_ES@euro", "es"},  {"fr_CA", "fr"},  {"it_CH.utf8", "it"}, {"nl_BE", "nl"},
      {"sv_SE", "en"},       {"en_US", "en"},  {"C.UTF-8", "en"},    {"", "en"},
      {"DE_de", "de"},       {"dex_DE", "en"},
  };
  for (const auto& [locale, language] : cases) {
    EXPECT_EQ(languageFromLocaleName(locale), language) << locale;
  }
}

// Candidates are filled from the lowest rank to the highest, and earlier copies stay in place.
// Each new hit therefore shows that the added folder outranks those already holding the file.
TEST_F(EnvironmentTest, StaticResourceSearchOrder) {
  const std::string moduleDir = executableDir();
  std::string found;
  ASSERT_TRUE(environment().getModuleDir(found));
  ASSERT_EQ(found, moduleDir);

  // Unique names so that parallel test runs never meet.
  const std::string name = "tarvo-env-test-" + std::to_string(::getpid());
  std::string dataDir;
  ASSERT_TRUE(environment().getUserDataDir(dataDir, "Tarvo"));

  // Only in the data directory: the third candidate.
  writeFile(dataDir + "/" + name, "d");
  capture_.clear();
  std::string dir;
  ASSERT_TRUE(environment().findStaticResourceDir(dir, name));
  EXPECT_EQ(dir, dataDir);

  // In "../share/tarvo" of the module folder as well: the second candidate.
  const std::string shareRoot = moduleDir + "/../share";
  // Noted before anything is created, so the cleanup removes the share folder only if this test
  // made it.
  const bool shareExisted = fs::exists(shareRoot);
  const std::string share = moduleDir + "/../share/tarvo";
  fs::create_directories(share);
  writeFile(share + "/" + name, "s");
  EXPECT_TRUE(environment().findStaticResourceDir(dir, name));
  // The result keeps its ".." part: the path is compared as text and isn't normalised.
  EXPECT_EQ(dir, share);

  // Beside the module too: the module folder wins.
  writeFile(moduleDir + "/" + name, "m");
  EXPECT_TRUE(environment().findStaticResourceDir(dir, name));
  EXPECT_EQ(dir, moduleDir);

  // These files lie outside the fixture's data home, so they are removed here by name. The checks
  // since the first such write use EXPECT, which lets a failed one still reach this point.
  fs::remove(moduleDir + "/" + name);
  fs::remove(share + "/" + name);
  if (!shareExisted) fs::remove_all(shareRoot);

  // Nowhere: false, logged, out text untouched.
  capture_.clear();
  dir = "untouched";
  EXPECT_FALSE(environment().findStaticResourceDir(dir, name + "-missing"));
  EXPECT_EQ(dir, "untouched");
  EXPECT_EQ(capture_.count("static resource dir not found (" + moduleDir +
                           " was base for the search for " + name + "-missing)"),
            1);

  // An override is used (and made) without any search.
  const std::string override = home_.root() + "/resources";
  // The file still exists in the data directory, and the override folder doesn't hold it. Getting
  // the override back shows that its content isn't examined.
  environment().setStaticResourceDirOverride(override);
  EXPECT_TRUE(environment().findStaticResourceDir(dir, name));
  EXPECT_EQ(dir, override);
  EXPECT_TRUE(isDirectory(override));
}

TEST_F(EnvironmentTest, StaticResourceOverrideInTheWayOfAFileFails) {
  const std::string file = home_.root() + "/file";
  writeFile(file, "x");
  environment().setStaticResourceDirOverride(file);
  std::string dir = "untouched";
  // The captured text is discarded; this only keeps the expected complaint out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(environment().findStaticResourceDir(dir, "users"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, "untouched");
  EXPECT_EQ(capture_.count("Home directory override " + file + " not valid"), 1);
}

TEST_F(EnvironmentTest, ResourceFileFromDataDirThenStaticResources) {
  std::string dataDir;
  ASSERT_TRUE(environment().getUserDataDir(dataDir, "Tarvo"));
  const std::string resources = home_.root() + "/static";
  fs::create_directories(resources + "/roots");
  fs::create_directories(resources + "/devices");
  writeFile(resources + "/roots/cacert.pem", "static");
  environment().setStaticResourceDirOverride(resources);
  // The check for "searching in: " below reads debug output, so the level is raised here and set
  // to info at the end.
  logEnable("DEFAULT.debug", __FILE__, __LINE__);

  std::string path;
  ASSERT_TRUE(environment().findResourceFile(path, "roots/cacert.pem"));
  EXPECT_EQ(path, resources + "/roots/cacert.pem");

  // The static copy stays where it is, so the changed result shows that the data directory is
  // searched first.
  fs::create_directories(dataDir + "/roots");
  writeFile(dataDir + "/roots/cacert.pem", "user");
  ASSERT_TRUE(environment().findResourceFile(path, "roots/cacert.pem"));
  EXPECT_EQ(path, dataDir + "/roots/cacert.pem");
  EXPECT_GE(capture_.count("searching in: " + dataDir), 1);

  path = "untouched";
  EXPECT_FALSE(environment().findResourceFile(path, "roots/none.pem"));
  EXPECT_EQ(path, "untouched");
  logEnable("DEFAULT.info", __FILE__, __LINE__);
}

TEST_F(EnvironmentTest, TemplateDirIsBelowTheModuleFolder) {
  std::string dir;
  ASSERT_TRUE(environment().getTemplateDir(dir));
  // "/./" is part of the expected text, because the path is returned as joined and not simplified.
  EXPECT_EQ(dir, executableDir() + "/./templates");
}

TEST_F(EnvironmentTest, OperatingSystemDescription) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::string platform = std::string(names.sysname) + " " + names.release;
  EXPECT_EQ(environment().osPlatformName(), platform);
  const std::string product = environment().osProductName();
  const std::string release = readFile("/etc/os-release");
  // The two names are compared only if the system file has content; the product text must be
  // non-empty either way.
  if (!release.empty()) {
    EXPECT_EQ(product, osReleasePrettyName(release));
  }
  EXPECT_FALSE(product.empty());
  EXPECT_EQ(environment().osDescription(), platform + " " + product);
  int major = -1;
  int minor = -1;
  EXPECT_TRUE(LinuxEnvironment::getOsVersion(major, minor));
  // rfind with start position 0 matches only at the beginning, so this is a prefix test: release
  // "6.1.0" with major 6 and minor 1 begins with "6.1". The initial -1 values could not match.
  EXPECT_EQ(
      std::string(names.release).rfind(std::to_string(major) + "." + std::to_string(minor), 0), 0u);
}

TEST(OsRelease, PrettyNameForms) {
  // The forms cover double, single and no quotes, a carriage return before the line end, and a
  // last line without a line feed. Backslash escapes are resolved inside double quotes, and a
  // commented-out entry counts as absent, giving an empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=Bare\r\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ now\"", "Say \"hi\" \\ now"},
      {"NAME=\"Only name\"\n# PRETTY_NAME=\"comment\"\n", ""},
      {"", ""},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(osReleasePrettyName(content), expected) << content;
  }
}

TEST_F(EnvironmentTest, PrivateAccessMode) {
  const std::string file = home_.root() + "/key.pem";
  const std::string folder = home_.root() + "/folder";
  writeFile(file, "k");
  ::chmod(file.c_str(), 0644);
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // Both paths start with wider modes, so the call has to change them. A file goes from 0644 to
  // 0600, while a folder goes from 0755 to 0700: it keeps the owner's execute bit, without which
  // it couldn't be entered.
  EXPECT_TRUE(environment().setPrivateAccessMode(file));
  EXPECT_TRUE(environment().setPrivateAccessMode(folder));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_FALSE(environment().setPrivateAccessMode(home_.root() + "/missing"));
}

TEST_F(EnvironmentTest, SettersAndLookupsMayRunAtOnce) {
  std::atomic<bool> stop{false};
  const std::string a = home_.root() + "/a";
  const std::string b = home_.root() + "/b";
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) {
      environment().setHomeDirOverride(i % 2 == 0 ? a : b);
      environment().setSystemLanguage(i % 2 == 0 ? "de" : "fr");
    }
    stop = true;
  });
  int lookups = 0;
  // The second condition guarantees one lookup even if the setter thread finishes before this loop
  // starts.
  while (!stop || lookups == 0) {
    std::string dir;
    ASSERT_TRUE(environment().getUserDataDir(dir, "Tarvo"));
    // The third accepted value here and in the language check covers lookups that run before the
    // setter's first round. Folder and language are set by separate calls, so they are checked
    // separately: "/a" together with "fr" is a legal mix.
    EXPECT_TRUE(dir == a || dir == b || dir == home_.dataDir()) << dir;
    const std::string language = environment().getLanguage();
    EXPECT_TRUE(language == "de" || language == "fr" || language == "en") << language;
    ++lookups;
  }
  // The thread uses local variables by reference, so it must end before they go out of scope.
  setter.join();
}

}  // namespace
}  // namespace tarvo
