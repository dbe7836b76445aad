// Records built on a stream kept per thread: nested statements, many threads, adapters and
// cores changing while other threads log.
#include <atomic>
#include <iomanip>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/log_capture.h"

TARVO_LOG_MODULE(STREAM)

namespace tarvo {
namespace {

using test::LogCapture;
using test::messageText;

class LogThreadsTest : public test::FreshLogTest {
 protected:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& m : capture->messages()) out.push_back(messageText(m));
    return out;
  }
};

// Formatting it writes a record of its own, `depth` levels deep, in decimal, while the record
// that prints it may be in hex.
struct Nested {
  int depth;
};
std::ostream& operator<<(std::ostream& out, const Nested& n) {
  if (n.depth > 0) TLOG(error) << "inner" << n.depth << ' ' << 10 << ' ' << Nested{n.depth - 1};
  return out << "[" << n.depth << "]";
}

TEST_F(LogThreadsTest, NestedStatementsKeepEveryLineWholeAndTheirOwnFormatting) {
  TLOG(error) << std::hex << 255 << ' ' << Nested{3} << ' ' << 255 << " end";
  TLOG(error) << 255;  // the next record of the thread starts with default formatting
  // Inner records are submitted first (they end first), each with its own text.
  EXPECT_EQ(texts(), (std::vector<std::string>{"inner1 10 [0]", "inner2 10 [1]", "inner3 10 [2]",
                                               "ff [3] ff end", "255"}));
}

TEST_F(LogThreadsTest, NestedStatementThatThrowsLeavesTheThreadStreamUsable) {
  struct Throws {};
  auto logThenThrow = []() -> int {
    TLOG(error) << "before throw";
    throw Throws{};
  };
  try {
    TLOG(error) << "outer " << std::setw(8) << std::setfill('#') << 1 << logThenThrow();
  } catch (const Throws&) {
  }
  TLOG(error) << 2 << " after";
  const auto lines = texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "before throw");
  EXPECT_EQ(lines[1], "outer #######1") << "the partial record is still written";
  EXPECT_EQ(lines[2], "2 after");
}

// A line of `kFill` characters with its thread and sequence number at both ends, longer than
// the record's first reservation so that it grows while written.
constexpr std::size_t kFill = 300;
std::string expectedLine(int thread, int seq) {
  const std::string tag = std::to_string(thread) + ":" + std::to_string(seq);
  return tag + "|" + std::string(kFill, static_cast<char>('a' + thread)) + "|" + tag;
}

void logLines(int thread, int count) {
  for (int seq = 0; seq < count; ++seq) {
    TLOG(error) << thread << ':' << seq << '|'
                << std::string(kFill, static_cast<char>('a' + thread)) << '|' << thread << ':'
                << seq;
  }
}

TEST_F(LogThreadsTest, LinesFromManyThreadsStayWholeAndInTheirThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(logLines, t, kLines);
  for (auto& th : threads) th.join();

  std::map<int, int> next;
  const auto lines = texts();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    const int thread = std::stoi(line);
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(line, expectedLine(thread, next[thread])) << "torn, mixed or out of order";
    ++next[thread];
  }
}

// Adapters come and go (installed, adopted, released) while other threads log: every line an
// adapter gets is whole, and the capture that stays sees every line.
TEST_F(LogThreadsTest, AdaptersChangeWhileOtherThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(logLines, t, kLines);

  std::vector<std::unique_ptr<LogOutput>> released;
  std::vector<std::unique_ptr<LogCapture>> captures;
  for (int round = 0; round < 50; ++round) {
    auto own = std::make_unique<LogCapture>(false, "own-" + std::to_string(round));
    ASSERT_TRUE(logInstallAdapter(own.get(), true, __FILE__, __LINE__));
    LogOutput* adopted =
        logAdoptAdapter(std::make_unique<LogCapture>(false, "adopted-" + std::to_string(round)),
                        true, __FILE__, __LINE__);
    ASSERT_NE(adopted, nullptr);
    std::this_thread::yield();
    ASSERT_TRUE(logUninstallAdapter(own.get(), __FILE__, __LINE__));
    released.push_back(logReleaseAdapter(adopted, __FILE__, __LINE__));
    ASSERT_NE(released.back(), nullptr);
    captures.push_back(std::move(own));
  }
  for (auto& th : threads) th.join();

  auto checkWhole = [](const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
      const std::string text = messageText(m);
      if (text.find('|') == std::string::npos) continue;  // the log core's own lines
      const int thread = std::stoi(text);
      const int seq = std::stoi(text.substr(text.find(':') + 1));
      ASSERT_EQ(text, expectedLine(thread, seq));
    }
  };
  for (const auto& c : captures) checkWhole(c->messages());
  for (const auto& r : released) checkWhole(static_cast<LogCapture&>(*r).messages());
  int ours = 0;
  for (const std::string& m : capture->messages()) ours += m.find('|') != std::string::npos;
  EXPECT_EQ(ours, kThreads * kLines);
}

// The core is replaced again and again while other threads keep logging: no record reaches a
// freed core (ASan/TSan), and a replacement is not held back by records that start after it.
TEST_F(LogThreadsTest, CoreReplacedWhileOtherThreadsLog) {
  capture.reset();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&stop, t] {
      for (int seq = 0; !stop.load(); ++seq) TLOG(error) << "busy " << t << ':' << seq;
    });
  }
  for (int round = 0; round < 40; ++round) {
    logShutdown();
    logStartup();
  }
  stop = true;
  for (auto& th : threads) th.join();
  resetLog();
  TLOG(error) << "still logging";
  EXPECT_EQ(texts(), std::vector<std::string>{"still logging"});
}

}  // namespace
}  // namespace tarvo
