// URL fetches and session queries of the C interface over the client facade: sessions put
// straight into the facade's container (a logged-in double with a counting connection factory,
// or a real logged-out session), the page service stand-in answering the pages.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "base/environment_common.h"
#include "device/discovery_responder.h"
#include "device/fake_device.h"
#include "netns/netns_run.h"
#include "support/cache_session.h"
#include "support/counting_connection_factory.h"
#include "support/page_stand_in.h"
#include "support/temp_dir.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

namespace fs = std::filesystem;

// A cached device connection that reports a given kind.
class KindWrapper : public UTarvoConnectionWrapperInterface {
 public:
  // The kind is fixed at construction, so a test puts a new wrapper into the cache for each kind
  // it wants reported.
  explicit KindWrapper(DeviceConnectionKind kind) : kind_(kind) {}
  // No data passes through this double: the call fails and leaves its output references unwritten.
  bool sendRecv(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t&, std::int32_t,
                std::int32_t, std::int32_t&, std::int32_t&) override {
    return false;
  }
  void close() override {}
  // It claims to be open although getConnection returns null, so it stands for a live cache entry
  // without any transport.
  bool isOpen() override { return true; }
  std::string getCustomUrl() override { return std::string(); }
  void setCustomUrl(const std::string&) override {}
  std::string getMicroVersion() override { return std::string(); }
  void setMicroVersion(const std::string&) override {}
  DeviceConnectionKind getConnectionType() override { return kind_; }
  std::shared_ptr<AbstractConnection> getConnection() override { return nullptr; }

 private:
  const DeviceConnectionKind kind_;
};

// A text list handed out by the library, read and freed.
std::vector<std::string> takeList(char** list, int count) {
  // Takes over the array and its texts. Each text is copied before it is freed, and the closing
  // null is read before the array goes. With count 2, entries 0 and 1 are freed and entry 2 must
  // be null; with count 0 just entry 0 is looked at. The list must not be used afterwards.
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    texts.emplace_back(list[i]);
    tarvoFree(list[i]);
  }
  EXPECT_EQ(list[count], nullptr) << "the list ends in a null pointer";
  tarvoFree(list);
  return texts;
}

// Start-up is left to start() and not done in SetUp, so a test can call the interface before the
// library runs or write a different configuration.
class FetchApiTest : public ApiTest {
 protected:
  void TearDown() override {
    ApiTest::TearDown();
    // The environment object outlives a single test, so an override left in place would point
    // later tests at a temporary directory.
    CommonEnvironment::instance()->setStaticResourceDirOverride(std::string());
  }

  // The configuration has to be written before tarvoStartup. ASSERT in this helper ends the helper
  // alone, not the calling test.
  void start() {
    writeConfiguration({"logSetting=*.info"});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
  }
  // Skips the login calls: the session goes directly into the container, and the id it returns
  // serves as the handle. This needs a started library, since the container comes from the facade.
  TarvoSessionHandle add(std::shared_ptr<SessionInterface> session) {
    return static_cast<TarvoSessionHandle>(
        clientFacade()->sessionContainer()->addSession(std::move(session)));
  }

  PageStandIn pages_;
};

TEST_F(FetchApiTest, BeforeStartUpAndForUnknownSessions) {
  char* data = nullptr;
  int length = -1;
  char* mime = nullptr;
  int type = -1;
  char buffer[64];
  int tokenLength = -1;
  char** list = nullptr;
  int count = -1;
  // The literal 3 is the answer before start-up and 4 the one for an unknown session. Handle 1
  // names nothing yet, but the start-up test comes first, so it does not matter.
  EXPECT_EQ(tarvoFetchUrl(1, "tarvo://self/about", &data, &length, &mime), 3);
  EXPECT_EQ(tarvoConnectionType(1, "dev1", &type), 3);
  EXPECT_EQ(tarvoGetSessionToken(1, buffer, sizeof buffer, &tokenLength), 3);
  EXPECT_EQ(tarvoGetLocalDevices(&list, &count), 3);
  EXPECT_EQ(tarvoGetProtocolPrefixes(&list, &count), 3);
  EXPECT_EQ(tarvoInstallDefaultStaticResources(nullptr), 3);

  start();
  // One above the handle just handed out, which is the sole session in the container.
  const TarvoSessionHandle unknown = add(std::make_shared<CacheSession>()) + 1;
  EXPECT_EQ(tarvoFetchUrl(unknown, "tarvo://self/about", &data, &length, &mime), 4);
  EXPECT_EQ(tarvoFetchUrl(-5, "tarvo://self/about", &data, &length, &mime), 4);
  EXPECT_EQ(tarvoConnectionType(unknown, "dev1", &type), 4);
  EXPECT_EQ(tarvoGetSessionToken(unknown, buffer, sizeof buffer, &tokenLength), 4);
  // The variables still hold their starting values after both rounds, so a refused call writes no
  // output, and the page service was not asked either.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(mime, nullptr);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(tokenLength, -1);
  EXPECT_TRUE(pages_.requests().empty());
}

