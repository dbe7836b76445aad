#include "app/client/impl/html_dd/html_dd_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "base/error_catalogue.h"
#include "bundles/zip_maker.h"
#include "http_files/http_file_server.h"
#include "support/cache_session.h"
#include "support/config_fixture.h"
#include "support/counting_connection.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/http_client/curl/curl_client.h"
#include "util/util.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HttpFileServer;
using testing::member;

// The name goes into the XML unescaped, so callers must pass text without quotes, ampersands or
// angle brackets.
std::string document(const std::string& queryName) {
  return "<utarvo_queries><query id=\"1\" name=\"" + queryName +
         "\"><request/><response/></query></utarvo_queries>";
}

// A driver's query document names one query; which one tells the bundles apart.
bool hasQuery(const std::shared_ptr<HtmlDeviceDriver>& driver, const std::string& name) {
  // The status is needed for the call but ignored; a null driver simply counts as not having the
  // query.
  int status = 0;
  return driver && driver->getQueryModel("tarvo://x/" + name, status) != nullptr;
}

// Ties together one data home, one temp folder, one session and one server per test. Managers are
// locals of the test bodies, so they are gone before TearDown resets the shared repository.
class HtmlDDManagerTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    configure({});
    GuiRepManager::instance().resetForTesting();
    // The folder must exist before serveBundle writes the zip into it.
    fs::create_directories(served());
    serveBundle("announced.json");
  }
  void TearDown() override {
    GuiRepManager::instance().resetForTesting();
    FreshLogTest::TearDown();
  }
  // Call this before building a manager: the constructor already acts on the installation option
  // and logs about it, and the log is reset here too, so earlier messages are no longer there to
  // check.
  void configure(std::initializer_list<std::string> lines) {
    configuration_ = std::make_unique<test::TestConfiguration>(lines);
    resetLog({"BROWSER.all"});
  }
  std::string served() const { return dir_.file("served"); }
  // The bundle the announced location serves.
  void serveBundle(const std::string& queryName) {
    // The zip is stored as plain "dd" so that its path matches the announced URL "/dd". Calling
    // this again replaces the bundle for later downloads. A failed ASSERT leaves just this helper,
    // not the calling test.
    ASSERT_TRUE(testing::writeZip(served() + "/dd",
                                  {member("tarvo/utarvo_queries.xml", document(queryName)),
                                   member("static/index.html", "<html/>")}));
  }
  // A default bundle beside the served one; its locator.
  HtmlDDManager::DefaultBundleLocator defaultBundle() {
    const std::string path = dir_.file("default_html_dd.zip");
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(
        testing::writeZip(path, {member("tarvo/utarvo_queries.xml", document("default.json"))}));
    // The path is captured by value, since the manager calls the locator long after this function
    // has returned. Returning true means a bundle was found and fileUrl is filled in.
    return [path](const std::string&, std::string& fileUrl) {
      fileUrl = "file://" + path;
      return true;
    };
  }
  // The device `host` is connected and announces its driver location and version.
  void connect(const std::string& host, const std::string& version = "v1") {
    // No device is contacted: the host is just the key under which the connection is registered,
    // and the announced URL leads to the local server. Connecting the same host again with another
    // version is how tests simulate a device whose bundle changed.
    auto connection = std::make_shared<test::CountingConnection>();
    connection->setCustomUrl(server_.url("/dd"));
    connection->setMicroVersion(version);
    session_->getUTarvoConnectionManager()->addConnection(
        host, std::make_shared<UTarvoGspConnection>(connection));
  }
  // Without the thread, queued checks stay queued until a test calls runOneUpdate, which makes
  // pendingUpdates predictable. A null locator means there is no default bundle.
  std::unique_ptr<HtmlDDManager> manager(bool thread = false,
                                         HtmlDDManager::DefaultBundleLocator locator = nullptr) {
    HtmlDDManager::Options options;
    options.startUpdateThread = thread;
    options.defaultBundle = std::move(locator);
    return std::make_unique<HtmlDDManager>("HtmlDDManager-test", session_, std::move(options));
  }
  std::string installDir(const std::string& host) const {
    return home_.dataDir() + "/html_dd/" + host;
  }

  test::TestDataHome home_;
  // Must stay declared before server_, whose initialiser calls dir_.file. Destruction runs in
  // reverse, so the server goes before the folder it serves from.
  test::TempDir dir_;
  std::unique_ptr<test::TestConfiguration> configuration_;
  std::shared_ptr<test::CacheSession> session_ = std::make_shared<test::CacheSession>();
  HttpFileServer server_{dir_.file("served")};
};

