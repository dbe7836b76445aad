/*
 * Exercises the installation of zipped bundles from a local file or an HTTP server into a folder
 * under a temporary base directory. A descriptor names the bundle and its URL; GuiRepManager
 * decides whether to fetch at all and can try a fallback, and GuiRepRetriever downloads, stores
 * and unpacks the zip and keeps its MD5 beside it. The fixture supplies the folders, the
 * configuration and the log capture, and most checks compare the install folder, the stored zip
 * and the server's request count afterwards. The manager is a singleton with state that outlives a
 * test, so the fixture resets it before each one.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/guirep/guirep_retriever.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "base/error_catalogue.h"
#include "bundles/zip_maker.h"
#include "http_files/http_file_server.h"
#include "support/config_fixture.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/http_client/curl/curl_client.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HttpFileServer;
using testing::member;
using testing::writeZip;
using testing::ZipMember;
using Answer = HttpFileServer::Answer;

// templates/version.tpt is the entry by which a skin counts as installed. The contents add up to
// 10 bytes, 3 for "1.0" and 7 for "<html/>", a sum the unzip limit test depends on.
const std::vector<ZipMember> kSkin = {member("templates/version.tpt", "1.0"),
                                      member("templates/page.tpt", "<html/>"), member("images/")};
// The paths expected on disk, sorted as installed() returns them. The folder "templates" is listed
// although the zip has no member for it, because unpacking its files creates it.
const std::vector<std::string> kSkinEntries = {"images", "templates", "templates/page.tpt",
                                               "templates/version.tpt"};

// The modification time in whole seconds, or -1 when the file cannot be examined, so a missing
// file does not pass for one with a real time.
std::int64_t mtimeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

// Sets access and modification time alike. The tests use it to decide which of two zips is newer
// without having to wait between writes.
void setMtime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// `md5sum`'s digest of the file.
std::string md5sum(const std::string& path) {
  // The tool prints 32 hex digits, then blanks and the file name, so reading 32 characters takes
  // just the digest. The path stands in single quotes and must not contain one itself. If the tool
  // gives no output the result is an empty string, which the comparisons then report.
  std::FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return std::string();
  char text[33] = {};
  const std::size_t n = std::fread(text, 1, 32, pipe);
  ::pclose(pipe);
  return std::string(text, n);
}

// A base directory, a folder of served files, the server and a configuration.
class BundleTest : public test::FreshLogTest {
 protected:
  // The order of the manager's reset matters only towards the test body: times remembered by an
  // earlier test would otherwise make the manager skip a first installation here.
  void SetUp() override {
    configure({});
    GuiRepManager::instance().resetForTesting();
    fs::create_directories(served());
  }

  // Replaces the whole configuration, so settings from an earlier call do not carry over. The log
  // is set up again with the BROWSER messages fully enabled, since many tests look for trace and
  // debug lines.
  void configure(std::initializer_list<std::string> lines) {
    configuration_ = std::make_unique<test::TestConfiguration>(lines);
    resetLog({"BROWSER.all"});
  }

  std::string base() const { return dir_.file("base"); }
  std::string served() const { return dir_.file("served"); }
  std::string servedFile(const std::string& name) const { return served() + "/" + name; }
  // The install folder of the skin "blue".
  std::string installDir() const { return base() + "/skins/blue"; }
  std::string storedZip() const { return installDir() + "/skin.zip"; }

  // Returns a new descriptor on each call. That matters for the manager, which skips a descriptor
  // object that has already been installed.
  std::shared_ptr<PluginSkinDescriptor> skin(const std::string& url) const {
    return std::make_shared<PluginSkinDescriptor>("blue", url);
  }

  // The installed entries, without the zip and checksum files.
  std::vector<std::string> installed() const {
    // Collects paths relative to the install folder, folders included. Directory iteration has no
    // fixed order, so the names are sorted before they are compared. A missing folder gives an
    // empty list, because the iterator would throw on it.
    std::vector<std::string> names;
    if (!fs::exists(installDir())) return names;
    for (const auto& entry : fs::recursive_directory_iterator(installDir())) {
      const std::string name = fs::relative(entry.path(), installDir()).generic_string();
      if (name != "skin.zip" && entry.path().extension() != ".md5") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Files left beside the stored zip by downloads.
  std::vector<std::string> temporaries() const {
    // Looks only at the top level of the install folder, where the stored zip lies. Any name
    // containing ".tmp" counts, so a unique suffix after it is found as well.
    std::vector<std::string> names;
    if (!fs::exists(installDir())) return names;
    for (const auto& entry : fs::directory_iterator(installDir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Gathers the return value and the output parameters of one call, so that a test can check them
  // together.
  struct Outcome {
    bool result = false;
    int status = 0;
    std::string errorText;
    bool downloaded = false;
  };
  // Goes straight to the retriever and so bypasses the manager's time limit and its skipping of
  // installed descriptors. Each call has a new retriever, which means that only what is on disk
  // links two retrievals.
  Outcome retrieve(const std::shared_ptr<BundleDescriptor>& descriptor) {
    GuiRepRetriever retriever;
    return retrieveWith(retriever, descriptor);
  }
  // For tests that build the retriever with their own function for sending the HTTP request.
  Outcome retrieveWith(GuiRepRetriever& retriever,
                       const std::shared_ptr<BundleDescriptor>& descriptor) {
    Outcome outcome;
    outcome.result = retriever.retrieve(descriptor, base(), outcome.status, outcome.errorText,
                                        outcome.downloaded);
    return outcome;
  }
  // Goes through the manager, which may decide that nothing needs to be fetched.
  Outcome install(const std::shared_ptr<BundleDescriptor>& descriptor, bool force = false) {
    Outcome outcome;
    outcome.downloaded = true;  // shows whether installBundle writes it
    outcome.result = GuiRepManager::instance().installBundle(
        base(), descriptor, outcome.status, outcome.errorText, outcome.downloaded, force);
    return outcome;
  }

  test::TestDataHome home_;
  test::TempDir dir_;
  std::unique_ptr<test::TestConfiguration> configuration_;
};

// ---- skin descriptor ----

TEST_F(BundleTest, SkinDescriptorPathsOverrideAndInstalledMarker) {
  const auto blue = skin("file:///x/skin.zip");
  std::string path;
  ASSERT_TRUE(blue->getInstallDir("B", path));
  EXPECT_EQ(path, "B/skins/blue");
  ASSERT_TRUE(blue->getBundleFilePath("B", path));
  EXPECT_EQ(path, "B/skins/blue/skin.zip");
  EXPECT_TRUE(blue->hasUrlOverride());
  // A URL that consists of the file scheme and a single slash names no file, so it does not count
  // as an override; neither does an HTTP URL.
  EXPECT_FALSE(skin("file:/")->hasUrlOverride());  // six characters
  EXPECT_FALSE(skin("http://h/skin.zip")->hasUrlOverride());

  EXPECT_FALSE(blue->isInstalled(base()));
  fs::create_directories(installDir() + "/templates/version.tpt");  // a folder counts too
  EXPECT_TRUE(blue->isInstalled(base()));
  EXPECT_TRUE(capture->logged(LogLevel::user3, "PluginSkinDescriptor::isInstalled(" + installDir() +
                                                   "/templates/version.tpt) returns 1"));
}

// ---- repository ----

TEST_F(BundleTest, TheRepositoryRetrievesAgainOnlyWhenAllowed) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  // requests is the total after two installations in a row. With "automatic" the second falls
  // within the time limit and sends nothing; "always" and the force argument each let it through.
  const struct {
    const char* label;
    const char* installation;
    bool force;
    std::size_t requests;
  } cases[] = {
      {"automatic, within the timeout", "automatic", false, 1},
      {"always", "always", false, 2},
      {"forced", "automatic", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    configure({std::string("deviceDriverInstallation=") + c.installation});
    // Forgets the time noted by the previous case; without this the first installation of the next
    // case could be skipped and the count would be too low. The server is new for each case, so
    // its count starts at zero.
    GuiRepManager::instance().resetForTesting();
    HttpFileServer server(served());
    // Two descriptor objects of one skin share the time limit.
    EXPECT_TRUE(install(skin(server.url("/skin.zip")), c.force).result);
    EXPECT_TRUE(install(skin(server.url("/skin.zip")), c.force).result);
    EXPECT_EQ(server.requestCount("/skin.zip"), c.requests);
  }
}

TEST_F(BundleTest, AnInstalledDescriptorIsSkippedAndAFailureLeavesNoTimeEntry) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  HttpFileServer server(served());
  // The same object is installed twice. Its second installation is skipped even with force set, so
  // force overrides the time limit but not a descriptor that is already done.
  const auto once = skin(server.url("/skin.zip"));
  EXPECT_TRUE(install(once).result);
  EXPECT_TRUE(install(once, true).result);
  EXPECT_EQ(server.requestCount("/skin.zip"), 1u);
  EXPECT_TRUE(capture->logged(LogLevel::debug, "Descriptor indicated bundle should be skipped"));

  GuiRepManager::instance().resetForTesting();
  // The installed skin has to go, because a failed download counts as success while a bundle is
  // still installed.
  fs::remove_all(installDir());
  server.setAnswer("/skin.zip", Answer::NotFound);
  Outcome failed = install(skin(server.url("/skin.zip")));
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.status, GUIREP_DOWNLOAD_FAIL);
  EXPECT_TRUE(capture->logged(LogLevel::warn, "GUI bundle installation failed"));
  server.setAnswer("/skin.zip", Answer::File);
  EXPECT_TRUE(install(skin(server.url("/skin.zip"))).result);
  // One request from the first part, one answered with 404 and one after the server recovered. The
  // third would be missing if the failure had been noted as a recent installation, since it comes
  // well within the time limit.
  EXPECT_EQ(server.requestCount("/skin.zip"), 3u);
}

TEST_F(BundleTest, TheFallbackReplacesTheOverrideAndGivesTheSecondAttemptsOutputs) {
  const std::string local = dir_.file("local.zip");
  ASSERT_TRUE(writeZip(local, kSkin));
  // The first attempt ends in a 404 with nothing installed and so fails, which brings in the
  // fallback. Its file URL then replaces the one in the descriptor, and downloaded is false
  // because the second attempt read a local file.
  HttpFileServer server(served());  // serves nothing: 404
  const auto descriptor = skin(server.url("/skin.zip"));
  Outcome outcome;
  outcome.result = GuiRepManager::instance().installBundleWithFallback(
      base(), descriptor, "file://" + local, outcome.status, outcome.errorText, outcome.downloaded,
      false);
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.downloaded);
  std::string url;
  descriptor->getDownloadUrl(url);
  EXPECT_EQ(url, "file://" + local);
  EXPECT_EQ(installed(), kSkinEntries);
  EXPECT_TRUE(capture->logged(LogLevel::trace, "Attempt to install fallback html dd"));
}

// With "never" even a forced installation returns success without a request. install() sets
// downloaded to true beforehand, so the false seen here was written by the manager.
TEST_F(BundleTest, DisabledInstallationSucceedsWithoutFetching) {
  configure({"deviceDriverInstallation=never"});
  HttpFileServer server(served());
  const auto descriptor = std::make_shared<HtmlDeviceDriverDescriptor>("tarvo://dev1/", "en", "",
                                                                       "", server.url("/html_dd"));
  const Outcome outcome = install(descriptor, true);
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.downloaded);
  EXPECT_EQ(server.requestCount("/html_dd"), 0u);
}

// ---- retriever, local file ----

TEST_F(BundleTest, ALocalOverrideIsUnpackedWhenNewerThanTheStoredZip) {
  const std::string local = dir_.file("local.zip");
  ASSERT_TRUE(writeZip(local, {member("templates/version.tpt", "local"), member("local.txt")}));
  fs::create_directories(installDir());
  ASSERT_TRUE(
      writeZip(storedZip(), {member("templates/version.tpt", "stored"), member("stored.txt")}));
  // The stored zip is dated 1500000000, between the two local times. With 2000000000 the local
  // file is newer and is unpacked; with 1000000000 the stored zip wins although the descriptor
  // names the local one.
  const struct {
    const char* label;
    std::int64_t localTime;
    const char* unpacked;
  } cases[] = {
      {"newer local file", 2000000000, "local.txt"},
      {"older local file", 1000000000, "stored.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Traces of the previous case are removed: the two marker files, so that their presence tells
    // which zip was unpacked, and both checksum files, since a matching checksum would make the
    // retriever skip the unpacking.
    fs::remove(installDir() + "/local.txt");
    fs::remove(installDir() + "/stored.txt");
    fs::remove(storedZip() + ".md5");
    fs::remove(installDir() + "/local.zip.md5");
    setMtime(storedZip(), 1500000000);
    setMtime(local, c.localTime);
    const std::string storedBefore = test::readFile(storedZip());
    const Outcome outcome = retrieve(skin("file://" + local));
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.downloaded);
    EXPECT_TRUE(fs::exists(installDir() + "/" + c.unpacked));
    EXPECT_EQ(test::readFile(storedZip()), storedBefore);  // the local file is not copied
  }
}

// A skin whose default location is a server (the skin's own default is its override).
class DefaultedSkin : public PluginSkinDescriptor {
 public:
  DefaultedSkin(const std::string& url, std::string fallback)
      : PluginSkinDescriptor("blue", url), fallback_(std::move(fallback)) {}
  // Gives the retriever a second address that differs from the override. With the plain skin both
  // are the same, and a missing local file could not lead to the server.
  bool getDefaultDownloadUrl(std::string& url) const override {
    url = fallback_;
    return true;
  }

 private:
  std::string fallback_;
};

TEST_F(BundleTest, AMissingLocalFileFallsBackToTheDefaultUrl) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  HttpFileServer server(served());
  // The odd name checks the escaping in the log line: a quote is written as &" and an ampersand as
  // &&, so the quotes around the whole path stay recognisable.
  const std::string missing = dir_.file("a \"quoted\" & missing.zip");
  const Outcome outcome =
      retrieve(std::make_shared<DefaultedSkin>("file://" + missing, server.url("/skin.zip")));
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.downloaded);
  EXPECT_EQ(server.requestCount("/skin.zip"), 1u);
  EXPECT_TRUE(capture->logged(LogLevel::warn, "Local File not found \"" + dir_.path() +
                                                  "/a &\"quoted&\" && missing.zip\""));
  EXPECT_TRUE(capture->logged(LogLevel::info,
                              "Trying default html device driver from " + server.url("/skin.zip")));
  EXPECT_EQ(installed(), kSkinEntries);
}

TEST_F(BundleTest, UnpackingTheSameZipTwiceLeavesTheFolderAlone) {
  const std::string local = dir_.file("local.zip");
  ASSERT_TRUE(writeZip(local, kSkin));
  ASSERT_TRUE(retrieve(skin("file://" + local)).result);
  const std::string page = installDir() + "/templates/page.tpt";
  // An old time is put on an unpacked file as a marker; unpacking again would replace it with the
  // present time. The second retrieval finds the MD5 equal to the one kept beside the install and
  // leaves the files alone.
  setMtime(page, 1000000000);
  capture->clear();
  ASSERT_TRUE(retrieve(skin("file://" + local)).result);
  EXPECT_EQ(mtimeOf(page), 1000000000);
  EXPECT_TRUE(capture->logged(LogLevel::trace, "is not different than already installed bundle"));
  EXPECT_FALSE(capture->contains("Unzipping GUI bundle"));
}

// ---- retriever, HTTP ----

TEST_F(BundleTest, ADownloadReplacesTheStoredZipWithTheServersTime) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  setMtime(servedFile("skin.zip"), 1600000000);
  fs::create_directories(installDir());
  // Neither of these is a real zip. The first must be replaced by the download and the second, a
  // leftover temporary file, must be gone at the end.
  test::writeFile(storedZip(), "an older zip");
  test::writeFile(storedZip() + ".tmp", "left by an older version");
  HttpFileServer server(served());
  const Outcome outcome = retrieve(skin(server.url("/skin.zip")));
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.downloaded);
  EXPECT_EQ(test::readFile(storedZip()), test::readFile(servedFile("skin.zip")));
  // The stored zip carries the time of the file on the server and not that of the download, so
  // later comparisons by age refer to the bundle itself.
  EXPECT_EQ(mtimeOf(storedZip()), 1600000000);
  EXPECT_EQ(installed(), kSkinEntries);
  EXPECT_EQ(test::readFile(installDir() + "/skin.zip.md5"), md5sum(storedZip()));
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(BundleTest, AnswersOtherThan200KeepWhatIsInstalled) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  const struct {
    const char* label;
    Answer answer;
  } cases[] = {
      {"304", Answer::NotModified},
      {"404", Answer::NotFound},
      {"500", Answer::ServerError},
      {"closed early", Answer::CloseEarly},
  };
  HttpFileServer server(served());
  // A normal download first, so that there is something to keep. Each of the answers below then
  // has to count as success without a download and leave the zip, its time and the unpacked files
  // as they were.
  ASSERT_TRUE(retrieve(skin(server.url("/skin.zip"))).result);
  const std::string zipBefore = test::readFile(storedZip());
  const std::int64_t zipTime = mtimeOf(storedZip());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.setAnswer("/skin.zip", c.answer);
    const Outcome outcome = retrieve(skin(server.url("/skin.zip")));
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.downloaded);
    EXPECT_EQ(test::readFile(storedZip()), zipBefore);
    EXPECT_EQ(mtimeOf(storedZip()), zipTime);
    EXPECT_EQ(installed(), kSkinEntries);
    EXPECT_EQ(temporaries(), std::vector<std::string>());
  }
}

// The counterpart of the test above: the same kinds of answer are failures when no earlier bundle
// is there to fall back on. The error text is the URL that was tried, and a transfer cut short
// must leave neither a stored zip nor a temporary file.
TEST_F(BundleTest, NothingToDownloadAndNothingInstalledFails) {
  const struct {
    const char* label;
    Answer answer;
  } cases[] = {{"404", Answer::NotFound}, {"closed early", Answer::CloseEarly}};
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  HttpFileServer server(served());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.setAnswer("/skin.zip", c.answer);
    const Outcome outcome = retrieve(skin(server.url("/skin.zip")));
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.status, GUIREP_DOWNLOAD_FAIL);
    EXPECT_EQ(outcome.errorText, server.url("/skin.zip"));
    EXPECT_FALSE(fs::exists(storedZip()));
    EXPECT_EQ(temporaries(), std::vector<std::string>());
    EXPECT_TRUE(capture->logged(LogLevel::error, "Retrieval of GUI repository from " +
                                                     server.url("/skin.zip") + " failed (no " +
                                                     storedZip() + ") ec=2000031"));
  }
}

TEST_F(BundleTest, ADownloadedZipThatDoesNotUnpackIsDeleted) {
  // The first member is sound and the second is corrupt, so the download itself succeeds and only
  // the unpacking fails. The zip is then deleted, as it would otherwise stay behind as the stored
  // bundle for later retrievals.
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), {member("templates/version.tpt", "1"),
                                                {"bad", "data", ZipMember::Kind::Corrupt, 0}}));
  HttpFileServer server(served());
  const Outcome outcome = retrieve(skin(server.url("/skin.zip")));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.status, GUIREP_INSTALL_FAILED);
  EXPECT_EQ(outcome.errorText, "Could not unpack bundle file " + storedZip() + " into directory " +
                                   installDir() +
                                   ": please close all applications using this directory and try "
                                   "again");
  EXPECT_FALSE(fs::exists(storedZip()));
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(BundleTest, ADownloadThatCannotBeStoredDoesNotInstallTheOlderZip) {
  fs::create_directories(installDir());
  // The older zip is valid and would unpack without trouble, so only a deliberate decision keeps
  // old.txt from appearing. After a successful answer that cannot be stored, the retriever must
  // report a failed installation and not fall back on the previous version.
  ASSERT_TRUE(writeZip(storedZip(), {member("templates/version.tpt", "old"), member("old.txt")}));
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  const std::string fresh = test::readFile(servedFile("skin.zip"));
  // Answers 200 with the new zip, and takes the temporary file away so the rename fails.
  GuiRepRetriever retriever([&](const HttpRequest& request) {
    *request.outputStream << fresh;
    // The bytes are pushed out before the file is taken away, so the later failure comes from the
    // missing temporary file and not from writing the answer.
    request.outputStream->flush();
    for (const std::string& name : temporaries()) fs::remove(installDir() + "/" + name);
    HttpResponse response;
    response.status = 200;
    return std::optional<HttpResponse>(response);
  });
  // Nothing is contacted at this address, because the function above produces the answer itself.
  const Outcome outcome = retrieveWith(retriever, skin("http://127.0.0.1:1/skin.zip"));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.status, GUIREP_INSTALL_FAILED);
  EXPECT_FALSE(fs::exists(storedZip()));
  EXPECT_FALSE(fs::exists(installDir() + "/old.txt")) << "the older zip was unpacked";
  EXPECT_TRUE(capture->logged(LogLevel::trace, "Could not unzip (downloaded) " + storedZip()));
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(BundleTest, AnUnzipLimitOfZeroOrLessIsTheBuiltInLimit) {
  const std::string local = dir_.file("local.zip");
  ASSERT_TRUE(writeZip(local, kSkin));  // 10 bytes of members
  // The members hold 10 bytes in total, so a limit of 5 refuses the bundle and 100 admits it. 0
  // and -1 do not mean "nothing allowed"; they select the built-in limit, which is large enough
  // here.
  const struct {
    const char* line;
    bool installs;
  } cases[] = {
      {"bundleUnzipLimit=0", true},
      {"bundleUnzipLimit=-1", true},
      {"bundleUnzipLimit=5", false},
      {"bundleUnzipLimit=100", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    configure({c.line});
    // Also removes the checksum file, without which the next case might find the zip unchanged and
    // not unpack it, so the limit would go untested.
    fs::remove_all(installDir());
    const Outcome outcome = retrieve(skin("file://" + local));
    EXPECT_EQ(outcome.result, c.installs);
    EXPECT_EQ(fs::exists(installDir() + "/templates/page.tpt"), c.installs);
  }
}

TEST_F(BundleTest, AStalledDownloadEndsWithTheClientsTimeLimit) {
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), kSkin));
  HttpFileServer server(served());
  server.setAnswer("/skin.zip", Answer::Stall);
  CurlClient::Limits limits;
  // Lets the transfer be given up after one second at low speed, so the test does not have to wait
  // for the client's usual limit. The stalled answer then ends like any failed download with
  // nothing installed, and its temporary file is removed.
  limits.lowSpeedSeconds = 1;
  GuiRepRetriever retriever([limits](const HttpRequest& request) {
    CurlClient client(limits);
    return client.submit(request);
  });
  const Outcome outcome = retrieveWith(retriever, skin(server.url("/skin.zip")));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.status, GUIREP_DOWNLOAD_FAIL);
  EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(BundleTest, TwoRetrievalsOfOneBundleDoNotShareAFile) {
  std::vector<ZipMember> members = kSkin;
  // Thirty members of 30000 bytes, each filled with one letter, make unpacking take some time and
  // make mixed or truncated content visible. Together with the server's delay of 200 ms this lets
  // the two retrievals overlap.
  for (int i = 0; i < 30; ++i) {
    members.push_back(member("pages/p" + std::to_string(i), std::string(30000, 'a' + i % 26)));
  }
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), members));
  HttpFileServer server(served());
  server.setDelay(std::chrono::milliseconds(200));
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  Outcome outcomes[2];
  std::thread first([&] { outcomes[0] = retrieve(skin(server.url("/skin.zip"))); });
  std::thread second([&] { outcomes[1] = retrieve(skin(server.url("/skin.zip"))); });
  first.join();
  second.join();
  // One of the two may fail when they meet in the same folder; at least one has to succeed.
  // Whichever it was, the files, the stored zip and its checksum must fit together at the end.
  EXPECT_TRUE(outcomes[0].result || outcomes[1].result);
  EXPECT_EQ(server.requestCount("/skin.zip"), 2u);
  std::vector<std::string> expected = kSkinEntries;
  expected.push_back("pages");
  for (int i = 0; i < 30; ++i) expected.push_back("pages/p" + std::to_string(i));
  // Text order differs from the order of the numbers, with "pages/p10" before "pages/p2", so the
  // list is sorted in the same way as the one from installed().
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installed(), expected);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(test::readFile(installDir() + "/pages/p" + std::to_string(i)),
              std::string(30000, 'a' + i % 26));
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>());
  EXPECT_EQ(test::readFile(installDir() + "/skin.zip.md5"), md5sum(storedZip()));
  EXPECT_EQ(test::readFile(storedZip()), test::readFile(servedFile("skin.zip")));
}

TEST_F(BundleTest, AZipWithoutTheInstalledMarkerIsReinstalledFromTheStoredZip) {
  // Without templates/version.tpt the skin still counts as not installed after its zip has been
  // unpacked. The retriever therefore goes on to the stored zip, and the count of one checks that
  // "Unzipping" is nevertheless logged a single time.
  ASSERT_TRUE(writeZip(servedFile("skin.zip"), {member("templates/other.tpt", "x")}));
  HttpFileServer server(served());
  const Outcome outcome = retrieve(skin(server.url("/skin.zip")));
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.downloaded);
  EXPECT_TRUE(capture->logged(LogLevel::trace,
                              "No bundle downloaded and nothing installed, installing locally "
                              "available bundle"));
  EXPECT_EQ(test::readFile(installDir() + "/skin.zip.md5"), md5sum(storedZip()));
  EXPECT_EQ(capture->count("Unzipping GUI bundle"), 1);
}

// ---- md5 and checksum cache ----

TEST_F(BundleTest, Md5MatchesMd5sum) {
  GuiRepRetriever retriever;
  // The sizes follow from reading 1024 bytes at a time: 2048 is exactly two reads with no
  // remainder, and 5004 is four reads and 908 bytes. The empty file checks that a digest is
  // produced without any data.
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one read", "abc"},
      {"several reads and a remainder", std::string(5000, 'q') + "tail"},
      {"exactly two reads", std::string(2048, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_.file("file.bin");
    test::writeFile(path, c.content);
    std::string hex;
    ASSERT_TRUE(retriever.impl().md5OfFile(path, hex));
    EXPECT_EQ(hex, md5sum(path));
  }
  std::string hex;
  EXPECT_FALSE(retriever.impl().md5OfFile(dir_.file("missing"), hex));
  EXPECT_TRUE(capture->logged(LogLevel::warn,
                              "Could not open file " + dir_.file("missing") + " for md5 sum"));
  // On Linux a folder can be opened for reading and only the read itself fails, so a successful
  // open is not enough to report a digest.
  EXPECT_FALSE(retriever.impl().md5OfFile(dir_.path(), hex));  // a folder
}

TEST_F(BundleTest, TheChecksumCacheIsTrimmedAndMissingIsSilent) {
  GuiRepRetriever retriever;
  const std::string path = dir_.file("x.zip.md5");
  // Blanks and line ends around the digits are dropped on reading, so a file with a trailing line
  // break still matches a computed digest. Writing replaces the old content and adds no line
  // break.
  test::writeFile(path, " \t0123456789abcdef0123456789abcdef\r\n\r\n");
  std::string checksum;
  ASSERT_TRUE(retriever.impl().readChecksumCache(path, checksum));
  EXPECT_EQ(checksum, "0123456789abcdef0123456789abcdef");
  retriever.impl().writeChecksumCache(path, "feed");
  EXPECT_EQ(test::readFile(path), "feed");
  capture->clear();
  // A missing checksum file is the normal state before a first installation, so it gives false
  // without a warning. The log was cleared just before, so that the count covers this call only.
  EXPECT_FALSE(retriever.impl().readChecksumCache(dir_.file("none.md5"), checksum));
  EXPECT_EQ(capture->countAtOrAbove(LogLevel::warn), 0);
}

TEST_F(BundleTest, AnUnwritableChecksumCacheMakesTheNextInstallUnpackAgain) {
  const std::string local = dir_.file("local.zip");
  ASSERT_TRUE(writeZip(local, kSkin));
  // A folder at this path makes writing the checksum fail while the unpacking still works. The
  // installation succeeds with a warning, but the next one has no checksum to compare with and
  // unpacks again, which gives a count of two.
  fs::create_directories(installDir() + "/local.zip.md5");  // a folder where the cache goes
  ASSERT_TRUE(retrieve(skin("file://" + local)).result);
  EXPECT_TRUE(capture->logged(
      LogLevel::warn, "Could not write checksum file " + installDir() + "/local.zip.md5: "));
  ASSERT_TRUE(retrieve(skin("file://" + local)).result);
  EXPECT_EQ(capture->count("Unzipping GUI bundle"), 2);
}

TEST_F(BundleTest, LastWriteTimeIsZeroForAMissingFile) {
  GuiRepRetriever retriever;
  // Zero is below the time of any file dated after 1970, so a missing file compares as older than
  // such a file and needs no separate case.
  EXPECT_EQ(retriever.impl().lastWriteTime(dir_.file("missing")), 0);
  const std::string path = dir_.file("file");
  test::writeFile(path, "x");
  ASSERT_TRUE(retriever.impl().setLastWriteTime(path, 1234567890));
  EXPECT_EQ(retriever.impl().lastWriteTime(path), 1234567890);
}

}  // namespace
}  // namespace tarvo
