/*
 * Checks how the HTML driver bundle of a device is located, installed, parsed and loaded. A
 * descriptor turns a device URL, a hardware version and an optional override into a download URL
 * and into paths below a base directory. A manifest reader checks a JSON file, and a driver loads
 * the query document and manifest from the install folder of its descriptor. Most tests work on
 * strings or on bundles written by hand into a temporary data directory; the last one fetches a
 * zip from a local HTTP server and loads the result.
 */
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/html_dd/utarvo_manifest.h"
#include "base/environment_common.h"
#include "base/error_catalogue.h"
#include "base/version.h"
#include "bundles/zip_maker.h"
#include "http_files/http_file_server.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::member;

// Two queries whose names equal the URL path without its leading slash, which is what the lookups
// through getQueryModel() rely on.
const char kDocument[] =
    "<utarvo_queries>"
    "<query id=\"1\" name=\"ping.json\"><request/><response/></query>"
    "<query id=\"2\" name=\"status.json\"><request/><response/></query>"
    "</utarvo_queries>";

class HtmlDdTest : public test::FreshLogTest {
 protected:
  void SetUp() override { configure({}); }
  // Can be called again in the middle of a test to change settings. The log is reset after the
  // configuration is made, because making one applies a log setting of its own and would undo the
  // capture.
  void configure(std::initializer_list<std::string> lines) {
    configuration_ = std::make_unique<test::TestConfiguration>(lines);
    resetLog({"BROWSER.all"});
  }
  // Takes its arguments in another order than the constructor, and fixes the user agent to an
  // empty string. query() expects exactly that empty value.
  std::shared_ptr<HtmlDeviceDriverDescriptor> descriptor(const std::string& url,
                                                         const std::string& override = "",
                                                         const std::string& hw = "hw1",
                                                         const std::string& language = "en") {
    return std::make_shared<HtmlDeviceDriverDescriptor>(url, language, "", hw, override);
  }
  // The query string a descriptor with default language and user agent must append to its download
  // URL. hw goes in without encoding, so pass only values that need none.
  std::string query(const std::string& hw = "hw1") const {
    return "?lang=en&userAgent=&clientVersion=" + Version::current().toString() +
           "&hwVersion=" + hw;
  }
  // The install folder of "dev1" below the data directory, made.
  std::string bundleDir() {
    const std::string dir = home_.dataDir() + "/html_dd/dev1";
    fs::create_directories(dir);
    return dir;
  }
  // A null manifest means a bundle without one. An earlier manifest.json is removed first, since
  // table tests call this repeatedly on the same folder and a case without manifest would
  // otherwise see the previous one.
  void writeBundle(const std::string& document, const std::string* manifest) {
    const std::string dir = bundleDir();
    fs::create_directories(dir + "/tarvo");
    test::writeFile(dir + "/tarvo/utarvo_queries.xml", document);
    fs::remove(dir + "/manifest.json");
    if (manifest != nullptr) test::writeFile(dir + "/manifest.json", *manifest);
  }

  test::TestDataHome home_;
  test::TempDir dir_;
  std::unique_ptr<test::TestConfiguration> configuration_;
};

// ---- descriptor ----

TEST_F(HtmlDdTest, AnnouncedOverridesAreKeptOnlyForHttpAndHttps) {
  const struct {
    const char* override;
    bool kept;
  } cases[] = {
      {"ftp://x", false},  {"HTTPS://x", false},  {"file:///tmp/local.zip", false},
      {"no colon", false}, {"https://h/p", true}, {"http://h:8080/dd", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override);
    const auto d = descriptor("tarvo://dev1/", c.override);
    EXPECT_EQ(d->hasUrlOverride(), c.kept);
    EXPECT_EQ(d->getUrlOverride(), c.kept ? c.override : "");
    std::string url;
    ASSERT_TRUE(d->getDownloadUrl(url));
    EXPECT_EQ(url, (c.kept ? std::string(c.override) : "http://dev1/html_dd") + query());
    // An empty override means that none was announced, so there is no rejected value to look for
    // in the log.
    if (!c.kept && c.override[0] != '\0') {
      EXPECT_TRUE(capture->logged(LogLevel::trace, std::string("Ignoring invalid override URL '") +
                                                       c.override + "' received from device"));
    }
  }
}