// ---- cache

TEST_F(HtmlDDManagerTest, AUrlWithoutHostGivesNothingAndLeavesTheStatus) {
  auto drivers = manager();
  // An arbitrary value no code path would set, so finding it unchanged proves that status was not
  // written.
  int status = -7;
  std::string error;
  EXPECT_FALSE(drivers->getDriver("no host here", status, error));
  EXPECT_EQ(status, -7);
  EXPECT_EQ(capture->count(LogLevel::error, "is not a valid url, it has no host part"), 1);
  // Without a host there is nothing to check later, so the queue stays empty.
  EXPECT_EQ(drivers->pendingUpdates(), 0u);
}

TEST_F(HtmlDDManagerTest, TheFirstRequestInstallsFromTheAnnouncedLocationAndTheSecondIsCached) {
  connect("dev1", "hw7");
  auto drivers = manager();
  int status = 0;
  std::string error;
  const auto first = drivers->getDriver("tarvo://dev1/announced.json", status, error);
  ASSERT_TRUE(first);
  EXPECT_TRUE(hasQuery(first, "announced.json"));
  EXPECT_EQ(first->getStaticDir(), installDir("dev1") + "/static");
  // Checked with ASSERT because the next line indexes the first element.
  ASSERT_EQ(server_.targets().size(), 1u);
  EXPECT_NE(server_.targets()[0].find("&hwVersion=hw7"), std::string::npos);
  EXPECT_TRUE(capture->logged(LogLevel::trace, "Created and cached html dd for dev1"));
  // Handing out the driver queued a check, and with no update thread nothing takes it off.
  EXPECT_EQ(drivers->pendingUpdates(), 1u);
  status = 0;

  // Another path on the same host: the cache goes by host, so the same driver object comes back
  // without a second download.
  const auto second = drivers->getDriver("tarvo://dev1/other", status, error);
  EXPECT_EQ(second, first);
  EXPECT_EQ(server_.requestCount("/dd"), 1u);
  EXPECT_TRUE(capture->logged(LogLevel::trace, "Using cached html dd for tarvo://dev1/other"));
  EXPECT_EQ(drivers->pendingUpdates(), 1u) << "one check per host waits";
  EXPECT_EQ(status, 0);
}

TEST_F(HtmlDDManagerTest, ADriverWhoseFilesWentIsDroppedAndInstalledAgainInTheSameCall) {
  connect("dev1");
  auto drivers = manager();
  int status = 0;
  std::string error;
  const auto first = drivers->getDriver("tarvo://dev1/", status, error);
  ASSERT_TRUE(first);
  // Takes the files away behind the cached driver's back; the next request has to notice this
  // instead of returning a driver with nothing on disk.
  fs::remove_all(installDir("dev1"));
  GuiRepManager::instance().resetForTesting();  // the repository's download time limit passed
  const auto second = drivers->getDriver("tarvo://dev1/", status, error);
  ASSERT_TRUE(second);
  // Comparing addresses is reliable here because first still keeps the old driver alive, so the
  // new one cannot reuse its memory.
  EXPECT_NE(second, first);
  EXPECT_TRUE(capture->logged(LogLevel::info, "Cached HTML dd was removed for host dev1"));
  EXPECT_TRUE(fs::exists(installDir("dev1") + "/tarvo/utarvo_queries.xml"));
  EXPECT_EQ(server_.requestCount("/dd"), 2u);
}

TEST_F(HtmlDDManagerTest, WithoutCachedConnectionTheDefaultLocationIsTried) {
  // Nothing listens on port 80 of the loopback address, so the default location fails at once.
  auto drivers = manager();
  int status = 0;
  std::string error;
  // This manager has no default bundle, so the download error itself reaches the caller through
  // status.
  EXPECT_FALSE(drivers->getDriver("tarvo://127.0.0.1/", status, error));
  EXPECT_TRUE(capture->logged(LogLevel::warn,
                              "No cached connection for 127.0.0.1 - any HTML DD override "
                              "directive from device has been lost and default HTML DD will be "
                              "used"));
  EXPECT_EQ(status, GUIREP_DOWNLOAD_FAIL);
  // The expected text stops after "lang=", which keeps the test independent of the language in
  // use.
  EXPECT_TRUE(capture->logged(LogLevel::error,
                              "html dd installation for tarvo://127.0.0.1/ failed. "
                              "ec=" +
                                  std::to_string(GUIREP_DOWNLOAD_FAIL) +
                                  " [http://127.0.0.1/html_dd?lang="));

  // With a default bundle the failed download falls back to it.
  auto withDefault = manager(false, defaultBundle());
  // Clears the failure left by the first manager before the variable is used again.
  status = 0;
  const auto driver = withDefault->getDriver("tarvo://127.0.0.1/", status, error);
  ASSERT_TRUE(driver);
  EXPECT_TRUE(hasQuery(driver, "default.json"));
}

