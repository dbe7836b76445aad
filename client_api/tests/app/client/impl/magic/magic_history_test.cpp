// The browsing history: its file rules, its listener, its hooks and concurrent use.
#include "app/client/impl/magic/history/magic_history.h"

#include <chrono>
#include <set>
#include <thread>

#include "app/client/api/web_ui_hooks.h"
#include "magic_fixture.h"
#include "support/wait.h"
#include "util/topic/tarvo_topic_service.h"

namespace tarvo::test {
namespace {

class MagicHistoryTest : public MagicTest {
 protected:
  std::string historyFile() const { return dataDir() + "/data/history.txt"; }
  static MagicHistory& history() { return *MagicHistory::instance(); }
  std::vector<std::string> all() {
    std::vector<std::string> hosts;
    history().getAll(hosts);
    return hosts;
  }
  // Notifications are delivered in publishing order: once `marker` is recorded, every earlier
  // notification has been handled.
  bool waitForHost(const std::string& marker) {
    return waitUntil([&] {
      const auto hosts = all();
      return std::find(hosts.begin(), hosts.end(), marker) != hosts.end();
    });
  }
};

TEST_F(MagicHistoryTest, FileRules) {
  // 101 different hosts: the last 100 stay.
  for (int i = 0; i < 101; ++i) history().add("host" + std::to_string(i));
  auto hosts = all();
  ASSERT_EQ(hosts.size(), 100u);
  EXPECT_EQ(hosts.front(), "host1");
  EXPECT_EQ(hosts.back(), "host100");

  // Re-adding the third of five moves it to the end.
  std::filesystem::remove(historyFile());
  for (const char* host : {"a", "b", "c", "d", "e"}) history().add(host);
  history().add("c");
  EXPECT_EQ(all(), (std::vector<std::string>{"a", "b", "d", "e", "c"}));
  EXPECT_EQ(read(historyFile()), "a\nb\nd\ne\nc\n");

  // CR LF, duplicates, blank lines and blanks around: each once, in first-seen order.
  write(historyFile(), "x\r\n\r\n  y \r\nx\r\n\t\nz\r\ny\n");
  EXPECT_EQ(all(), (std::vector<std::string>{"x", "y", "z"}));

  // getRecent: newest first, at most count, appended.
  write(historyFile(), "p\nq\nr\n");
  std::vector<std::string> recent{"kept"};
  history().getRecent(recent, 10);
  EXPECT_EQ(recent, (std::vector<std::string>{"kept", "r", "q", "p"}));
  recent.clear();
  history().getRecent(recent, 0);
  EXPECT_TRUE(recent.empty());

  // A one-character host; the empty text is an empty line that getAll skips.
  std::filesystem::remove(historyFile());
  history().add("k");
  history().add("");
  EXPECT_EQ(read(historyFile()), "k\n\n");
  EXPECT_EQ(all(), (std::vector<std::string>{"k"}));
}

TEST_F(MagicHistoryTest, HostsThatWouldForgeLinesAreRefused) {
  const std::string tooLong(MagicHistory::MAX_HOST_LENGTH + 1, 'h');
  const std::string longest(MagicHistory::MAX_HOST_LENGTH, 'h');
  struct Case {
    std::string host;
    bool recorded;
  } cases[] = {{"a\nb", false},     {"a\rb", false},        {std::string("a\0b", 3), false},
               {"a\x1b[0m", false}, {"a\x7f", false},       {tooLong, false},
               {longest, true},     {"dev-1.example", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20));
    std::filesystem::remove(historyFile());
    capture->clear();
    EXPECT_EQ(history().add(c.host), c.recorded);
    EXPECT_EQ(read(historyFile()), c.recorded ? c.host + "\n" : "");
    EXPECT_EQ(logged(LogLevel::warn, "Refused history host"), !c.recorded);
  }
}

TEST_F(MagicHistoryTest, ListensToConnectedTopicOnly) {
  TarvoTopicService::instance()->notify("topicLangChanged", "de");
  TarvoTopicService::instance()->notify("topicConnectedToRemote", "0123456789ab");
  ASSERT_TRUE(waitForHost("0123456789ab"));
  EXPECT_EQ(all(), (std::vector<std::string>{"0123456789ab"}));
}

TEST_F(MagicHistoryTest, HooksReachTheHistory) {
  // Start-up's hook makes the instance, which then records connections.
  WebUiHooks::initBrowsingHistory();
  TarvoTopicService::instance()->notify("topicConnectedToRemote", "first");
  ASSERT_TRUE(waitForHost("first"));
  for (int i = 0; i < 12; ++i) history().add("h" + std::to_string(i));
  const std::vector<std::string> recent = WebUiHooks::recentHosts(10);
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front(), "h11");
  EXPECT_EQ(recent.back(), "h2");
  EXPECT_TRUE(WebUiHooks::recentHosts(0).empty());
}

TEST_F(MagicHistoryTest, ConcurrentAddsLoseNothingAndTearNoLine) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;  // 80 distinct hosts: all fit
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const std::string& host : all()) {
        if (host.rfind("t", 0) != 0 || host.find('-') == std::string::npos) ++badReads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        MagicHistory::instance()->add("t" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  const auto hosts = all();
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(),
            static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tarvo::test
