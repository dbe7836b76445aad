// The firmware pages: version comparison, the bundle's image and version, the check, the
// perform page starting the service, the poll's truthful "update_active" and its abort, and
// the on-demand driver installation with its session-key check.
#include "app/client/impl/magic/commands/firmware_pages.h"

#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/firmware/firmware_updater_service.h"
#include "app/client/impl/guirep/guirep_manager.h"
#include "bundles/zip_maker.h"
#include "http_files/http_file_server.h"
#include "magic_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/http_client/curl/curl_client.h"

namespace tarvo::test {
namespace {

// Strips the callback wrapper and parses what is left. For "cb({})" the bracket is at index 2 and
// the size is 6, so the text is 6 - 2 - 2 = 2 characters from index 3, "{}". A malformed body is a
// non-fatal failure that returns a null value, so the caller's own checks still run.
Json::Value parseJsonp(const std::string& body) {
  const std::size_t open = body.find('(');
  Json::Value value;
  if (open == std::string::npos || body.empty() || body.back() != ')') {
    ADD_FAILURE() << "not JSONP: " << body;
    return value;
  }
  const std::string text = body.substr(open + 1, body.size() - open - 2);
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << body;
  return value;
}

// Gives each test its own FirmwareUpdaterService and makes the pages use it, so a test can set up
// the bundle on disk, call a page and then look at the same service object.
class FirmwarePagesTest : public MagicTest {
 protected:
  void SetUp() override {
    MagicTest::SetUp();
    FirmwareUpdaterOptions options;
    options.announcementPort = 0;
    service_ = std::make_shared<FirmwareUpdaterService>(options);
    setFirmwareServiceSourceForTesting([this] { return service_; });
  }
  void TearDown() override {
    // The source goes first: its lambda holds this fixture's pointer, and pages should not obtain
    // a service that is being stopped.
    setFirmwareServiceSourceForTesting(nullptr);
    service_->stop();
    MagicTest::TearDown();
  }
  std::string firmwareDir(const std::string& host = "dev1") const {
    return dataDir() + "/html_dd/" + host + "/firmware";
  }
  // Only writes, never deletes: with withImage false, a firmware.bin from an earlier call stays in
  // place. A test that needs a missing image must clear firmwareDir() first.
  void bundleFirmware(const std::string& version, bool withImage = true) {
    write(firmwareDir() + "/version.txt", version);
    if (withImage) write(firmwareDir() + "/firmware.bin", std::string(64, '\x5a'));
  }
  // The extra text is appended as it stands, so it has to begin with "&". The rfind with position
  // 0 is a prefix test: the callback must be the very first thing in the body.
  Json::Value poll(const std::string& extra = std::string()) {
    const Answer a = fetch("tarvo://self/poll_update_status_jsonp?callback=cb" + extra);
    EXPECT_EQ(a.result, handled);
    EXPECT_EQ(a.mimeType, "application/javascript");
    EXPECT_EQ(a.body.rfind("cb(", 0), 0u) << a.body;
    return parseJsonp(a.body);
  }