TEST_F(HtmlDDManagerTest, TwoFirstRequestsAtOnceBothGetADriver) {
  connect("dev1");
  // Holds the first download open long enough for the second request to arrive while nothing is
  // cached yet.
  server_.setDelay(std::chrono::milliseconds(100));
  auto drivers = manager();
  std::shared_ptr<HtmlDeviceDriver> got[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot and the slots are read after the joins, so they need no lock.
    threads[i] = std::thread([&, i] {
      int status = 0;
      std::string error;
      got[i] = drivers->getDriver("tarvo://dev1/", status, error);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  ASSERT_TRUE(got[1]);
  int status = 0;
  std::string error;
  const auto cached = drivers->getDriver("tarvo://dev1/", status, error);
  EXPECT_TRUE(cached == got[0] || cached == got[1]) << "one of them is the cached entry";
  // How many downloads the race caused is left open; what matters is that a further request adds
  // none.
  const std::size_t downloads = server_.requestCount("/dd");
  EXPECT_EQ(drivers->getDriver("tarvo://dev1/", status, error), cached);
  EXPECT_EQ(server_.requestCount("/dd"), downloads);
}

// ---- configuration

TEST_F(HtmlDDManagerTest, NeverInstallsNothingAndStartsNoThread) {
  configure({"deviceDriverInstallation=never"});
  connect("dev1");
  // The thread is asked for, but the "never" setting overrides the option.
  auto drivers = manager(true);
  EXPECT_FALSE(drivers->backgroundUpdates());
  EXPECT_FALSE(drivers->hasUpdateThread());
  EXPECT_TRUE(capture->logged(
      LogLevel::info, "Background check for HTML DD updates disabled as per configuration"));
  int status = 0;
  std::string error;
  EXPECT_FALSE(drivers->getDriver("tarvo://dev1/", status, error));
  // With installation forbidden and nothing on disk, the caller gets an error status as well as a
  // null driver.
  EXPECT_EQ(status, GUIREP_BAD_STRUCTURE);
  EXPECT_TRUE(capture->logged(LogLevel::info,
                              "Installation necessary as no HTML device driver cached on "
                              "filesystem for url tarvo://dev1/"));
  EXPECT_EQ(server_.requestCount("/dd"), 0u);
}

TEST_F(HtmlDDManagerTest, ForceDefaultInstallsOnlyTheDefaultBundle) {
  configure({"deviceDriverInstallation=force-default"});
  connect("dev1");
  auto drivers = manager(true, defaultBundle());
  EXPECT_FALSE(drivers->hasUpdateThread());
  int status = 0;
  std::string error;
  const auto driver = drivers->getDriver("tarvo://dev1/", status, error);
  ASSERT_TRUE(driver);
  EXPECT_TRUE(hasQuery(driver, "default.json"));
  EXPECT_EQ(server_.requestCount("/dd"), 0u) << "what the device announced is not used";

  // A new host, because dev1 already has the default bundle installed on disk and could hide the
  // missing locator.
  connect("dev2");
  auto withoutDefault = manager(true);
  // Another marker value: this failure is reported through the log and the null result, and status
  // stays as it was.
  status = -3;
  EXPECT_FALSE(withoutDefault->getDriver("tarvo://dev2/", status, error));
  EXPECT_EQ(status, -3);
  EXPECT_TRUE(capture->logged(LogLevel::error,
                              "Force default config option set but no default html dd bundle "
                              "found for tarvo://dev2/"));
}

TEST_F(HtmlDDManagerTest,
       ABackgroundCheckInstallsTheBundleOfAChangedVersionAndKeepsTheCachedDriver) {
  connect("dev1", "v1");
  auto drivers = manager();
  int status = 0;
  std::string error;
  const auto cached = drivers->getDriver("tarvo://dev1/", status, error);
  ASSERT_TRUE(cached);
  ASSERT_EQ(drivers->pendingUpdates(), 1u);

  // From here on the server holds different content and the device announces v2, while the queued
  // check and the cached driver date from v1.
  serveBundle("newer.json");
  connect("dev1", "v2");
  GuiRepManager::instance().resetForTesting();  // the repository's download time limit passed
  // Runs the queued check on the test thread, so its effects can be examined as soon as it
  // returns.
  ASSERT_TRUE(drivers->runOneUpdate());
  EXPECT_TRUE(capture->logged(LogLevel::trace,
                              "HTML DD meta data changed for tarvo://dev1/, old = "
                              "[v1], new = [v2, " +
                                  server_.url("/dd?lang=")));
  // Entry 0 is the first installation and entry 1 the check, which must carry the new version.
  ASSERT_EQ(server_.targets().size(), 2u);
  EXPECT_NE(server_.targets()[1].find("&hwVersion=v2"), std::string::npos);
  std::string installed;
  ASSERT_TRUE(readFileToString(installDir("dev1") + "/tarvo/utarvo_queries.xml", installed));
  EXPECT_NE(installed.find("newer.json"), std::string::npos);

  // The disk now holds newer.json, yet the cached driver is the same object and goes on answering
  // from the document it loaded earlier. Code already using a driver therefore doesn't see it
  // change.
  const auto after = drivers->getDriver("tarvo://dev1/", status, error);
  EXPECT_EQ(after, cached);
  EXPECT_TRUE(hasQuery(after, "announced.json"));
}

TEST_F(HtmlDDManagerTest, TheUpdateThreadChecksHandedOutDrivers) {
  connect("dev1", "v1");
  auto drivers = manager(true);
  ASSERT_TRUE(drivers->hasUpdateThread());
  int status = 0;
  std::string error;
  ASSERT_TRUE(drivers->getDriver("tarvo://dev1/", status, error));
  connect("dev1", "v2");
  // The first check may have run before the version changed; later hand-outs queue more (the
  // repository's download time limit is taken as passed before each).
  EXPECT_TRUE(test::waitUntil([&] {
    GuiRepManager::instance().resetForTesting();
    drivers->getDriver("tarvo://dev1/", status, error);
    // The list cannot be empty, since the first getDriver above had to download. The hand-out's
    // result is ignored; it is made to queue another check.
    return server_.targets().back().find("&hwVersion=v2") != std::string::npos;
  }));
}

// ---- lifetime

TEST_F(HtmlDDManagerTest, AManagerWhoseThreadWaitsIsDestroyedPromptly) {
  auto drivers = manager(true);
  ASSERT_TRUE(drivers->hasUpdateThread());
  // Nothing was handed out, so the thread is waiting on an empty queue and the destructor has to
  // wake it before joining.
  drivers.reset();  // a hang here ends the test by its time limit
  EXPECT_TRUE(capture->logged(LogLevel::trace, "+HtmlDDManager dtor"));
}

TEST_F(HtmlDDManagerTest, DestructionWaitsForADownloadInProgressUntilItsTimeLimit) {
  CurlClient::Limits limits;
  // A transfer that is too slow for one second is given up, which bounds how long the stalled
  // download can last.
  limits.lowSpeedSeconds = 1;
  GuiRepManager::instance().setSubmitterForTesting([limits](const HttpRequest& request) {
    CurlClient client(limits);
    return client.submit(request);
  });
  connect("dev1");
  auto drivers = manager(true);
  int status = 0;
  std::string error;
  ASSERT_TRUE(drivers->getDriver("tarvo://dev1/", status, error));
  // The first check must leave the queue before the server starts to stall, so that the later
  // hand-out can queue a new one.
  ASSERT_TRUE(test::waitUntil([&] { return drivers->pendingUpdates() == 0; }));
  server_.setAnswer("/dd", HttpFileServer::Answer::Stall);
  GuiRepManager::instance().resetForTesting();
  // Installed again after the reset so that the short limit surely applies to the stalled request.
  GuiRepManager::instance().setSubmitterForTesting([limits](const HttpRequest& request) {
    CurlClient client(limits);
    return client.submit(request);
  });
  ASSERT_TRUE(drivers->getDriver("tarvo://dev1/", status, error));
  // The hand-out above comes from the cache and downloads nothing, so this further request is the
  // update thread's. Once the server has seen it, the download is in progress.
  ASSERT_TRUE(test::waitUntil([&] { return server_.requestCount("/dd") >= 2; }));
  const auto start = std::chrono::steady_clock::now();
  drivers.reset();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Half of the one-second limit, because the stalled transfer began a little before the clock was
  // started.
  EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the stalled download ran to its limit";
}

TEST_F(HtmlDDManagerTest, ManyHandOutsLeaveOneWaitingCheckPerHost) {
  connect("dev1");
  connect("dev2");
  auto drivers = manager();
  int status = 0;
  std::string error;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(drivers->getDriver("tarvo://dev1/", status, error));
    // The path differs from the dev1 request, but the host alone decides which check is queued.
    // The loop makes 100 hand-outs and leaves two checks.
    ASSERT_TRUE(drivers->getDriver("tarvo://dev2/x", status, error));
  }
  EXPECT_EQ(drivers->pendingUpdates(), 2u);
  // Takes one check off, leaving one. The two hand-outs that follow add the checked host again but
  // not the one still waiting, giving two.
  ASSERT_TRUE(drivers->runOneUpdate());
  ASSERT_TRUE(drivers->getDriver("tarvo://dev1/", status, error));
  ASSERT_TRUE(drivers->getDriver("tarvo://dev2/", status, error));
  EXPECT_EQ(drivers->pendingUpdates(), 2u) << "the checked host may wait once more";
}

// The session's owner lets go while the update thread holds the session: the manager is then
// destroyed on its own thread, which must not wait for itself.
struct ThreadGate {
  // Guards the thread id and the three flags below, which the test thread and the update thread
  // both use.
  std::mutex mutex;
  std::condition_variable changed;
  // Taken when the gate is constructed, so the gate must be created on the test thread.
  std::thread::id testThread = std::this_thread::get_id();
  std::thread::id updateThread;
  bool armed = false;  // from the second check on (the first may run under the cache lock)
  // Set by the update thread once it is stopped inside the session; released is the test's answer
  // that lets it go on.
  bool inThread = false;
  bool released = false;
};

// A session that owns its manager and can stop the update thread in the middle of a check. While
// it is stopped there, the caller's reference keeps the session alive, which lets the test give up
// its own reference first.
class HoldingSession : public test::CacheSession {
 public:
  explicit HoldingSession(std::shared_ptr<ThreadGate> gate) : gate(std::move(gate)) {}
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return manager; }
  std::shared_ptr<UTarvoConnectionManager> getUTarvoConnectionManager() override {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // Other threads pass straight through, and so does the update thread before the gate is armed
    // or after its release. Stopping it under the cache lock would block the test's own getDriver
    // calls.
    if (std::this_thread::get_id() == gate->updateThread && gate->armed && !gate->released) {
      gate->inThread = true;
      gate->changed.notify_all();
      // Waiting gives up the mutex, so the test can read inThread and later set released.
      gate->changed.wait(lock, [this] { return gate->released; });
    }
    // The gate covers just the flags; the base class is called without holding it.
    lock.unlock();
    return test::CacheSession::getUTarvoConnectionManager();
  }
  const std::shared_ptr<ThreadGate> gate;
  std::shared_ptr<HtmlDDManager> manager;
};

TEST_F(HtmlDDManagerTest, AManagerDestroyedOnItsOwnThreadRefusesToJoinItself) {
  auto gate = std::make_shared<ThreadGate>();
  auto session = std::make_shared<HoldingSession>(gate);
  // The thread option is left at its default, and the test depends on this starting the update
  // thread.
  HtmlDDManager::Options options;
  // The locator runs on the update thread during a check: it names the thread to the gate.
  options.defaultBundle = [gate](const std::string&, std::string&) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // The locator also runs on the test thread during the first installation, and that call must
    // not be taken for the update thread.
    if (std::this_thread::get_id() != gate->testThread) {
      gate->updateThread = std::this_thread::get_id();
    }
    gate->changed.notify_all();
    // Reports no default bundle, so installation goes on to the announced location.
    return false;
  };
  session->manager = std::make_shared<HtmlDDManager>("HtmlDDManager-own", session, options);
  connect("dev1");
  // The connection was registered with the fixture's session, but this manager asks its own
  // session, so it has to be registered there as well.
  session->getUTarvoConnectionManager()->addConnection(
      "dev1", session_->getUTarvoConnectionManager()->getConnection("dev1"));
  int status = 0;
  std::string error;
  ASSERT_TRUE(session->manager->getDriver("tarvo://dev1/", status, error));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // A default-constructed id stands for no thread, so this waits until the locator has run on
    // the update thread. The time limit turns a missing check into a failure instead of a hang.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return gate->updateThread != std::thread::id(); }));
    // The driver is cached now, so later checks ask the session outside the cache lock.
    gate->armed = true;
  }
  // A later check stops inside the session until the test has let go of it (hand-outs while
  // the first check still runs queue nothing).
  ASSERT_TRUE(test::waitUntil([&] {
    session->manager->getDriver("tarvo://dev1/", status, error);
    // Locked after getDriver has returned: getDriver may enter the session's overridden method,
    // which takes this same non-recursive mutex.
    std::lock_guard<std::mutex> lock(gate->mutex);
    return gate->inThread;
  }));
  // Watches the session without keeping it alive.
  std::weak_ptr<HoldingSession> watch = session;
  session.reset();  // the update thread holds the last reference now
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // Changed under the mutex so that the waiting thread cannot miss it between testing the flag
    // and going to sleep.
    gate->released = true;
    gate->changed.notify_all();
  }
  EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); }));
  // A weak pointer expires as soon as the last reference is dropped, before the destructors have
  // finished, so the log line is what shows that the manager is gone.
  EXPECT_TRUE(test::waitUntil([&] { return capture->contains("HtmlDDManager-own released"); }));
  EXPECT_TRUE(capture->logged(LogLevel::error, "boost thread: trying joining itself"));
}

