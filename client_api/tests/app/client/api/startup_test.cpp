// Start-up and shutdown of the library through the C interface: what a second start-up, a
// missing data directory and an unreadable configuration report, what a failed start-up
// leaves, which settings start-up reads, and clean start-up/shutdown cycles.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/api_trace_scope.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/web_ui_hooks.h"
#include "base/environment_common.h"
#include "session/fake_session.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

using tarvo::testing::FakeSession;
using namespace std::chrono_literals;

class StartupTest : public ApiTest {};

TEST_F(StartupTest, ASecondStartupChangesNothingAndIgnoresItsHomeDirectory) {
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(clientFacade()->userDataDir(), home_.dataDir());
  const std::shared_ptr<SessionContainer> container = clientFacade()->sessionContainer();
  const std::string elsewhere = home_.root() + "/elsewhere";

  EXPECT_EQ(tarvoStartup(elsewhere.c_str()), TARVO_OK);
  EXPECT_EQ(lines_->containing(LogLevel::warn,
                               "Tarvo client api was already initialized, doing nothing."),
            1);
  EXPECT_EQ(clientFacade()->userDataDir(), home_.dataDir());
  EXPECT_EQ(clientFacade()->sessionContainer(), container) << "no second container";
  struct stat st {};
  EXPECT_NE(::stat(elsewhere.c_str(), &st), 0) << "the second home directory is not made";
}

// Start-ups that fail: the status, the error line, and that every export which tests start-up
// still reports 3 afterwards (a failed start-up leaves the library not started).
TEST_F(StartupTest, AFailedStartupReportsItsCauseAndLeavesTheLibraryNotStarted) {
  const struct Case {
    const char* name;
    std::function<std::string(ApiTest&, TestDataHome&)> prepare;  // gives the home directory
    int status;
    const char* errorLine;
  } cases[] = {
      {"home directory below a file",
       [](ApiTest&, TestDataHome& home) {
         writeFile(home.root() + "/plain-file", "x");
         return home.root() + "/plain-file/tarvo";
       },
       TARVO_FAILED, "Could not get the user data dir."},
      {"configuration file that is a folder",
       [](ApiTest&, TestDataHome& home) {
         const std::string dir = home.root() + "/home-with-bad-config";
         EXPECT_TRUE(CommonEnvironment::createDirectory(dir + "/tarvo_config.ini"));
         return dir;
       },
       TARVO_ERROR_READING_CONFIG, "Reading of the configuration failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startLog();
    const std::string home = c.prepare(*this, home_);
    EXPECT_EQ(tarvoStartup(home.c_str()), c.status);
    EXPECT_EQ(lines_->containing(LogLevel::error, c.errorLine), 1);
    EXPECT_FALSE(clientFacade()->isInitialized());
    EXPECT_EQ(clientFacade()->sessionContainer(), nullptr);
    TarvoSessionHandle session = 0;
    TarvoStreamHandle stream = 0;
    EXPECT_EQ(tarvoCloseSession(1), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoOpenSessionBare(&session), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoStreamOpen(&stream, 1, "012345678901"), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoStreamClose(1), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoAsyncInit(1, &stream, "tarvo://self/"), TARVO_API_NOT_INITIALIZED);
    EXPECT_EQ(tarvoTunnelClose(1), TARVO_API_NOT_INITIALIZED);
    ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  }
}

TEST_F(StartupTest, TheApplicationNameSetBeforeStartupNamesTheLogFile) {
  TarvoClientFacade::Settings settings = clientFacade()->settings();
  EXPECT_EQ(settings.applicationName, "tarvo-api");
  settings.applicationName = "field-tool";
  clientFacade()->setSettings(settings);
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  struct stat st {};
  EXPECT_EQ(::stat(home_.dataFile("logs/field-tool-log.txt").c_str(), &st), 0);
  EXPECT_NE(::stat(home_.dataFile("logs/tarvo-api-log.txt").c_str(), &st), 0);
  // The settings went with the dropped facade: the next start-up has the defaults again.
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(clientFacade()->settings().applicationName, "tarvo-api");
}

TEST_F(StartupTest, StartupRunsTheRegisteredBrowsingHistoryHookOnce) {
  auto runs = std::make_shared<int>(0);
  WebUiHooks::setBrowsingHistoryInit([runs] { ++*runs; });
  struct Unregister {
    ~Unregister() { WebUiHooks::setBrowsingHistoryInit(nullptr); }
  } unregister;
  EXPECT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(*runs, 1);
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  EXPECT_EQ(tarvoStartup(nullptr), TARVO_OK);
  EXPECT_EQ(*runs, 2) << "each start-up after a shutdown makes sure the history exists";
}

TEST_F(StartupTest, StartupAndShutdownCyclesLeaveNoThreadBehind) {
  // One cycle first, so that what lives for the whole process (the environment, the topic
  // service) exists before counting.
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  ASSERT_EQ(tarvoShutdown(), TARVO_OK);
  const int before = processThreadCount();
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    TarvoClientFacade::Settings settings = clientFacade()->settings();
    settings.sessionCleanupThreads = 1 + cycle;
    clientFacade()->setSettings(settings);
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    const std::shared_ptr<SessionContainer> container = clientFacade()->sessionContainer();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->cleanupThreadCount(), static_cast<unsigned>(1 + cycle));
    auto session = std::make_shared<FakeSession>();
    const std::shared_ptr<FakeSession::Calls> calls = session->calls();
    const TarvoSessionHandle handle = container->addSession(std::move(session));
    std::weak_ptr<SessionContainer> gone = container;
    // The container's threads and the log core's thread run; nothing else is left after.
    EXPECT_GT(processThreadCount(), before);
    ASSERT_EQ(tarvoShutdown(), TARVO_OK);
    EXPECT_EQ(calls->closeCount(), 1);
    EXPECT_TRUE(calls->isDestroyed());
    EXPECT_EQ(tarvoCloseSession(handle), TARVO_API_NOT_INITIALIZED);
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before; }))
        << processThreadCount() << " threads, " << before << " before";
  }
}

// tarvoShutdown waits for a call that holds the API lock and keeps calls that come while it
// waits out until it is done: such a call then meets the new, not started facade.
TEST_F(StartupTest, ShutdownWaitsForCallsInProgressAndKeepsNewOnesOut) {
  startLog({"API.trace"});
  writeConfiguration({"logSetting=*.info API.trace"});
  ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  const TarvoSessionHandle handle =
      clientFacade()->sessionContainer()->addSession(std::make_shared<FakeSession>());

  apiMutex().lock_shared();  // a call in progress
  std::future<int> shutdown = std::async(std::launch::async, [] { return tarvoShutdown(); });
  ASSERT_TRUE(waitUntil([&] { return apiMutex().writerPending(); }));
  EXPECT_EQ(lines_->exactly("Entering tarvoShutdown"), 1);
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "shutdown did not wait";
  EXPECT_TRUE(clientFacade()->isInitialized());

  std::future<int> late =
      std::async(std::launch::async, [handle] { return tarvoCloseSession(handle); });
  ASSERT_TRUE(waitUntil([&] { return lines_->exactly("Entering tarvoCloseSession") == 1; }));
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout) << "a new call got in";

  apiMutex().unlock_shared();
  EXPECT_EQ(shutdown.get(), TARVO_OK);
  EXPECT_EQ(late.get(), TARVO_API_NOT_INITIALIZED) << "the late call ran before the shutdown";
}

}  // namespace
}  // namespace tarvo::test
