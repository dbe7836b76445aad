/*
 * Runs the log core through its public calls and reads back what an installed capture received:
 * header layout, level masks, the texts that change them, reuse of records, and adapters coming
 * and going. The module masks and the installed adapters are state of the whole process, so
 * LogCoreTest starts from a reset core, and a test that shuts the core down starts it again before
 * it ends. A record is written when its LogLine or TLOG statement ends, which is why several
 * checks put one in a block of its own. The last two tests work as a pair: one starts this same
 * program in a new PID namespace to run the other.
 */
#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// runs with the same environment as this process.
extern char** environ;

// TLOG statements below log under STREAM, whose default mask 0x107 passes fatal, error, warn and
// admin but holds back info and debug. Tests that expect a hidden or a shown line depend on this
// choice.
TARVO_LOG_MODULE(STREAM)

namespace tarvo {
namespace {

using test::LogCapture;
using test::messageText;

// The enum value is the index into the module table, so the order of the enumerators and the order
// of the table must agree.
std::uint32_t maskOf(LogModule module) {
  return logdetail::g_modules[static_cast<int>(module)].mask.load();
}

// Used to build a LogLine by hand. That skips the mask check a TLOG statement makes: the header
// test writes a debug line for STREAM although debug is off in its default mask.
LogModuleEntry* entryOf(LogModule module) {
  return &logdetail::g_modules[static_cast<int>(module)];
}

// A fresh core with default masks and a synchronous capture of everything it writes.
class LogCoreTest : public test::FreshLogTest {
 protected:
  // For tests that need default masks more than once, such as a table of cases where each must
  // start afresh.
  void reset() { resetLog(); }
  // The texts of the lines written after the last clear().
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Only the part after the header is kept, so comparisons don't depend on the thread id or the
    // source line.
    for (const std::string& m : capture->messages()) out.push_back(messageText(m));
    return out;
  }
};

// The header shows the kernel's thread id, not the pthread handle, hence the system call. Four
// digits are a minimum and not a limit: id 26 gives 001a, while 70000 gives 11170.
std::string hexTid() {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04lx", static_cast<long>(::syscall(SYS_gettid)));
  return buffer;
}

TEST_F(LogCoreTest, HeaderIsPaddedToSixtyFourColumns) {
  {
    // The path uses backslashes on purpose: the header must cut at either kind of separator and
    // keep only stream.cpp.
    LogLine(R"(src\comm\streaming\stream.cpp)", 123, LogLevel::debug, entryOf(LogModule::STREAM))
        << "msg";
  }
  { LogLine("x/y.cpp", 7, LogLevel::info, entryOf(LogModule::LOG)) << "two"; }
  { LogLine("log.cpp", 9, LogLevel::log, entryOf(LogModule::AUTOMATLST)) << "three"; }
  const auto messages = capture->messages();
  ASSERT_EQ(messages.size(), 3u);
  std::string expected = " {" + hexTid() + "} [____STREAM,debug] stream.cpp(123): ";
  // With a four-digit thread id the text so far is 44 characters, so 20 spaces follow. The
  // subtraction is unsigned, so this only works while the header is no longer than 64.
  expected.append(64 - expected.size(), ' ');
  EXPECT_EQ(messages[0], expected + "msg");
  // Module names are filled with underscores on the left to ten characters, level names on the
  // right to five. The match starts right after the space, the brace and the thread id.
  EXPECT_EQ(messages[1].substr(0, 64).find("} [_______LOG,info_] y.cpp(7): "), 2 + hexTid().size());
  EXPECT_NE(messages[2].find("[AUTOMATLST,log__] log.cpp(9): "), std::string::npos);
  // AUTOMATLST already has ten characters and gets no filling. The message "three" adds 5 to the
  // 64 header columns.
  EXPECT_EQ(messages[2].size(), 64u + 5);
}

TEST_F(LogCoreTest, LongHeaderIsNeitherCutNorPadded) {
  const std::string file = "a_very_long_source_file_name_that_goes_past_the_column.cpp";
  { LogLine(file.c_str(), 4242, LogLevel::error, entryOf(LogModule::CONFIG)) << "X"; }
  const auto messages = capture->messages();
  ASSERT_EQ(messages.size(), 1u);
  // A padded header plus the one-letter message would make exactly 65 characters, so a larger size
  // proves the header itself ran past the column.
  EXPECT_GT(messages[0].size(), 65u);
  const std::string tail = file + "(4242): X";
  EXPECT_EQ(messages[0].substr(messages[0].size() - tail.size()), tail);
}

// CONFIG and LOG start with one bit more than the others: 0x10F against 0x107 differs by 0x008,
// the info bit. LOG needs it because the core reports changed settings as info lines of that
// module.
TEST_F(LogCoreTest, DefaultMasksAndStarInfo) {
  EXPECT_EQ(maskOf(LogModule::CONFIG), 0x10Fu);
  EXPECT_EQ(maskOf(LogModule::LOG), 0x10Fu);
  // Starts at 2 because CONFIG and LOG hold the first two places in the table.
  for (int i = 2; i < kLogModuleCount; ++i)
    EXPECT_EQ(logdetail::g_modules[i].mask.load(), 0x107u) << i;
  TLOG(info) << "hidden";
  TLOG(warn) << "shown";
  TLOG(admin) << "admin shown";
  EXPECT_EQ(texts(), (std::vector<std::string>{"shown", "admin shown"}));

  logEnable("*.info", __FILE__, __LINE__);
  for (int i = 0; i < kLogModuleCount; ++i)
    EXPECT_EQ(logdetail::g_modules[i].mask.load(), 0x10Fu) << i;
  // The setting itself wrote a report line, which would otherwise come before the one checked
  // next.
  capture->clear();
  TLOG(info) << "now shown";
  EXPECT_EQ(texts(), (std::vector<std::string>{"now shown"}));
}

TEST_F(LogCoreTest, LevelNames) {
  EXPECT_STREQ(logLevelName(LogLevel::none), "none");
  EXPECT_STREQ(logLevelName(LogLevel::warn), "warn");
  EXPECT_STREQ(logLevelName(LogLevel::forcd), "forcd");
  EXPECT_STREQ(logLevelName(LogLevel::all), "all");
  // 0x80 is a single bit without a name; 0x3 is two levels at once. Both get the placeholder,
  // since names exist for single levels and for none and all, not for combinations.
  EXPECT_STREQ(logLevelName(0x80), "????");
  EXPECT_STREQ(logLevelName(0x3), "????");
}

// Each case starts from the default masks, applies the settings in order, then checks one
// module's mask and the lines the last setting wrote.
struct SettingCase {
  // The flag is the enable argument of logSetEnabled. False reverses the meaning of the text, so a
  // text with a minus sign then switches on.
  std::vector<std::pair<bool, std::string>> settings;
  LogModule module;
  std::uint32_t mask;
  std::vector<std::string> lastLines;
};

// Levels are cumulative and types are single bits. STREAM.debug turns 0x107 into 0x11F by adding
// info (0x008) and debug (0x010), and -warn steps back to error, 0x103. user1 only adds its own
// bit 0x10000. Stepping back need not undo everything: trace gives 0x93F, and -trace then leaves
// 0x91F with 0x800 still set.
TEST_F(LogCoreTest, SettingTexts) {
  const std::string inv = "Log enable parameters invalid: ";
  // Cases worth keeping in mind when the parser changes: a star setting leaves CONFIG untouched by
  // debug and LOG untouched by -all; a module name may run on, so APPX selects APP, yet
  // APP_TEST.debug selects APP_TEST and not APP; a setting for one module that changes nothing
  // writes no line, while a star setting reports even then.
  const SettingCase cases[] = {
      {{{true, "*.debug"}}, LogModule::CONFIG, 0x10F, {"Log level in all modules set to: debug"}},
      {{{true, "*.debug"}}, LogModule::API, 0x11F, {"Log level in all modules set to: debug"}},
      {{{true, "CONFIG.debug"}},
       LogModule::CONFIG,
       0x11F,
       {"Log level in module CONFIG set to: debug"}},
      {{{true, "log.debug"}}, LogModule::LOG, 0x11F, {"Log level in module LOG set to: debug"}},
      {{{true, "STREAM.debug"}, {true, "STREAM.warn"}},
       LogModule::STREAM,
       0x107,
       {"Log level in module STREAM set to: warn"}},
      {{{true, "STREAM.debug"}, {true, "STREAM.warn"}, {true, "STREAM.-warn"}},
       LogModule::STREAM,
       0x103,
       {"Log level in module STREAM set to: error"}},
      {{{true, "STREAM.trace"}},
       LogModule::STREAM,
       0x93F,
       {"Log level in module STREAM set to: trace"}},
      {{{true, "STREAM.trace"}, {true, "STREAM.-trace"}},
       LogModule::STREAM,
       0x91F,
       {"Log level in module STREAM set to: debug"}},
      {{{true, "STREAM.log"}},
       LogModule::STREAM,
       0x97F,
       {"Log level in module STREAM set to: log"}},
      {{{true, "STREAM.-fatal"}},
       LogModule::STREAM,
       0x100,
       {"Log level in module STREAM set to: none"}},
      {{{true, "stream.DEBUG"}},
       LogModule::STREAM,
       0x11F,
       {"Log level in module STREAM set to: debug"}},
      {{{true, "STREAMING/debug"}},
       LogModule::STREAM,
       0x11F,
       {"Log level in module STREAM set to: debug"}},
      {{{true, "STREAM.warning"}, {true, "STREAM.info"}, {true, "STREAM.warning"}},
       LogModule::STREAM,
       0x107,
       {"Log level in module STREAM set to: warn"}},
      {{{true, "STREAM.none"}}, LogModule::STREAM, 0x107, {inv + "STREAM none"}},
      {{{true, "STREAM.forcd"}}, LogModule::STREAM, 0x107, {inv + "STREAM forcd"}},
      {{{true, "NOSUCH.info"}}, LogModule::STREAM, 0x107, {inv + "NOSUCH info"}},
      {{{true, ".info"}}, LogModule::STREAM, 0x107, {inv + " info"}},
      {{{true, "STREAM"}}, LogModule::STREAM, 0x107, {"Log enable parameter invalid: STREAM"}},
      {{{true, "STREAM."}}, LogModule::STREAM, 0x107, {"Log enable parameter invalid: STREAM."}},
      {{{true, "STREAM.-"}}, LogModule::STREAM, 0x107, {"Log enable parameter invalid: STREAM.-"}},
      {{{true, "APP_TEST.debug"}},
       LogModule::APP_TEST,
       0x11F,
       {"Log level in module APP_TEST set to: debug"}},
      {{{true, "APP_TEST.debug"}},
       LogModule::APP,
       0x107,
       {"Log level in module APP_TEST set to: debug"}},
      {{{true, "APPX.debug"}}, LogModule::APP, 0x11F, {"Log level in module APP set to: debug"}},
      {{{true, "APP_TEST_debug"}}, LogModule::APP, 0x107, {inv + "APP TEST_debug"}},
      {{{false, "STREAM.-debug"}},
       LogModule::STREAM,
       0x11F,
       {"Log level in module STREAM set to: debug"}},
      {{{false, "STREAM.debug"}},
       LogModule::STREAM,
       0x10F,
       {"Log level in module STREAM set to: info"}},
      {{{true, "*.-all"}}, LogModule::DEFAULT, 0, {"Log in all modules disabled for type: all"}},
      {{{true, "*.-all"}}, LogModule::LOG, 0x10F, {"Log in all modules disabled for type: all"}},
      {{{true, "CONFIG.admin"}}, LogModule::CONFIG, 0x10F, {}},
      {{{true, "CONFIG.user1"}},
       LogModule::CONFIG,
       0x1010F,
       {"Log in module CONFIG enabled for type: user1"}},
      {{{true, "FRAMING.thrd"}, {true, "FRAMING.~thrd"}},
       LogModule::FRAMING,
       0x107,
       {"Log in module FRAMING disabled for type: thrd"}},
      {{{true, "STREAM.warn"}}, LogModule::STREAM, 0x107, {}},
      {{{true, "*.warn"}}, LogModule::STREAM, 0x107, {"Log level in all modules set to: warn"}},
      {{{true, "*.-info"}}, LogModule::STREAM, 0x107, {"Log level in all modules set to: warn"}},
      {{{true, "STREAM+all"}},
       LogModule::STREAM,
       0xFFFFFFFF,
       {"Log in module STREAM enabled for type: all"}},
  };
  for (const SettingCase& c : cases) {
    reset();
    for (const auto& s : c.settings) {
      // Clearing before each setting, not once per case, leaves only the lines of the last one for
      // the comparison.
      capture->clear();
      logSetEnabled(s.first, s.second, __FILE__, __LINE__);
    }
    const std::string name = c.settings.back().second;
    EXPECT_EQ(maskOf(c.module), c.mask) << name;
    EXPECT_EQ(texts(), c.lastLines) << name;
  }
}

TEST_F(LogCoreTest, ReportLinesCarryTheCallersPlace) {
  // The place passed in stands in the header instead of the core's own source line, so a reader of
  // the log sees who changed the setting.
  logSetEnabled(true, "STREAM.debug", "caller/place.cpp", 77);
  const auto messages = capture->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("[_______LOG,info_] place.cpp(77): "), std::string::npos)
      << messages[0];
}