// ---- stress

TEST_F(HtmlDDManagerTest, ThreadsAskingWhileBundlesComeAndGoNeitherDeadlockNorCrash) {
  configure({"deviceDriverInstallation=always"});
  const std::vector<std::string> hosts = {"dev1", "dev2", "dev3", "dev4"};
  for (const auto& host : hosts) connect(host);
  auto drivers = manager(true);
  std::atomic<bool> stop{false};
  std::atomic<int> handedOut{0};
  std::vector<std::thread> askers;
  // Eight threads with 20 requests each make 160 in total. The start is shifted by thread number:
  // thread 5 begins at index 5 % 4 = 1, which is dev2, so different hosts are in use at the same
  // time.
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 20 && !stop; ++i) {
        int status = 0;
        std::string error;
        // A request may fail when its files are deleted halfway through an installation, so
        // successes are counted and failures accepted.
        if (drivers->getDriver("tarvo://" + hosts[(t + i) % 4] + "/announced.json", status,
                               error)) {
          ++handedOut;
        }
      }
    });
  }
  std::thread remover([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      std::error_code ignored;
      // The overload with an error code is needed because files may appear or vanish during the
      // removal; an exception leaving the thread would end the whole test program.
      fs::remove_all(installDir(hosts[i % 4]), ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& t : askers) t.join();
  // Set after the askers have been joined, so it cuts short the remover's remaining rounds.
  stop = true;
  remover.join();
  EXPECT_GT(handedOut.load(), 0);
  // Destroyed before the folder is deleted, so that no background check can still be writing
  // there.
  drivers.reset();

  // Afterwards every host can be installed again by a new manager (deletions in the middle of
  // an unpacking may leave a folder the repository takes for unpacked: start clean).
  fs::remove_all(home_.dataDir() + "/html_dd");
  auto again = manager();
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    int status = 0;
    std::string error;
    EXPECT_TRUE(again->getDriver("tarvo://" + host + "/", status, error));
  }
}

// ---- registration

TEST_F(HtmlDDManagerTest, EverySessionGetsAManagerOnceRegistered) {
  // Registered without a default bundle locator; a session still gets its manager.
  registerHtmlDDManagerFactory(nullptr);
  const auto session = TarvoSession::create();
  EXPECT_TRUE(session->getHtmlDDManager());
  // The factory is shared by the whole process, so clearing it keeps later tests unaffected and
  // also shows that a session created afterwards has no manager.
  WebUiHooks::setHtmlDDManagerFactory(nullptr);
  EXPECT_FALSE(TarvoSession::create()->getHtmlDDManager());
}

}  // namespace
}  // namespace tarvo