TEST_F(FetchApiTest, AFetchReachesThePagesAndADevice) {
  start();
  auto factory = std::make_shared<CountingConnectionFactory>();
  auto session = std::make_shared<CacheSession>(true, factory);
  const TarvoSessionHandle handle = add(session);
  // Page status 1 counts as success and becomes result 0; status 3, used further down, becomes 18.
  pages_.answerWith(1, "{\"ok\":1}", "application/json");

  char* data = nullptr;
  int length = -1;
  char* mime = nullptr;
  ASSERT_EQ(tarvoFetchUrl(handle, "tarvo://dev1/ping.json", &data, &length, &mime), 0);
  // The text is built from pointer and length and does not rely on a terminator. {"ok":1} has 8
  // characters, the number the log line below must show.
  EXPECT_EQ(std::string(data, length), "{\"ok\":1}");
  EXPECT_STREQ(mime, "application/json");
  // Data and MIME type are separate blocks that the caller owns and frees with tarvoFree.
  tarvoFree(data);
  tarvoFree(mime);
  EXPECT_EQ(factory->connects("dev1"), 1);
  EXPECT_EQ(lines_->containing(LogLevel::info,
                               "fetchUrl(tarvo://dev1/ping.json) ended (with "
                               "success) in "),
            1)
      << lines_->text();
  EXPECT_EQ(lines_->containing(" seconds, result length is 8"), 1);
  ASSERT_EQ(pages_.requests().size(), 1u);
  // The page request carries the very session object that was added, which shows that the handle
  // was resolved to it.
  EXPECT_EQ(pages_.requests().front().session, session);
  EXPECT_FALSE(pages_.requests().front().isPost);

  // The second fetch uses the cached connection.
  ASSERT_EQ(tarvoFetchUrl(handle, "tarvo://dev1/ping.json", &data, &length, &mime), 0);
  tarvoFree(data);
  tarvoFree(mime);
  EXPECT_EQ(factory->connects("dev1"), 1);

  // A page that fails: 18, the outputs untouched.
  pages_.answerWith(3);
  // Both pointers still hold freed addresses from the last fetch. They must be reset, or the
  // checks for untouched outputs could not pass.
  data = nullptr;
  length = -1;
  mime = nullptr;
  EXPECT_EQ(tarvoFetchUrl(handle, "tarvo://self/about", &data, &length, &mime), 18);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(mime, nullptr);
  EXPECT_EQ(lines_->containing(LogLevel::info, "fetchUrl(tarvo://self/about) ended (with failure)"),
            1);
}