TEST_F(HtmlDdTest, AFileOverrideSetByTheLibraryIsTheDownloadUrlAsItIs) {
  const auto d = descriptor("tarvo://dev1/");
  // The setter skips the scheme filter that the constructor applies to announced values, which is
  // how a file URL can get in. Such a URL also gets no query string.
  d->setUrlOverride("file:///data/default.zip");
  std::string url;
  ASSERT_TRUE(d->getDownloadUrl(url));
  EXPECT_EQ(url, "file:///data/default.zip");
  // The default URL is built from the device's host even while an override is set.
  ASSERT_TRUE(d->getDefaultDownloadUrl(url));
  EXPECT_EQ(url, "http://dev1/html_dd" + query());
}

TEST_F(HtmlDdTest, PathsBelowTheBaseDirectory) {
  // The host alone names the folder: the scheme does not matter and a trailing slash is not
  // needed.
  const auto d = descriptor("ignore://abc");
  std::string path;
  int status = 0;
  ASSERT_TRUE(d->getInstallDir("B", path));
  EXPECT_EQ(path, "B/html_dd/abc");
  ASSERT_TRUE(d->getBundleFilePath("B", path));
  EXPECT_EQ(path, "B/html_dd/abc/html_device_driver.zip");
  ASSERT_TRUE(d->getManifestPath("B", path, status));
  EXPECT_EQ(path, "B/html_dd/abc/manifest.json");
  ASSERT_TRUE(d->getTarvoDir("B", path));
  EXPECT_EQ(path, "B/html_dd/abc/tarvo");
  ASSERT_TRUE(d->getQueryDocumentPath("B", path));
  EXPECT_EQ(path, "B/html_dd/abc/tarvo/utarvo_queries.xml");
  ASSERT_TRUE(d->getStaticDir("B", path));
  EXPECT_EQ(path, "B/html_dd/abc/static");
  ASSERT_TRUE(d->getFirmwareDir("B", path));
  EXPECT_EQ(path, "B/html_dd/abc/firmware");
  EXPECT_EQ(status, 0);
}

TEST_F(HtmlDdTest, AForcedHostIsEveryDevicesFolder) {
  // The forced host replaces the one from the URL, so three different devices end up sharing one
  // install folder.
  configure({"forceGuiRepHost=shared.host"});
  for (const char* url : {"tarvo://dev1/", "tarvo://other/x", "ignore://abc"}) {
    SCOPED_TRACE(url);
    std::string dir;
    ASSERT_TRUE(descriptor(url)->getInstallDir("B", dir));
    EXPECT_EQ(dir, "B/html_dd/shared.host");
  }
  EXPECT_TRUE(capture->logged(LogLevel::info, "Forcing download host to shared.host"));
}