TEST_F(LogCoreTest, NoReportWithoutInfoOnLog) {
  // Takes the info bit from LOG, which silences reports about every module. The change to STREAM
  // below must still take effect, only without a line.
  logEnable("LOG.warn", __FILE__, __LINE__);
  capture->clear();
  logEnable("STREAM.debug", __FILE__, __LINE__);
  logEnable("STREAM", __FILE__, __LINE__);  // an error line still goes out
  EXPECT_EQ(maskOf(LogModule::STREAM), 0x11Fu);
  EXPECT_EQ(texts(), std::vector<std::string>{"Log enable parameter invalid: STREAM"});
}

TEST_F(LogCoreTest, ShutdownDropsEverythingAndStartupRestoresDefaults) {
  logEnable("STREAM.trace", __FILE__, __LINE__);
  capture.reset();
  logShutdown();
  LogCapture late(false);
  EXPECT_FALSE(logInstallAdapter(&late, true, __FILE__, __LINE__));
  EXPECT_EQ(tarvoLogHandle_.module(), nullptr);
  TLOG(error) << "dropped";
  // Filled beforehand to show that the call empties the list even when there is no core to ask.
  std::vector<std::pair<std::string, std::string>> adapters{{"x", "y"}};
  logListAdapters(adapters);
  EXPECT_TRUE(adapters.empty());
  logStartup();
  // The trace setting made before the shutdown is gone: masks belong to the core's lifetime.
  EXPECT_EQ(maskOf(LogModule::STREAM), 0x107u);
  logListAdapters(adapters);
  EXPECT_TRUE(adapters.empty()) << "adapters do not survive a shutdown";
  // The adapter was refused, and the line logged without a core was dropped, not kept for later
  // delivery.
  EXPECT_TRUE(late.messages().empty());
}