// Fetches of several threads on one session run side by side (the facade mutex is held only
// for the look-up); with a session queried and closed meanwhile. TSan watches.
TEST_F(FetchApiTest, ConcurrentFetchesOnOneSession) {
  start();
  auto factory = std::make_shared<CountingConnectionFactory>();
  const TarvoSessionHandle handle = add(std::make_shared<CacheSession>(true, factory));
  const TarvoSessionHandle other = add(std::make_shared<CacheSession>(true, factory));
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  // One slot per thread: a thread writes its own element and the main thread reads after the
  // joins, so no lock is needed.
  std::vector<int> fetched(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references, valid because the joins come before the end of the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The remainder spreads 15 rounds over dev0, dev1 and dev2, five each, so the threads meet
        // on the same hosts and their cached connections.
        const std::string url = "tarvo://dev" + std::to_string(i % 3) + "/q.json";
        char* data = nullptr;
        int length = 0;
        char* mime = nullptr;
        if (tarvoFetchUrl(handle, url.c_str(), &data, &length, &mime) == TARVO_OK) {
          ++fetched[t];
          tarvoFree(data);
          tarvoFree(mime);
        }
        // The result is ignored on purpose: this call is here to read the connection cache while
        // other threads fetch.
        int type = -1;
        tarvoConnectionType(handle, "dev0", &type);
      }
    });
  }
  // Closes a session nobody fetches on while the threads may still be running; the fetches on the
  // other handle must all succeed regardless.
  EXPECT_EQ(tarvoCloseSession(other), TARVO_OK);
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(fetched[t], kEach) << t;
  // 4 threads times 15 rounds make 60 page requests, so none was lost or answered without the
  // pages.
  EXPECT_EQ(pages_.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(FetchApiTest, TheAsynchronousRecordAndAnEmptySession) {
  start();
  // The argument false makes a session that is not logged in. Its device URL is answered with the
  // login form, which carries the wanted URL percent-encoded: ":" becomes %3A and "/" becomes %2F.
  auto session = std::make_shared<CacheSession>(false);
  char* data = nullptr;
  int length = -1;
  char* mime = nullptr;
  // The record holds the addresses of these locals, so they must live until the call is done.
  TarvoClientFacade::FetchUrlArguments arguments{session, "tarvo://dev9/x", &data, &length, &mime};
  ASSERT_EQ(clientFacade()->fetchUrlForAsync(arguments), 0);
  EXPECT_EQ(pages_.urls().back(), "tarvo://self/login/form?url=tarvo%3A%2F%2Fdev9%2Fx");
  tarvoFree(data);
  tarvoFree(mime);

  // Nulling the freed pointer lets the last check show that the failed call wrote nothing. An
  // empty session pointer gives 18.
  data = nullptr;
  arguments.session = nullptr;
  EXPECT_EQ(clientFacade()->fetchUrlForAsync(arguments), 18);
  EXPECT_EQ(data, nullptr);
}

TEST_F(FetchApiTest, ConnectionTypeOfTheCachedConnection) {
  start();
  auto session =
      std::make_shared<CacheSession>(true, std::make_shared<CountingConnectionFactory>());
  const TarvoSessionHandle handle = add(session);
  int type = -1;
  // The query looks at the cache and opens no connection, so a logged-in session with a working
  // factory still gets 18 before any fetch.
  EXPECT_EQ(tarvoConnectionType(handle, "dev1", &type), 18) << "no contact yet";
  EXPECT_EQ(type, -1);
  EXPECT_EQ(tarvoConnectionType(handle, nullptr, &type), 18);

  // The kinds fold into four numbers: 1 for P2P, 2 for TCP and HTTP, 0 for the two local kinds,
  // and 3 for the rest, including a kind made by a cast.
  const struct {
    DeviceConnectionKind kind;
    int type;
  } cases[] = {
      {DeviceConnectionKind::P2P, 1},
      {DeviceConnectionKind::TCP, 2},
      {DeviceConnectionKind::HTTP, 2},
      {DeviceConnectionKind::LocalLegacy, 0},
      {DeviceConnectionKind::LocalConnection, 0},
      {DeviceConnectionKind::Framing, 3},
      {DeviceConnectionKind::Unknown, 3},
      {static_cast<DeviceConnectionKind>(9), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(deviceConnectionKindName(c.kind));
    // Adding under the same host again makes the newest wrapper the one that is found, so the
    // cases can share dev1.
    session->getUTarvoConnectionManager()->addConnection("dev1",
                                                         std::make_shared<KindWrapper>(c.kind));
    // Without this reset a missing write could go unseen: TCP and HTTP both expect 2, so the value
    // left by the first would satisfy the second.
    type = -1;
    EXPECT_EQ(tarvoConnectionType(handle, "dev1", &type), 0);
    EXPECT_EQ(type, c.type);
  }
  EXPECT_EQ(tarvoConnectionType(handle, "dev2", &type), 18) << "only the named host counts";
}

TEST_F(FetchApiTest, SessionTokenNeedsRoomForAllOfIt) {
  start();
  // A real session is used here because its token is compared and checked by the session itself at
  // the end.
  const std::shared_ptr<TarvoSession> session = TarvoSession::create();
  const TarvoSessionHandle handle = add(session);
  const std::string token = session->getSessionToken();
  ASSERT_EQ(token.size(), 44u);

  // Four spare characters follow the 44 of the token, so a write past the token would replace a
  // "#".
  std::vector<char> buffer(token.size() + 4, '#');
  int length = -1;
  // Room for 43 is one too few. The call fails as a whole: no shortened token, no length, and the
  // buffer unchanged.
  EXPECT_EQ(
      tarvoGetSessionToken(handle, buffer.data(), static_cast<int>(token.size()) - 1, &length), 18);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), '#'));
  EXPECT_EQ(tarvoGetSessionToken(handle, buffer.data(), -1, &length), 18);

  // Exactly 44 is enough because no terminator is written. A caller must use the returned length
  // and not treat the buffer as a C string.
  ASSERT_EQ(tarvoGetSessionToken(handle, buffer.data(), static_cast<int>(token.size()), &length),
            0);
  EXPECT_EQ(length, static_cast<int>(token.size()));
  EXPECT_EQ(std::string(buffer.data(), token.size()), token);
  EXPECT_EQ(buffer[token.size()], '#') << "no terminator";
  EXPECT_TRUE(session->checkSessionKey(std::string(buffer.data(), length)));
}

