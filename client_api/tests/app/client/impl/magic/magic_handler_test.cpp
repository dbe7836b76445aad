// The request handler's classification of URLs, its results, and the command registry.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_variables.h"
#include "magic_fixture.h"

namespace tarvo::test {
namespace {

// Records which path it answered and the page variable "_hosted_plugin"; answers as told.
class RecordingCommand : public MagicCommand {
 public:
  // kRender sets a body and a type, kTrueWithoutMime claims success without setting a response,
  // and kFail returns false, also without one.
  enum Mode { kRender, kTrueWithoutMime, kFail };
  RecordingCommand(const std::string& path, Mode mode = kRender)
      : MagicCommand(path, "test", "", true), mode_(mode) {}
  bool execute(MagicContext& ctx) override {
    ++runs;
    std::string hosted;
    lastHostedPlugin = ctx.variables().getIfPresent("_hosted_plugin", hosted) ? hosted : "<none>";
    lastBaseUrl = ctx.baseUrl();
    if (mode_ == kRender) ctx.setResponse("<p>" + path() + "</p>", "text/html");
    return mode_ != kFail;
  }
  std::atomic<int> runs{0};
  std::string lastHostedPlugin;
  std::string lastBaseUrl;

 private:
  Mode mode_;
};

// Registers recording commands for three pages and a factory for device controllers, so that a
// test can tell from the counters where a request went. Registry and factory outlive the fixture
// object, so what is set here has to be undone after each test.
class MagicHandlerTest : public MagicTest {
 protected:
  void SetUp() override {
    MagicTest::SetUp();
    for (const char* path : {"/about", "/help", "/discover"}) {
      auto command = std::make_unique<RecordingCommand>(path);
      // The registry takes ownership on the next line; the pointer noted here is valid until the
      // command is removed or replaced.
      commands_[path] = command.get();
      MagicCommandRegistry::instance().add(std::move(command));
    }
    // The lambda holds this, so it must not outlive the fixture object; MagicTest::TearDown clears
    // the factory.
    MagicHandler::setDeviceControllerFactory([this](const std::shared_ptr<SessionInterface>&) {
      ++controllersMade_;
      return std::make_unique<RecordingCommand>("", RecordingCommand::kRender);
    });
  }
  void TearDown() override {
    for (const auto& entry : commands_) MagicCommandRegistry::instance().remove(entry.first);
    MagicTest::TearDown();
  }
  // The path has to be one still in commands_: operator[] inserts a null pointer for an unknown
  // one, which would then be dereferenced.
  int runs(const std::string& path) { return commands_[path]->runs; }