  std::shared_ptr<FirmwareUpdaterService> service_;
};

TEST(FirmwareVersions, CompareAndCheck) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // Parts compare as numbers, so 10 beats 9, and missing parts count as zero. An empty part is
  // skipped, not read as zero: "1..2" equals "1.2", whereas 1.0.2 would be lower. Signs are
  // accepted, so -1 ranks below 0. The last row is the largest 32-bit signed value; one more must
  // throw, as the list below shows.
  const Row rows[] = {{"1.10", "1.9", 1},    {"1.2", "1.2.0", 0}, {"2", "1.99.99", 1},
                      {"1.9", "1.10", -1},   {"1..2", "1.2", 0},  {"+1.-1", "1.0", -1},
                      {"2147483647", "1", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(HtmlDdFirmwareUpdate::compareVersions(row.a, row.b), row.expected);
  }
  // A part must be a number to its last character: trailing letters, a lone sign and an inner
  // space all throw instead of being cut short.
  for (const char* bad : {"1.a", "1.2x", "2147483648", "-", "1. 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(HtmlDdFirmwareUpdate::compareVersions(bad, "1.0"), std::exception);
  }
}

TEST_F(FirmwarePagesTest, CheckForUpdate) {
  struct Row {
    std::string version;
    bool image;
    std::string current;
    std::string shouldUpdate;
    std::string newVersion;
  };
  // "1.a" cannot be compared, so no update is offered, yet its text is still reported. Surrounding
  // white space is trimmed before comparing and reporting. Without an image the version is
  // withheld altogether.
  const Row rows[] = {
      {"1.10", true, "1.9", "true", "1.10"},        {"1.2", true, "1.2.0", "false", "1.2"},
      {"2", true, "1.99.99", "true", "2"},          {"1.a", true, "1.0", "false", "1.a"},
      {" 1.2.3\r\n", true, "1.2", "true", "1.2.3"}, {"9.9", false, "1.0", "false", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // Without this the "9.9" row would still find the image of the row before it and offer an
    // update.
    std::filesystem::remove_all(firmwareDir());
    bundleFirmware(row.version, row.image);
    const Answer a =
        fetch("tarvo://self/check_for_update_jsonp?host=dev1&currentVersion=" + row.current +
              "&callback=cb");
    EXPECT_EQ(a.mimeType, "application/javascript");
    const Json::Value v = parseJsonp(a.body);
    // Holds for every row, even when the comparison fails; that failure shows only in the log line
    // checked after the loop.
    EXPECT_EQ(v["check_ok"], true) << a.body;
    EXPECT_EQ(v["should_update"].asBool() ? "true" : "false", row.shouldUpdate) << a.body;
    EXPECT_EQ(v["new_version"].asString(), row.newVersion);
  }
  EXPECT_TRUE(logged(LogLevel::warn,
                     "Could not compare html dd firmware version '1.a' with installed verrsion "
                     "'1.0'"));

  // A version text with a quote stays inside its JSON string.
  std::filesystem::remove_all(firmwareDir());
  // Unescaped, the quote and brace would close the string and the object early, and the parse
  // would fail.
  bundleFirmware("1\"}");
  const Answer quoted =
      fetch("tarvo://self/check_for_update_jsonp?host=dev1&currentVersion=1&callback=cb");
  EXPECT_EQ(parseJsonp(quoted.body)["new_version"].asString(), "1\"}");

  // A host that is no device name never reaches the file system.
  const Answer outside =
      fetch("tarvo://self/check_for_update_jsonp?host=..%2F..&currentVersion=0&callback=cb");
  EXPECT_EQ(parseJsonp(outside.body)["should_update"], false);

  // A missing parameter: the error page.
  const Answer missing = fetch("tarvo://self/check_for_update_jsonp?host=dev1");
  EXPECT_NE(missing.body.find("currentVersion"), std::string::npos);
}

// The steps share one service and build on each other: each poll reads the state left by the
// perform request before it, so their order matters.
TEST_F(FirmwarePagesTest, PerformAndPoll) {
  // Before any start: 0/0/0 and not active.
  Json::Value v = poll();
  EXPECT_EQ(v["update_active"], false);
  EXPECT_EQ(v["state"].asInt(), 0);
  EXPECT_EQ(v["progress"].asInt(), 0);
  EXPECT_EQ(v["max"].asInt(), 0);

  // An older image: state 10, not active.
  bundleFirmware("1.0");
  Answer a = fetch(
      "tarvo://self/"
      "perform_firmware_update?host=dev1&currentVersion=1.1&macAddr=02:00:00:00:00:01");
  EXPECT_EQ(a.result, handled);
  EXPECT_EQ(a.mimeType, "text/html");
  EXPECT_NE(a.body.find("No newer firmware"), std::string::npos) << a.body;
  v = poll();
  // The refusal still came as a handled HTML page; the poll learns of it through the service's
  // state.
  EXPECT_EQ(v["state"].asInt(), FirmwareState::notNewer);
  EXPECT_EQ(v["update_active"], false);

  // A newer image without a valid MAC: the service refuses the start (state 6), not active.
  bundleFirmware("2.0");
  a = fetch("tarvo://self/perform_firmware_update?host=dev1&currentVersion=1.1&macAddr=nonsense");
  v = poll();
  EXPECT_EQ(v["state"].asInt(), FirmwareState::failed);
  EXPECT_EQ(v["update_active"], false);

  // A newer image with the device's MAC: the updater runs, waiting for the device.
  a = fetch(
      "tarvo://self/"
      "perform_firmware_update?host=dev1&currentVersion=1.1&macAddr=02:00:00:00:00:01");
  // Same request as for the older image; only the bundle differs, 2.0 now being above 1.1. The
  // failed state left by the bad MAC does not block a new start.
  EXPECT_NE(a.body.find("Sending firmware 2.0"), std::string::npos) << a.body;
  // Fatal, because the polls and the abort below mean nothing without an updater.
  ASSERT_TRUE(service_->updater());
  v = poll();
  EXPECT_TRUE(firmwareStateRunning(v["state"].asInt())) << v;
  EXPECT_EQ(v["update_active"], true);

  // "Abort" is not "abort".
  v = poll("&action=Abort");
  EXPECT_EQ(v["update_active"], true);
  v = poll("&action=abort");
  // The answer to the aborting poll itself already carries the new state, so no second poll or
  // wait is needed.
  EXPECT_EQ(v["state"].asInt(), FirmwareState::aborted);
  EXPECT_EQ(v["update_active"], false);
}

// ---- on-demand driver installation

class InstallHtmlDdTest : public MagicTest {
 protected:
  void SetUp() override {
    MagicTest::SetUp();
    std::filesystem::create_directories(served_.path());
    // The archive has no extension because its file name is the path that the download asks for.
    ASSERT_TRUE(tarvo::testing::writeZip(
        served_.path() + "/html_dd",
        {tarvo::testing::member("tarvo/utarvo_queries.xml", "<utarvo_queries/>"),
         tarvo::testing::member("static/index.html", "<html/>")}));
    // Downloads from "http://<device>/html_dd" go to the file double.
    const std::string base = server_.url("");
    GuiRepManager::instance().setSubmitterForTesting([base](const HttpRequest& request) {
      HttpRequest local = request;
      const std::size_t path = local.url.find("/html_dd");
      local.url = base + local.url.substr(path);
      return CurlClient().submit(local);
    });
  }
  void TearDown() override {
    // The manager is a singleton that outlives the fixture; a submitter left behind would send
    // later tests' downloads to a server that is gone.
    GuiRepManager::instance().resetForTesting();
    MagicTest::TearDown();
  }
  TempDir served_;
  // Must stay below served_, whose path it needs at construction and which has to outlive it.
  tarvo::testing::HttpFileServer server_{served_.path()};
};

TEST_F(InstallHtmlDdTest, KeyCheckedAndOneDownloadWithinTheTimeLimit) {
  // A wrong key: no page at all, nothing fetched.
  Answer a = fetch("tarvo://self/install_html_dd?host=dev1&session_key=wrong&callback=cb");
  EXPECT_EQ(a.result, failed);
  EXPECT_TRUE(a.body.empty()) << a.body;
  EXPECT_EQ(server_.requestCount("/html_dd"), 0u);

  // Both rounds must report success, but the count after the loop allows one download: the second
  // request is answered from the first installation.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    a = fetch("tarvo://self/install_html_dd?host=dev1&session_key=key-1&callback=cb");
    EXPECT_EQ(a.result, handled);
    EXPECT_EQ(a.mimeType, "application/javascript");
    EXPECT_EQ(a.body, "cb({ \"success\": true })");
  }
  EXPECT_EQ(server_.requestCount("/html_dd"), 1u);
  // Checked without waiting, so the archive has to be unpacked by the time the answers are back.
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/html_dd/dev1/tarvo/utarvo_queries.xml"));

  // Missing key: the missing-parameter page.
  a = fetch("tarvo://self/install_html_dd?host=dev1");
  EXPECT_NE(a.body.find("session_key"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::test