TEST_F(LogCoreTest, RawLineHasNoHeaderAndLevelAll) {
  { LogLine() << "[Section]"; }
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"[Section]"});
  EXPECT_EQ(capture->levels(), std::vector<LogLevel>{LogLevel::all});
}

TEST_F(LogCoreTest, DisabledStatementDoesNotEvaluateItsOperands) {
  int evaluated = 0;
  auto sideEffect = [&] { return ++evaluated; };
  // Debug is off for STREAM, so the counter must stay at 0. Callers rely on this to put costly
  // expressions into log statements.
  TLOG(debug) << sideEffect();
  EXPECT_EQ(evaluated, 0);
  TLOG(error) << sideEffect();
  EXPECT_EQ(evaluated, 1);
}

// Records of one thread share a stream: what one record does to the formatting must not
// reach the next, and a record built while another is open (an operator<< that logs) must
// leave both intact.
struct LogsWhilePrinted {
  int value;
};
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted& p) {
  // Opens a second record on the same thread while the caller's is still being built.
  TLOG(error) << "inner " << p.value;
  return out << "outer " << p.value;
}

TEST_F(LogCoreTest, RecordsOfOneThreadDoNotShareFormattingOrText) {
  // The manipulators after 255 print nothing but stay pending on the shared stream. If they
  // leaked, the next 255 would come out as **0xff.
  TLOG(error) << std::hex << std::showbase << 255 << std::setw(6) << std::setfill('*');
  TLOG(error) << 255 << ' ' << 1.5;
  TLOG(error) << "a " << LogsWhilePrinted{7} << " b";
  // The inner record ends first and is therefore written first, before the line that contains it.
  EXPECT_EQ(texts(), (std::vector<std::string>{"0xff", "255 1.5", "inner 7", "a outer 7 b"}));
}