  std::map<std::string, RecordingCommand*> commands_;
  int controllersMade_ = 0;
};

TEST_F(MagicHandlerTest, EachUrlRunsTheCommandItsClassAndPathName) {
  const struct {
    const char* url;
    const char* command;  // the registry path that runs; "" for the device controller
  } cases[] = {
      {"tarvo://self/about", "/about"},
      {"tarvo://Self/about", ""},  // the host comparison is case-sensitive
      {"tarvo://self", "/discover"},
      {"tarvo://self/no_such", "/discover"},
      {"tarvo://self/help/", "/help"},
      {"tarvo://self/help?x=1", "/help"},
      {"tarvo://self/tarvo/hosted_plugin/", "/discover"},  // its path is /tarvo/hosted_plugin
      {"acme://self/about", "/about"},
      {"tarvo://0123456789ab/ping.json", ""},
      {"a URL that does not split", ""},  // neither self nor hosted: the device controller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The counters run on over all cases, so differences are compared: /discover is expected in
    // three cases and ends at 3, but each of them may add just 1.
    std::map<std::string, int> before;
    for (const auto& entry : commands_) before[entry.first] = entry.second->runs;
    const int controllers = controllersMade_;
    const Answer answer = fetch(c.url);
    EXPECT_EQ(answer.result, handled);
    for (const auto& entry : commands_) {
      EXPECT_EQ(entry.second->runs - before[entry.first], entry.first == c.command ? 1 : 0)
          << entry.first;
    }
    EXPECT_EQ(controllersMade_ - controllers, std::string(c.command).empty() ? 1 : 0);
  }
}

TEST_F(MagicHandlerTest, AHostedPluginUrlIsAWebUiPageOfItsOwnHost) {
  // The plugin prefix is cut from the path, leaving /about, so the command runs although the host
  // is not self. The command learns of it through _hosted_plugin, and its base URL keeps host,
  // port and prefix.
  const Answer answer = fetch("tarvo://anyhost:8080/tarvo/hosted_plugin/about?event=1");
  EXPECT_EQ(answer.result, handled);
  EXPECT_EQ(runs("/about"), 1);
  EXPECT_EQ(controllersMade_, 0);
  EXPECT_EQ(commands_["/about"]->lastHostedPlugin, "1");
  EXPECT_EQ(commands_["/about"]->lastBaseUrl, "tarvo://anyhost:8080/tarvo/hosted_plugin");
  EXPECT_TRUE(logged(LogLevel::trace, "Handling hosted plugin request "));

  // The same command serves a plain request next: the plugin mark must not carry over.
  fetch("tarvo://self/about");
  EXPECT_EQ(commands_["/about"]->lastHostedPlugin, "<none>");
  EXPECT_EQ(commands_["/about"]->lastBaseUrl, "tarvo://self");
}

TEST_F(MagicHandlerTest, WithoutTheDefaultPageAnUnknownPathHasNoCommand) {
  MagicCommandRegistry::instance().remove("/discover");
  // The pointer has to go with the command, or TearDown and runs() would still find the entry.
  commands_.erase("/discover");
  EXPECT_EQ(fetch("tarvo://self/no_such").result, noCommand);
  EXPECT_TRUE(logged(LogLevel::error,
                     "No command associated with magic URL tarvo://self/no_such "
                     "and we could not show default page"));
  EXPECT_EQ(fetch("tarvo://self/about").result, handled);
}

TEST_F(MagicHandlerTest, ResultsFollowTheCommandAndItsMimeType) {
  // handled takes both a true from the command and a MIME type on the response; true without the
  // type counts as failed. The size 9 in the first line is the body for the path /t: 3 + 2 + 4
  // characters.
  const struct {
    RecordingCommand::Mode mode;
    MagicResult result;
    LogLevel level;
    const char* line;
  } cases[] = {
      {RecordingCommand::kRender, handled, LogLevel::trace,
       "Magic command associated with tarvo://self/t generated a response of size 9 (positive "
       "or negative) - all resources released"},
      {RecordingCommand::kTrueWithoutMime, failed, LogLevel::error,
       "Mimetype not set on response - rendering failed"},
      {RecordingCommand::kFail, failed, LogLevel::trace,
       "Magic command associated with tarvo://self/t failed - all resources released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MagicCommandRegistry::instance().add(std::make_unique<RecordingCommand>("/t", c.mode));
    capture->clear();
    const Answer answer = fetch("tarvo://self/t");
    EXPECT_EQ(answer.result, c.result);
    EXPECT_TRUE(logged(c.level, c.line));
    if (c.result == handled) {
      EXPECT_EQ(answer.body, "<p>/t</p>");
      EXPECT_EQ(answer.mimeType, "text/html");
    }
  }
  // /t is not in commands_, so TearDown would not remove it.
  MagicCommandRegistry::instance().remove("/t");
}

TEST_F(MagicHandlerTest, ADeviceUrlWithoutControllerFails) {
  MagicHandler::setDeviceControllerFactory(nullptr);
  EXPECT_EQ(fetch("tarvo://0123456789ab/ping.json").result, failed);
}

TEST(MagicBaseUrl, PrefixesOfLinks) {
  TestConfiguration configuration;
  const struct {
    const char* url;
    bool hostedPlugin;
    const char* base;
  } cases[] = {
      {"tarvo://self/about", false, "tarvo://self"},
      {"acme://dev/x", false, "acme://self"},
      {"tarvo://anyhost:8080/tarvo/hosted_plugin/x", true,
       "tarvo://anyhost:8080/tarvo/hosted_plugin"},
      {"https://h/tarvo/hosted_plugin/x", true, "https://h:443/tarvo/hosted_plugin"},
      {"http://h/tarvo/hosted_plugin/x", true, "http://h:80/tarvo/hosted_plugin"},
      {"acme://h/tarvo/hosted_plugin/x", true, "acme://h:0/tarvo/hosted_plugin"},
      {"no url", false, "tarvo://self"},
      {"no url", true, "tarvo://self"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(magicBaseUrl(c.url, c.hostedPlugin), c.base);
    // magicBaseUrlOf has to agree with classifying the URL first. The table's flag is not used
    // here, since "no url" is listed with both values.
    EXPECT_EQ(magicBaseUrlOf(c.url), magicBaseUrl(c.url, isHostedPluginUrl(c.url)));
  }
  EXPECT_TRUE(isSelfUrl("tarvo://self/x"));
  EXPECT_FALSE(isSelfUrl("tarvo://Self/x"));
  EXPECT_FALSE(isSelfUrl("tarvo://selfish/x"));
  EXPECT_FALSE(isSelfUrl("not a url"));
}

TEST(MagicCommandRegistryTest, ConcurrentFirstUseMakesOneRegistryPopulatedOnce) {
  // Without the reset the registry may exist already, and the threads would merely read it instead
  // of racing for the first use.
  MagicCommandRegistry::resetForTesting();
  std::vector<MagicCommandRegistry*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element and the vector is not resized, so no lock is needed; i is
    // captured by value because the loop changes it.
    threads.emplace_back([&seen, i] { seen[i] = &MagicCommandRegistry::instance(); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<MagicCommandRegistry*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(MagicCommandRegistry::populateCountForTesting(), 1);
  EXPECT_NE(MagicCommandRegistry::instance().find("/show_error"), nullptr);
}

TEST(MagicCommandRegistryTest, AddReplacesAndListSortsBytewise) {
  MagicCommandRegistry& registry = MagicCommandRegistry::instance();
  auto first = std::make_unique<RecordingCommand>("/zz");
  auto second = std::make_unique<RecordingCommand>("/zz");
  RecordingCommand* replacement = second.get();
  registry.add(std::move(first));
  registry.add(std::move(second));
  EXPECT_EQ(registry.find("/zz"), replacement);
  registry.add(std::make_unique<RecordingCommand>("/Zz"));
  registry.add(std::make_unique<RecordingCommand>("/a_b"));
  // Lookup is case-sensitive: /zz and /Zz are registered at this point, /ZZ is not.
  EXPECT_EQ(registry.find("/ZZ"), nullptr);
  std::vector<MagicCommand*> listed;
  registry.listCommands(listed);
  std::vector<std::string> paths;
  for (MagicCommand* command : listed) paths.push_back(command->path());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  const auto at = [&](const char* p) {
    return std::find(paths.begin(), paths.end(), p) - paths.begin();
  };
  EXPECT_LT(at("/Zz"), at("/a_b"));  // bytewise: upper case first
  EXPECT_LT(at("/a_b"), at("/zz"));
  // The registry is shared with later tests in the same process.
  for (const char* path : {"/zz", "/Zz", "/a_b"}) registry.remove(path);
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// Pages fetched from several threads at once, each with its own web session: every answer is
// whole and every session keeps its own variables.
TEST_F(MagicTest, ConcurrentRequestsKeepTheirOwnPagesAndSessions) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &wrong] {
      // The ids run from sessiona to sessionh, so no two threads share a session.
      const std::string id = "session" + std::string(1, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        // fetch keeps its handler and response local, which lets several threads call it on one
        // fixture; context() would replace the fixture's members. The details value marks the
        // thread both in the page and in the saved session.
        const Answer first = fetch("tarvo://self/show_error?event=2000025&details=thread" +
                                   std::to_string(t) + "&_session_id=" + id);
        if (first.result != handled ||
            first.body.find("thread" + std::to_string(t)) == std::string::npos) {
          ++wrong;
        }
        const auto saved = WebSessionStore::instance().find(id);
        if (!saved || saved->at("details") != "thread" + std::to_string(t)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo::test