TEST_F(HtmlDdTest, HostsThatAreNoSafeFolderNameAreRefused) {
  // The first four rows have an unusable host in the URL itself. The last two have a good URL and
  // a bad forced host, which shows that the forced value goes through the same check before it
  // becomes part of a path.
  const struct {
    const char* label;
    const char* url;
    const char* forced;
  } cases[] = {
      {"parent", "tarvo://../x", ""},         {"dot", "tarvo://./x", ""},
      {"backslash", "tarvo://a\\b/", ""},     {"no host", "nonsense", ""},
      {"forced a/b", "tarvo://dev1/", "a/b"}, {"forced parent", "tarvo://dev1/", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With an empty value no host is forced, so the host from the URL is used.
    configure({std::string("forceGuiRepHost=") + c.forced});
    const auto d = descriptor(c.url);
    std::string out;
    int status = 0;
    EXPECT_FALSE(d->getInstallDir("B", out));
    EXPECT_FALSE(d->getBundleFilePath("B", out));
    EXPECT_FALSE(d->getManifestPath("B", out, status));
    // Of these path methods only getManifestPath() reports a status, so the structure error shows
    // up there.
    EXPECT_EQ(status, GUIREP_BAD_STRUCTURE);
    EXPECT_FALSE(d->isInstalled("B"));
    EXPECT_TRUE(capture->logged(LogLevel::error, "Malformed URL: "));
    // getHost() and getDownloadUrl() are checked only where the URL is at fault. With a bad forced
    // host the URL still names dev1, and this test claims nothing about them.
    if (c.forced[0] == '\0') {
      EXPECT_FALSE(d->getHost(out));
      EXPECT_FALSE(d->getDownloadUrl(out));
    }
  }
}

// The repository keys its time table by the install folder; without one nothing is retrieved.
TEST_F(HtmlDdTest, ADescriptorWithoutInstallFolderIsNotRetrieved) {
  // The override is an acceptable http URL, so a download location exists and the missing install
  // folder is the one thing that stops the retrieval.
  const auto d = descriptor("tarvo://../x", "http://127.0.0.1:1/html_dd");
  int status = 0;
  std::string error;
  bool downloaded = false;
  // A skipped retrieval counts as success. True therefore does not prove that a bundle is
  // installed.
  EXPECT_TRUE(GuiRepManager::instance().installBundle(home_.dataDir(), d, status, error, downloaded,
                                                      false));
  EXPECT_TRUE(capture->logged(LogLevel::debug, "too little time passed since previous download"));
  EXPECT_FALSE(capture->contains("Retrieving HTML dd"));
  EXPECT_FALSE(fs::exists(home_.dataDir() + "/html_dd"));
}

TEST_F(HtmlDdTest, MetaDataChangesAreVersionAndOverride) {
  // Each comparison varies one field against this descriptor. A different language or user agent
  // is no change; a different hardware version or a lost override is.
  const auto a = descriptor("tarvo://dev1/", "http://h/dd", "hw1", "en");
  EXPECT_FALSE(a->metaDataChanged(*descriptor("tarvo://dev1/", "http://h/dd", "hw1", "de")));
  // Built directly, because descriptor() cannot set a user agent.
  EXPECT_FALSE(a->metaDataChanged(*std::make_shared<HtmlDeviceDriverDescriptor>(
      "tarvo://dev1/", "en", "agent", "hw1", "http://h/dd")));
  EXPECT_TRUE(a->metaDataChanged(*descriptor("tarvo://dev1/", "http://h/dd", "hw2", "en")));
  EXPECT_TRUE(a->metaDataChanged(*descriptor("tarvo://dev1/", "", "hw1", "en")));
}

TEST_F(HtmlDdTest, InstalledNeedsTheTarvoFolderAndTheQueryDocument) {
  const auto d = descriptor("tarvo://dev1/");
  const std::string dir = bundleDir();
  const std::string base = home_.dataDir();
  // The install folder exists here but is empty. Each following step adds one thing, and only the
  // last makes the bundle count as installed.
  EXPECT_FALSE(d->isInstalled(base));
  test::writeFile(dir + "/tarvo", "a file, not a folder");
  EXPECT_FALSE(d->isInstalled(base));
  // The file has to go first, as a folder of the same name cannot be created beside it.
  fs::remove(dir + "/tarvo");
  fs::create_directories(dir + "/tarvo");
  EXPECT_FALSE(d->isInstalled(base));
  test::writeFile(dir + "/tarvo/utarvo_queries.xml", kDocument);
  EXPECT_TRUE(d->isInstalled(base));
}

TEST_F(HtmlDdTest, TheFactoryTakesLanguageAndUserAgentFromTheEnvironment) {
  const auto d = createHtmlDeviceDriverDescriptor("tarvo://dev1/", "");
  EXPECT_EQ(d->getLanguage(), CommonEnvironment::instance()->getLanguage());
  EXPECT_EQ(d->getUserAgent(), CommonEnvironment::instance()->getUserAgent());
  EXPECT_FALSE(d->hasUrlOverride());
  EXPECT_TRUE(
      createHtmlDeviceDriverDescriptor("tarvo://dev1/", "v", "https://x/y")->hasUrlOverride());
  EXPECT_FALSE(d->isInstallationDisabled());
  // The setting is read at the time of the call: the descriptor made before this change now
  // answers differently.
  configure({"deviceDriverInstallation=never"});
  EXPECT_TRUE(d->isInstallationDisabled());
}

// ---- manifest ----

TEST_F(HtmlDdTest, ManifestsAreCheckedMemberByMember) {
  // A null member counts as absent: it is an error for the required manifest_version and harmless
  // for the optional require_session_key. 2.0 is accepted as 2 because it has no fraction.
  // 4294967296 is 2 to the power of 32; cut to 32 bits it would pass as version 0, so it must be
  // refused instead.
  const struct {
    const char* text;
    bool ok;
    const char* error;
    int version;
    bool requireKey;
  } cases[] = {
      {R"({"manifest_version": 2})", true, "", 2, false},
      {R"({"manifest_version": 2.0, "other": [1]})", true, "", 2, false},
      {R"({"manifest_version": 2.5})", false, "manifest_version is not an integral", 0, false},
      {R"({"manifest_version": "2"})", false, "manifest_version is not an integral", 0, false},
      {R"({"manifest_version": null})", false, "missing manifest_version", 0, false},
      {R"({})", false, "missing manifest_version", 0, false},
      {R"({"manifest_version": 4294967296})", false, "manifest_version is out of range", 0, false},
      {R"({"manifest_version": 3, "require_session_key": "yes"})", false,
       "require session key must be a boolean value", 3, false},
      {R"({"manifest_version": 3, "require_session_key": 1})", false,
       "require session key must be a boolean value", 3, false},
      {R"({"manifest_version": 3, "require_session_key": null})", true, "", 3, false},
      {R"({"manifest_version": 3, "require_session_key": true})", true, "", 3, true},
      {R"([1, 2])", false, "manifest is not a JSON object", 0, false},
  };
  const std::string path = dir_.file("manifest.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::writeFile(path, c.text);
    UTarvoManifest manifest;
    int status = 0;
    std::string error;
    EXPECT_EQ(manifest.read(path, status, error), c.ok);
    EXPECT_EQ(status, c.ok ? 0 : MANIFEST_PARSE_ERROR);
    EXPECT_EQ(error, c.error);
    // The version is stored before the session key member is checked, so a manifest rejected for
    // its key still reports 3, while one rejected for its version stays at 0.
    EXPECT_EQ(manifest.manifestVersion, c.version);
    EXPECT_EQ(manifest.requireSessionKey, c.requireKey);
  }
  // JSON that breaks off after the colon. The message is only required to be non-empty, unlike the
  // fixed texts in the table.
  test::writeFile(path, "{\"manifest_version\": ");
  UTarvoManifest manifest;
  int status = 0;
  std::string error;
  EXPECT_FALSE(manifest.read(path, status, error));
  EXPECT_EQ(status, MANIFEST_PARSE_ERROR);
  EXPECT_FALSE(error.empty());
}

// ---- driver ----

TEST_F(HtmlDdTest, ADriverLoadsItsModelsAndManifest) {
  const std::string withKey = R"({"manifest_version": 1, "require_session_key": true})";
  const std::string broken = R"({"manifest_version": "one"})";
  // A bundle without manifest loads and keeps the default of no session key. A manifest that is
  // present but invalid fails the load.
  const struct {
    const char* label;
    const std::string* manifest;
    bool ok;
    bool requireKey;
    int status;
  } cases[] = {
      {"no manifest", nullptr, true, false, -1},
      {"manifest", &withKey, true, true, -1},
      {"rejected manifest", &broken, false, false, MANIFEST_PARSE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeBundle(kDocument, c.manifest);
    HtmlDeviceDriver driver(descriptor("tarvo://dev1/"));
    // Starts at -1 to show that a successful load leaves the status untouched; only the rejected
    // manifest writes to it.
    int status = -1;
    std::string error;
    EXPECT_EQ(driver.load(status, error), c.ok);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(driver.getManifest()->requireSessionKey, c.requireKey);
    EXPECT_EQ(driver.getDataDir(), home_.dataDir());
    EXPECT_EQ(driver.getStaticDir(), home_.dataDir() + "/html_dd/dev1/static");
    // The models stay even when the manifest is rejected.
    EXPECT_TRUE(driver.getQueryModel("tarvo://dev1/ping.json", status));
  }
}

TEST_F(HtmlDdTest, ADocumentThatDoesNotParseFailsTheLoadWithTheReadersMessages) {
  // The query element is never closed, so the reader fails at the mismatched end tag.
  writeBundle("<utarvo_queries><query></utarvo_queries>", nullptr);
  HtmlDeviceDriver driver(descriptor("tarvo://dev1/"));
  int status = 0;
  std::string error;
  EXPECT_FALSE(driver.load(status, error));
  EXPECT_NE(status, 0);
  EXPECT_TRUE(capture->logged(LogLevel::error, "Model parse error in document : "));
  EXPECT_FALSE(driver.getQueryModel("tarvo://dev1/ping.json", status));

  fs::remove_all(bundleDir());
  HtmlDeviceDriver missing(descriptor("tarvo://dev1/"));
  // An arbitrary start value. A missing document leaves it as it was, while a document that does
  // not parse sets a non-zero status, so callers have to go by the return value.
  status = 7;
  EXPECT_FALSE(missing.load(status, error));
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(capture->logged(LogLevel::error, "Could not read XML model file: " + home_.dataDir() +
                                                   "/html_dd/dev1/tarvo/utarvo_queries.xml"));
}

TEST_F(HtmlDdTest, QueryModelsAreLookedUpByTheUrlsPath) {
  writeBundle(kDocument, nullptr);
  HtmlDeviceDriver driver(descriptor("tarvo://dev1/"));
  int status = 0;
  std::string error;
  ASSERT_TRUE(driver.load(status, error));
  // Text after the question mark plays no part in the lookup. An unknown or empty path gives null
  // with status 0, since the URL itself is valid; INVALID_URL is kept for URLs without a slash
  // after the host or without a scheme.
  const struct {
    const char* url;
    bool found;
    int status;
  } cases[] = {
      {"tarvo://dev1/ping.json", true, 0},     {"tarvo://dev1/status.json?json={}", true, 0},
      {"tarvo://dev1/nothing.json", false, 0}, {"tarvo://dev1/", false, 0},
      {"tarvo://dev1", false, INVALID_URL},    {"no url", false, INVALID_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    int lookupStatus = 0;
    EXPECT_EQ(driver.getQueryModel(c.url, lookupStatus) != nullptr, c.found);
    EXPECT_EQ(lookupStatus, c.status);
  }
}

// A device's bundle from its announced server to a loaded driver.
TEST_F(HtmlDdTest, ABundleDownloadedFromTheAnnouncedLocationLoads) {
  // The manager is shared by all tests and remembers download times, so an earlier retrieval could
  // make it skip this one as too soon.
  GuiRepManager::instance().resetForTesting();
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  // The archive is served under the bare name html_dd. Its members have no common top folder, so
  // they unpack straight into the install folder.
  ASSERT_TRUE(
      testing::writeZip(served + "/html_dd", {member("tarvo/utarvo_queries.xml", kDocument),
                                              member("manifest.json", R"({"manifest_version": 1})"),
                                              member("static/index.html", "<html/>")}));
  testing::HttpFileServer server(served);
  const auto d = createHtmlDeviceDriverDescriptor("tarvo://dev1/", "hw7", server.url("/html_dd"));
  int status = 0;
  std::string error;
  bool downloaded = false;
  ASSERT_TRUE(GuiRepManager::instance().installBundle(home_.dataDir(), d, status, error, downloaded,
                                                      false));
  EXPECT_TRUE(downloaded);
  // Asserted before the first target is read, and also proof that one request was enough.
  ASSERT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(server.targets()[0], "/html_dd?lang=" + d->getLanguage() +
                                     "&userAgent=&clientVersion=" + Version::current().toString() +
                                     "&hwVersion=hw7");
  // Uses the same descriptor as the installation, so the driver looks in the folder that was just
  // filled.
  HtmlDeviceDriver driver(d);
  ASSERT_TRUE(driver.load(status, error));
  EXPECT_EQ(driver.getManifest()->manifestVersion, 1);
  EXPECT_TRUE(fs::exists(driver.getStaticDir() + "/index.html"));
}

}  // namespace
}  // namespace tarvo