// A record's text gathers in a small buffer of the thread's stream before it reaches the
// record: pieces that fill it, cross its end or are longer than all of it arrive whole.
TEST_F(LogCoreTest, MessagesAroundTheStreamBufferArriveWhole) {
  // The lengths sit just below, at and just above 128 and 256, so that a buffer edge falls inside
  // a piece, between two pieces or within the number.
  const std::size_t lengths[] = {0, 1, 126, 127, 128, 129, 255, 256, 257, 1000};
  std::vector<std::string> expected;
  for (const std::size_t length : lengths) {
    const std::string piece(length, 'p');
    TLOG(error) << piece << 12345 << '|' << piece;
    // The leading character shifts everything by one place, so the same lengths meet a buffer edge
    // at another point.
    TLOG(error) << 'x' << piece << -7;
    expected.push_back(piece + "12345|" + piece);
    expected.push_back("x" + piece + "-7");
  }
  EXPECT_EQ(texts(), expected);
}

// Written records go back for reuse: a reused one starts empty, with the new level and time,
// and one that somebody still holds, or whose text grew large, is never handed out again.
TEST(LogEntryReuse, ReusedEntriesStartEmptyAndHeldOnesAreNotReused) {
  using logdetail::recycleEntries;
  using logdetail::takeEntry;
  // Whatever earlier records of this process left for reuse is taken out of the way first.
  std::vector<std::shared_ptr<LogEntry>> drained;
  // Keeping the entries in the vector matters: dropped ones might be offered again and blur what
  // is measured below.
  for (int i = 0; i < 2048; ++i) drained.push_back(takeEntry(LogLevel::debug));
  std::shared_ptr<LogEntry> spent = takeEntry(LogLevel::debug);
  spent->text = "left over from the last record";
  // Kept only to compare addresses later; it is not dereferenced once the entry has been handed
  // back.
  const LogEntry* spentAddress = spent.get();
  std::shared_ptr<LogEntry> held = takeEntry(LogLevel::debug);
  std::shared_ptr<LogEntry> large = takeEntry(LogLevel::debug);
  large->text.assign(4096, 'L');
  const LogEntry* largeAddress = large.get();
  const std::shared_ptr<LogEntry> keeper = held;
  // Moving leaves the vector as sole owner of spent and large. held is copied, and with keeper it
  // still has a second owner when the vector is recycled.
  std::vector<std::shared_ptr<LogEntry>> back{std::move(spent), held, std::move(large)};
  held.reset();
  large.reset();
  recycleEntries(back);
  EXPECT_TRUE(back.empty());

  const auto before = std::chrono::system_clock::now();
  bool reused = false;
  std::vector<std::shared_ptr<LogEntry>> taken;
  // Makes no assumption about the order in which entries are reused, so it takes up to 4096 and
  // stops at the awaited address. Holding each one in taken keeps the same entry from coming round
  // twice.
  for (int i = 0; i < 4096 && !reused; ++i) {
    taken.push_back(takeEntry(LogLevel::warn));
    const std::shared_ptr<LogEntry>& entry = taken.back();
    EXPECT_NE(entry.get(), keeper.get());
    EXPECT_NE(entry.get(), largeAddress);
    if (entry.get() != spentAddress) continue;
    reused = true;
    EXPECT_TRUE(entry->text.empty());
    EXPECT_EQ(entry->level, LogLevel::warn);
    EXPECT_GE(entry->time, before);
  }
  EXPECT_TRUE(reused);
}