TEST_F(FetchApiTest, ProtocolPrefixesListTheUsersSkinsThenTheResourceDirectorys) {
  start();
  char** list = nullptr;
  int count = -1;
  // The skins directory does not exist yet. That is logged as a warning, and the call still
  // succeeds with an empty list.
  ASSERT_EQ(tarvoGetProtocolPrefixes(&list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(takeList(list, count).empty());
  EXPECT_GE(lines_->containing(LogLevel::warn,
                               "directory iterator throwed an exception when trying to iterate "
                               "throug " +
                                   home_.dataFile("skins")),
            1)
      << lines_->text();

  for (const char* skin : {"tarvo", "acme"}) {
    fs::create_directories(home_.dataFile("skins") + "/" + skin);
  }
  std::ofstream(home_.dataFile("skins") + "/notes.txt") << "a file counts too\n";
  TempDir resources;
  fs::create_directories(resources.file("skins/brand"));
  // From here the second source exists too. TearDown clears the override.
  CommonEnvironment::instance()->setStaticResourceDirOverride(resources.path());

  ASSERT_EQ(tarvoGetProtocolPrefixes(&list, &count), 0);
  const std::vector<std::string> names = takeList(list, count);
  // The size must be certain before begin() + 3 is formed below.
  ASSERT_EQ(names.size(), 4u);
  // Directory iteration has no set order, so the first three names are compared as a set. What is
  // fixed is that the user's entries come before the resource directory's.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 3),
            (std::set<std::string>{"tarvo", "acme", "notes.txt"}));
  EXPECT_EQ(names.back(), "brand");
}

TEST_F(FetchApiTest, DefaultStaticResourcesGoWhereAsked) {
  start();
  // A null target means the data directory, as the files checked next show.
  ASSERT_EQ(tarvoInstallDefaultStaticResources(nullptr), 0);
  for (const char* file : {"roots/ca.crt", "roots/ca-2016.crt", "roots/cacert.pem",
                           "users/guest.crt", "users/guest.key"}) {
    EXPECT_TRUE(fs::is_regular_file(home_.dataFile(file))) << file;
  }
  TempDir target;
  ASSERT_EQ(tarvoInstallDefaultStaticResources(target.path().c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(target.file("users/guest-2016.key")));

  // A regular file sits at the target path, so no folders can be made beneath it and the call
  // reports 18.
  std::ofstream(target.file("blocked")) << "a file where a folder should go\n";
  EXPECT_EQ(tarvoInstallDefaultStaticResources(target.file("blocked").c_str()), 18);
}

// Discovery broadcasts: it runs inside a fresh network namespace whose only interface is
// loopback, where the fake device answers.
TEST_F(FetchApiTest, LocalDevicesListsWhatAnswersOnTheNetwork) {
  std::string why;
  if (!testing::canUseNamespaces(why)) GTEST_SKIP() << why;
  // An ASSERT inside the lambda leaves just the lambda. The return value tells whether it could
  // run in a namespace; if not, the test is skipped with the reason in why.
  const bool ran = testing::runInFreshNetns(
      [&] {
        // Port 0 leaves the choice of port to the system, so the configuration can be written only
        // after the device has started and its real port is known.
        testing::FakeDevice device(0, "127.0.0.1");
        testing::DiscoveryResponder::Settings settings;
        settings.id = "112233445566";
        testing::DiscoveryResponder responder(settings);
        responder.attach(device);
        ASSERT_TRUE(device.start()) << device.lastError();
        writeConfiguration({"logSetting=*.info", "localDiscoveryInterval=50",
                            "localDiscoveryMaxRetries=2", "localDiscoveryTimeout=300",
                            "uDevicePort=" + std::to_string(device.port())});
        ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);

        char** list = nullptr;
        int count = -1;
        ASSERT_EQ(tarvoGetLocalDevices(&list, &count), TARVO_OK);
        EXPECT_EQ(takeList(list, count), std::vector<std::string>{"112233445566"});
        EXPECT_GE(responder.requests(), 1);

        responder.setMode(testing::DiscoveryResponder::Mode::silent);
        // The earlier array was freed by takeList, so the pointer is cleared. Finding nothing must
        // still hand out a real array, holding just the closing null, which the caller frees.
        list = nullptr;
        count = -1;
        ASSERT_EQ(tarvoGetLocalDevices(&list, &count), TARVO_OK) << "none found is no failure";
        EXPECT_EQ(count, 0);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(takeList(list, count).empty());
        // The library is shut down inside the lambda, while the namespace and the device it talks
        // to are still there.
        tarvoShutdown();
        device.stop();
      },
      why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace tarvo::test