TEST_F(LogCoreTest, AdoptedAdapterIsWrittenUntilReleased) {
  auto owned = std::make_unique<LogCapture>(false);
  // The plain pointer identifies the adapter after ownership has moved to the core. It is valid
  // because the release below hands the object back to this test.
  LogCapture* adapter = owned.get();
  ASSERT_EQ(logAdoptAdapter(std::move(owned), true, __FILE__, __LINE__), adapter);
  TLOG(error) << "while adopted";
  std::unique_ptr<LogOutput> back = logReleaseAdapter(adapter, __FILE__, __LINE__);
  ASSERT_EQ(back.get(), adapter);
  TLOG(error) << "after release";
  EXPECT_TRUE(adapter->contains("while adopted"));
  EXPECT_FALSE(adapter->contains("after release"));
  // A second release returns null rather than a second owner; the object still belongs to back.
  EXPECT_EQ(logReleaseAdapter(adapter, __FILE__, __LINE__), nullptr) << "no longer installed";

  // Without a core the adapter is not kept: it is deleted at once.
  capture.reset();
  logShutdown();
  // Reports its own destruction through a flag outside the object, since the object can't be asked
  // once it is gone.
  struct Watched : LogCapture {
    explicit Watched(bool* gone) : LogCapture(false), gone_(gone) {}
    ~Watched() override { *gone_ = true; }
    bool* gone_;
  };
  bool gone = false;
  EXPECT_EQ(logAdoptAdapter(std::make_unique<Watched>(&gone), true, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(gone);
  logStartup();
}

TEST(LogFatal, InstallsConsoleAndIsWrittenBeforeTheStatementEnds) {
  LogCapture capture(false);
  ASSERT_TRUE(logInstallAdapter(&capture, true, __FILE__, __LINE__));
  // Must start before the fatal statement, because that statement is what installs the console
  // adapter and writes to it.
  testing::internal::CaptureStdout();
  TLOG(fatal) << "the end";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capture.contains("the end"));
  EXPECT_TRUE(capture.contains("Log Adapter [1,std::cout] installed to "));
  EXPECT_NE(out.find("the end\n"), std::string::npos);
  // The capture is a local that the core knows only by pointer, so it has to be taken out before
  // it is destroyed.
  logUninstallAdapter(&capture, __FILE__, __LINE__);
}

// ---- the thread id of small ids ----

// Run only by SmallIdsArePaddedToFourHexDigits, as the first process of a new PID namespace:
// its main thread has id 1. Prints the start of one log line.
TEST(LogThreadId, DISABLED_WriteOneLineAsFirstProcess) {
  logShutdown();
  logStartup();
  LogCapture capture;
  { LogLine("x.cpp", 1, LogLevel::error, entryOf(LogModule::LOG)) << "small id"; }
  for (const std::string& message : capture.messages()) {
    if (message.find("small id") == std::string::npos) continue;
    // Prints up to and including the first bracket, which covers the thread id. The HEADER mark
    // lets the parent find it among the test runner's own output.
    std::printf("HEADER[%s]\n", message.substr(0, message.find('[') + 1).c_str());
  }
  std::fflush(stdout);
}

// Containers and namespaces give small thread ids; the header keeps four hex digits for them
// as for the usual five-digit ids.
TEST(LogThreadId, SmallIdsArePaddedToFourHexDigits) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  char self[PATH_MAX] = {};
  // readlink adds no terminator. The zeroed array and the one byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the read end is closed in
  // the child.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // unshare itself stays in the old namespace; only the child it forks enters the new one, as its
  // first process. --kill-child makes that child die with unshare, so killing unshare below stops
  // both.
  std::vector<std::string> args = {
      "unshare",
      "--pid",
      "--fork",
      "--kill-child",
      self,
      "--gtest_also_run_disabled_tests",
      "--gtest_filter=LogThreadId.DISABLED_WriteOneLineAsFirstProcess"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn
  // has happened.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  ASSERT_EQ(spawned, 0);

  std::string output;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The one-second poll lets the loop look at the deadline even if the child stays silent. The
  // read ends with 0 once the last write end is closed, which is why the parent gives up its own
  // copy first.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // A result of 0 means the child is still running. It is then killed and waited for, so that no
  // process is left behind.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The test program never started: the system refused the namespace.
  if (output.find("[==========]") == std::string::npos) {
    GTEST_SKIP() << "unshare --pid failed, status " << status;
  }
  const std::size_t at = output.find("HEADER[");
  ASSERT_NE(at, std::string::npos) << output;
  // Thread id 1 must show as 0001. The cut ends at the first closing bracket, the one the child
  // printed after the header.
  EXPECT_EQ(output.substr(at, output.find(']', at) - at + 1), "HEADER[ {0001} []");
}

}  // namespace
}  // namespace tarvo
