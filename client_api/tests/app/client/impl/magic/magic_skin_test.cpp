// Documents and skins: the library's page variables, which skin gives a file, installation of
// the shipped skin, and the show-error command.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <thread>

#include "app/client/impl/magic/commands/show_error_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_skin_files.h"
#include "app/client/impl/magic/magic_variables.h"
#include "magic_fixture.h"
#include "util/http_utils.h"

namespace tarvo::test {
namespace {

// Skin lookup is tested against a real data directory: a test changes files there, then asks for
// them through MagicSkinFiles, a MagicContext or a whole request made with fetch. Much of it turns
// on the fallback, where a scheme or file that a skin cannot serve is expected from skins/tarvo.
// Tests of remembered lookups change the disk, date everything with settle, then send requests, in
// that order. Bundle installations are observed through the captured log. The show-error tests at
// the end use the same fixture, as their answers are rendered from skin templates.
class MagicSkinTest : public MagicTest {
 protected:
  // An installed skin of the data directory with the given template files.
  void installSkin(const std::string& skin,
                   std::initializer_list<std::pair<std::string, std::string>> files) {
    const std::string dir = dataDir() + "/skins/" + skin;
    // Written even when the list of files is empty, so installSkin("acme", {}) gives a skin that
    // counts as installed but has nothing to serve.
    write(dir + "/templates/version.tpt", "");
    // The names are relative to the skin's folder, so a caller includes "templates/" or "images/".
    for (const auto& file : files) write(dir + "/" + file.first, file.second);
  }
  std::string skinsDir() const { return dataDir() + "/skins"; }

  // Dates every file and folder of the data directory `step` seconds after a time an hour
  // back: what a request finds in folders that old may be remembered, and each step's changes
  // carry a time of their own (no waiting for the clock).
  void settle(int step) const {
    // The two entries are the access and the modification time, both in whole seconds. Step 3
    // gives start_ + 3, which is still almost an hour in the past.
    const timespec times[2] = {{start_ + step, 0}, {start_ + step, 0}};
    // The recursive iterator does not return the folder it starts from, so the data directory is
    // put in by hand. Without it, a file added or removed directly there, such as homepage.txt,
    // would leave that folder with the present time.
    std::vector<std::string> paths{dataDir()};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir())) {
      paths.push_back(entry.path().string());
    }
    for (const std::string& path : paths) {
      // A symbolic link is dated itself, not its target. A failed ASSERT leaves settle only; the
      // calling test goes on with the failure recorded.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
  }
  // The number covers all that has been captured, so a test that wants the attempts of one phase
  // takes the difference of two calls.
  int installAttempts() const { return capture->count("installPluginBundle - found bundle at "); }

  // Taken once when the fixture object is made. GoogleTest makes a new one for each test, so all
  // settle calls of a test count from the same base and a higher step is a later date.
  const std::time_t start_ = std::time(nullptr) - 3600;
};

TEST_F(MagicSkinTest, LibraryVariablesComeAfterTheRequestsOwn) {
  // The template prints one variable per field, so the expected string below can be read off
  // position by position.
  installSkin(
      "doc",
      {{"templates/vars.tpt",
        "${_lang}|${_email}|${_version_major}|${_version_minor}|${_version_patch}|"
        "${_version_prerelease}|${_version_build}|${_version_description}|"
        "${_scheme}|${_self}|${_self_noquery}|${_host}|${mine}|${_base_url}|${_request_scheme}"}});
  // The request tries to set _lang, _email and mine. The first two are names of the library and
  // come out as "en" and empty, while mine keeps its "x". The port 99 and the query stay in _self
  // but are gone from _self_noquery, _host and _base_url.
  context("doc://self:99/page?_lang=de&mine=x&_email=forged").renderTemplate("vars.tpt");
  // The empty fields are _email and _version_prerelease. The version numbers are literals, so this
  // string has to follow them when they change.
  EXPECT_EQ(responseText(),
            "en||4|3|0||24671|Tarvo|tarvo|doc://self:99/page?_lang=de&mine=x&_email=forged|"
            "doc://self/page|self|x|doc://self|doc");
  EXPECT_EQ(mimeType(), "text/html");

  session_ = std::make_shared<WebUiSession>(true, "alice@example.com");
  context("doc://self/page").renderTemplate("vars.tpt");
  // Looks for the start of the line only, since the version and URL fields are compared in full
  // above.
  EXPECT_NE(responseText().find("en|alice@example.com|"), std::string::npos) << responseText();
  session_ = std::make_shared<WebUiSession>(false, "alice@example.com");
  context("doc://self/page").renderTemplate("vars.tpt");
  EXPECT_EQ(responseText().rfind("en||", 0), 0u) << "not logged in: no e-mail";
}

TEST_F(MagicSkinTest, ASchemeWithoutBundleUsesTheTarvoSkin) {
  MagicContext& ctx = context("other://self/show_error");
  std::string path;
  // "other" has no bundle to install, so the lookup succeeds with a path in another skin's folder.
  // Callers must use the returned path and not build one from the scheme.
  ASSERT_TRUE(ctx.skinFiles().prepareSkinFile("other", "templates/error.tpt", path));
  EXPECT_EQ(path, skinsDir() + "/tarvo/templates/error.tpt");
  // The failed attempt must leave no folder behind, as a later lookup could otherwise meet a
  // half-made skin.
  EXPECT_FALSE(std::filesystem::exists(skinsDir() + "/other"));
  // The test puts no skin on disk itself; the lookup for "other" is what brings in the tarvo
  // files.
  EXPECT_TRUE(std::filesystem::exists(skinsDir() + "/tarvo/templates/version.tpt"));
  ctx.showError(2000025, "d", "", "");
  EXPECT_NE(responseText().find("id=\"error-title\""), std::string::npos);
}

TEST_F(MagicSkinTest, AnInstalledSkinIsNotReinstalledForAMissingFile) {
  installSkin("blue", {{"templates/own.tpt", "blue"}});
  MagicContext& ctx = context("blue://self/help");
  std::string path;
  ASSERT_TRUE(ctx.skinFiles().prepareSkinFile("blue", "templates/error.tpt", path));
  EXPECT_EQ(path, skinsDir() + "/tarvo/templates/error.tpt");
  EXPECT_TRUE(
      logged(LogLevel::user3, "skin installed but does not provide requested file - try default"));
  // Installing tarvo as the fallback logs the first text too, so that text alone is allowed. The
  // check fails only if a path with blue/skin.zip was logged as well.
  EXPECT_FALSE(loggedAnywhere("installPluginBundle - found bundle at ") &&
               loggedAnywhere("blue/skin.zip"));
  ASSERT_TRUE(ctx.skinFiles().prepareSkinFile("blue", "templates/own.tpt", path));
  EXPECT_EQ(path, skinsDir() + "/blue/templates/own.tpt");
  std::string dir;
  // Same fallback as above, but the result is the folder of the skin that has the file, without
  // the file's name.
  ASSERT_TRUE(ctx.skinFiles().skinDirForFile("blue", "templates/error.tpt", dir));
  EXPECT_EQ(dir, skinsDir() + "/tarvo");
  // When neither the skin nor tarvo has the file, the lookup fails, so callers have to look at the
  // result before using path.
  EXPECT_FALSE(ctx.skinFiles().prepareSkinFile("blue", "templates/none_anywhere.tpt", path));
}

TEST_F(MagicSkinTest, TheBundleDirectoryOverrideServesEverySkin) {
  start({"skinBundleDirOverride=/some/where"});
  MagicContext& ctx = context("tarvo://self/x");
  // The override is used as it stands, with no skin name appended: both names give the same
  // folder, and so the same skin.zip.
  for (const char* skin : {"tarvo", "acme"}) {
    std::string dir;
    ASSERT_TRUE(ctx.skinFiles().getSkinBundleSourceDir(skin, dir));
    EXPECT_EQ(dir, "/some/where");
  }
  std::string zip;
  // Nothing exists at /some/where, so the search fails. The trace line shows the path that was
  // tried.
  EXPECT_FALSE(ctx.skinFiles().findBundle("acme", zip));
  EXPECT_TRUE(logged(LogLevel::trace, "findBundle could not find bundle at /some/where/skin.zip"));
}

TEST_F(MagicSkinTest, TextFilesImagesAndTheDefaultDriverBundle) {
  // The base station text has spaces in front and a newline behind to show that both are trimmed.
  // The picture is 9 bytes: the byte 0x89 and the 8 characters of "PNG-acme".
  installSkin("acme", {{"templates/basestation.txt", "  base.example.com\n"},
                       {"images/logo.png", std::string("\x89PNG-acme", 9)}});
  MagicContext& ctx = context("acme://self/x");
  std::string text;
  ASSERT_TRUE(ctx.readBasestationFile(text));
  EXPECT_EQ(text, "base.example.com");
  ASSERT_TRUE(ctx.sendSkinImage("logo.png"));
  EXPECT_EQ(mimeType(), "image/png");
  EXPECT_EQ(responseText(), std::string("\x89PNG-acme", 9));

  // The tarvo skin's own logo and base station.
  MagicContext& tarvo = context("tarvo://self/x");
  ASSERT_TRUE(tarvo.sendSkinImage("logo.png"));
  EXPECT_EQ(mimeType(), "image/png");
  EXPECT_EQ(responseText(), read(skinsDir() + "/tarvo/images/logo.png"));
  // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(responseText().substr(1, 3), "PNG");
  ASSERT_TRUE(tarvo.readBasestationFile(text));
  EXPECT_EQ(text, "127.0.0.1");
  // This file does exist in the tarvo skin, so the refusal comes from the step out of the images
  // folder and not from a missing file.
  EXPECT_FALSE(tarvo.sendSkinImage("../templates/error.tpt"));
  EXPECT_FALSE(tarvo.sendSkinImage("missing.png"));

  const MagicSkinFiles skins;
  std::string fileUrl;
  EXPECT_FALSE(skins.defaultHtmlDdBundleUrl("no scheme here", fileUrl));
  // acme is installed but has no such bundle, and the answer is false: unlike templates and
  // images, the driver bundle is not taken from tarvo instead.
  EXPECT_FALSE(skins.defaultHtmlDdBundleUrl("acme://dev/x", fileUrl));
  // The build puts the default device driver bundle beside the tarvo skin.
  ASSERT_TRUE(skins.defaultHtmlDdBundleUrl("tarvo://dev/x", fileUrl));
  // rfind with position 0 can match only at the start, so this means "begins with"; the same form
  // is used in the tests below.
  EXPECT_EQ(fileUrl.rfind("file://", 0), 0u);
  EXPECT_NE(fileUrl.find("/skins/tarvo/default_html_dd.zip"), std::string::npos) << fileUrl;
  const TempDir bundles;
  const std::string source = bundles.path();
  write(source + "/default_html_dd.zip", "zip");
  start({"skinBundleDirOverride=" + source});
  // skins was made before the restart and still sees the new override, so the setting is looked up
  // at the call and not kept in the object.
  ASSERT_TRUE(skins.defaultHtmlDdBundleUrl("tarvo://dev/x", fileUrl));
  EXPECT_EQ(fileUrl, "file://" + source + "/default_html_dd.zip");
}

TEST_F(MagicSkinTest, ASchemeIsNeverAPathOutOfTheSkinsFolder) {
  // Each of these folders gets a version.tpt and a picture, so that it would pass for an installed
  // skin if a scheme could reach it. A refusal then cannot be explained by a missing file.
  write(dataDir() + "/secret/templates/version.tpt", "");
  write(dataDir() + "/secret/images/x.png", "secret");
  // The skins folder's parent and the folder itself, as skins.
  write(dataDir() + "/templates/version.tpt", "");
  write(dataDir() + "/images/x.png", "secret");
  write(skinsDir() + "/templates/version.tpt", "");
  write(skinsDir() + "/images/x.png", "secret");
  // Put after the skins folder, the first scheme leads to the data directory's secret folder, ".."
  // to the data directory and "." to the skins folder itself.
  for (const char* url : {"a/../../secret://self/x", "..://self/about", ".://self/about"}) {
    SCOPED_TRACE(url);
    MagicContext& ctx = context(url);
    // Such a scheme is replaced by the default one. The tarvo skin has no x.png, so sending it
    // fails and the body stays empty; any "secret" would show that the path had escaped.
    EXPECT_EQ(ctx.skinPrefix(), "tarvo");
    EXPECT_FALSE(ctx.sendSkinImage("x.png"));
    EXPECT_EQ(responseText(), "");
  }
}

TEST_F(MagicSkinTest, ASkinNameThatIsNoPlainWordIsRefusedByEveryOperation) {
  installSkin("tarvo", {{"images/x.png", "x"}});
  write(dataDir() + "/templates/version.tpt", "");
  write(dataDir() + "/images/x.png", "secret");
  const MagicSkinFiles skins;
  // Several of these would resolve to folders that exist: "" to the skins folder, ".." to the data
  // directory, "../skins/tarvo" to the tarvo skin. They are refused for their form, whatever is on
  // disk.
  for (const char* name : {"", ".", "..", "a/b", "../skins/tarvo", "tarvo/..", "a\\b", "x y"}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_FALSE(skins.skinInstallDir(name, out));
    EXPECT_FALSE(skins.qualifiedSkinFilename(name, "images/x.png", out));
    EXPECT_FALSE(skins.isSkinInstalled(name));
    EXPECT_FALSE(skins.installPluginBundle(name));
    // The default skin answers in its place.
    ASSERT_TRUE(skins.prepareSkinFile(name, "images/x.png", out));
    EXPECT_EQ(out, skinsDir() + "/tarvo/images/x.png");
  }
  // Dots, plus signs, digits and underscores within a name are accepted unchanged; a name made of
  // dots alone becomes tarvo.
  EXPECT_EQ(MagicSkinFiles::prefixOfUrl("acme+1.x_y://self/p"), "acme+1.x_y");
  EXPECT_EQ(MagicSkinFiles::prefixOfUrl("..://self/p"), "tarvo");
}

TEST_F(MagicSkinTest, TwoThreadsInstallingTheSkinGetOneCompleteInstallation) {
  std::string paths[2];
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds since the threads are joined before those variables go away, and each
    // thread writes only its own array element.
    threads.emplace_back([&, i] {
      std::shared_ptr<DataChunk> response;
      // Each thread has its own context and response, so what they compete for is the installation
      // on disk.
      MagicContext ctx("tarvo://self/x", response, nullptr, session_, false);
      ok[i] = ctx.skinFiles().prepareSkinFile("tarvo", "templates/error.tpt", paths[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(paths[0], paths[1]);
  // Files from both folders are checked, so an installation seen half unpacked would be noticed.
  for (const char* file : {"templates/error.tpt", "templates/layout_top.tpt",
                           "templates/redirect.tpt", "images/logo.png", "templates/version.tpt"}) {
    EXPECT_TRUE(std::filesystem::exists(skinsDir() + "/tarvo/" + file)) << file;
  }
  // The thread that comes second must find the finished skin and not unpack it again.
  EXPECT_EQ(capture->count("installPluginBundle - found bundle at "), 1);
}

TEST_F(MagicSkinTest, ASkinRemovedFromDiskIsInstalledAgainAtOnce) {
  MagicContext& ctx = context("tarvo://self/x");
  std::string path;
  ASSERT_TRUE(ctx.skinFiles().prepareSkinFile("tarvo", "templates/error.tpt", path));
  // Removed right after a successful lookup, when a remembered result would still name the deleted
  // file.
  std::filesystem::remove_all(skinsDir() + "/tarvo");
  ASSERT_TRUE(ctx.skinFiles().prepareSkinFile("tarvo", "templates/error.tpt", path));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Each step changes the disk, then two requests in a row (the second may be answered from what
// the first found) must both see the change.
TEST_F(MagicSkinTest, ChangesOnDiskTakeEffectOnTheNextRequest) {
  const std::string acme = skinsDir() + "/acme";
  const std::string tarvo = skinsDir() + "/tarvo";
  const std::string image = "acme://self/show_image?name=pic.png";
  const std::string homepage = "acme://self/read_homepage_jsonp?callback=cb";
  const std::string language = "acme://self/read_user_settings_jsonp?callback=cb";
  // The language answered while there is no language.txt. The environment is a shared instance, so
  // the last line of the test sets it again.
  CommonEnvironment::instance()->setSystemLanguage("pt");
  installSkin("acme", {});
  // This request has to come before the steps, as it installs the tarvo skin into which later
  // steps write.
  ASSERT_EQ(fetch(image).body, "") << "the tarvo skin installed, no picture in it";
  // The steps build on each other: each starts from the disk the previous one left, so they cannot
  // be reordered or run singly. url refers to one of the strings above and is not a copy, which
  // the address comparison in the loop relies on.
  const struct {
    const char* what;
    std::function<void()> change;
    const std::string& url;
    std::string expected;  // the answer's body, or a part of it for JSONP
    bool sameTime;         // the change dated as the step before
  } steps[] = {
      {"no picture anywhere", [] {}, image, "", false},
      {"the default skin gets one", [&] { write(tarvo + "/images/pic.png", "tarvo-pic"); }, image,
       "tarvo-pic", false},
      {"the request's skin gets its own", [&] { write(acme + "/images/pic.png", "acme-pic"); },
       image, "acme-pic", false},
      {"rewritten in place", [&] { write(acme + "/images/pic.png", "acme-new"); }, image,
       "acme-new", false},
      {"removed from the request's skin",
       [&] { std::filesystem::remove(acme + "/images/pic.png"); }, image, "tarvo-pic", false},
      {"the folder replaced by another of the same time",
       [&] {
         write(acme + "/images.new/pic.png", "acme-re!");
         // The rename can replace the old images folder because the step before left it empty. The
         // new folder then gets the same date as the old one, so an equal date alone must not be
         // taken as proof that nothing changed.
         std::filesystem::rename(acme + "/images.new", acme + "/images");
       },
       image, "acme-re!", true},
      {"the request's skin removed", [&] { std::filesystem::remove_all(acme); }, image, "tarvo-pic",
       false},
      {"no home page", [] {}, homepage, "\"homepage\": \"\"", false},
      {"the default skin gets a home page",
       [&] { write(tarvo + "/templates/homepage.txt", "tarvo://0123456789ab/skin.html\n"); },
       homepage, "acme://0123456789ab/skin.html", false},
      {"the data directory gets one",
       [&] { write(dataDir() + "/homepage.txt", "tarvo://abc/own.html"); }, homepage,
       "acme://abc/own.html", false},
      {"rewritten in place", [&] { write(dataDir() + "/homepage.txt", "tarvo://abc/new.html"); },
       homepage, "acme://abc/new.html", false},
      {"the data directory's removed",
       [&] { std::filesystem::remove(dataDir() + "/homepage.txt"); }, homepage,
       "acme://0123456789ab/skin.html", false},
      {"no language file", [] {}, language, "\"language\": \"pt\"", false},
      {"a language chosen", [&] { write(dataDir() + "/language.txt", "de"); }, language,
       "\"language\": \"de\"", false},
      {"rewritten in place", [&] { write(dataDir() + "/language.txt", "fr"); }, language,
       "\"language\": \"fr\"", false},
      {"removed", [&] { std::filesystem::remove(dataDir() + "/language.txt"); }, language,
       "\"language\": \"pt\"", false},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // The first five steps get the dates 1 to 5, the replaced folder keeps 5, and removing the
    // skin gets 6.
    if (!s.sameTime) ++step;
    // Must come after the change and before the requests, since the change itself leaves the
    // present time on what it touched.
    settle(step);
    for (int request = 0; request < 2; ++request) {
      const Answer answer = fetch(s.url);
      // Compares addresses to tell picture requests from JSONP ones. A picture has to match as a
      // whole, while a JSONP answer has other text around the expected part.
      if (&s.url == &image) {
        EXPECT_EQ(answer.body, s.expected) << "request " << request;
      } else {
        EXPECT_NE(answer.body.find(s.expected), std::string::npos) << answer.body;
      }
    }
  }
  CommonEnvironment::instance()->setSystemLanguage(std::string());
}

// The tarvo skin has no home page: the installation that might bring one is tried when the
// skin's folder has changed, else at most once per repository pause.
TEST_F(MagicSkinTest, AMissingSkinFileIsNotInstalledAgainWhileTheSkinIsUnchanged) {
  const struct {
    const char* what;
    std::initializer_list<std::string> config;
    int attemptsPerThreeRequests;
  } cases[] = {
      {"the repository pauses between downloads", {}, 1},
      {"the repository never pauses", {"htmlDeviceDriverCacheTimeout=0"}, 3},
      {"the repository installs always", {"deviceDriverInstallation=always"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts the library again with its own settings before it sends any request.
    start(c.config);
    const std::string url = "tarvo://self/read_homepage_jsonp?callback=cb";
    // Puts the skin in place before counting begins, so its first installation is not part of the
    // figures.
    ASSERT_NE(fetch(url).body.find("\"homepage\": \"\""), std::string::npos);
    for (int step = 1; step <= 2; ++step) {
      // The second time with a file added to the skin's templates.
      if (step == 2) write(skinsDir() + "/tarvo/templates/other.txt", "x");
      // New dates make the skin's folder look changed. With a pause, the first of the three
      // requests then tries an installation and the other two do not, which gives 1; with no pause
      // or with "always", each of them tries, which gives 3.
      settle(step);
      const int before = installAttempts();
      for (int request = 0; request < 3; ++request) {
        EXPECT_NE(fetch(url).body.find("\"homepage\": \"\""), std::string::npos);
      }
      EXPECT_EQ(installAttempts() - before, c.attemptsPerThreeRequests) << "step " << step;
    }
  }
}

class ShowErrorCommandTest : public MagicSkinTest {};

TEST_F(ShowErrorCommandTest, TheQueryBecomesTheErrorAnswer) {
  // "abc" is no number and 99999999999 is above 2147483647, the largest 32-bit int, so both show
  // -1. The details are decoded and then escaped for HTML: %3Cb%3Ex becomes <b>x and appears as
  // &lt;b&gt;x. Event 2000014 leads to the login form with the details as its return address, and
  // the malformed %zz gives an internal error.
  const struct {
    const char* query;
    const char* inPage;
  } cases[] = {
      {"event=abc", "(-1)"},
      {"", "Parameter Missing"},
      {"event=2000025&details=%3Cb%3Ex", "&lt;b&gt;x"},
      {"event=99999999999", "(-1)"},
      {"event=2000014&details=tarvo%3A%2F%2Fself%2Flogs",
       "url=tarvo://self/login/form?url=tarvo%3A%2F%2Fself%2Flogs"},
      {"event=2000025&details=%zz", "Internal Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = fetch(std::string("tarvo://self/show_error?") + c.query);
    // Bad parameters still count as handled, because the error page is itself the answer.
    EXPECT_EQ(answer.result, handled);
    EXPECT_EQ(answer.mimeType, "text/html");
    EXPECT_NE(answer.body.find(c.inPage), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(logged(LogLevel::error, "Invalid error code specified: bad lexical cast"));
}

TEST_F(ShowErrorCommandTest, JsonRequestsGetAJsonErrorObject) {
  // The details name a .json address, which is what selects JSON over HTML. They are encoded
  // because their own "?" and "=" would otherwise mix with the outer query.
  const Answer answer = fetch("tarvo://self/show_error?event=2000015&details=" +
                              urlEncode("tarvo://dev/p.json?json={}"));
  EXPECT_EQ(answer.mimeType, "application/json");
  EXPECT_EQ(answer.body.rfind("{", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("\"event\" : 2000015"), std::string::npos) << answer.body;
}

TEST_F(ShowErrorCommandTest, AccountLinksAndTheHomePage) {
  // 1000100: the login page, whose links carry the account.
  Answer answer = fetch("tarvo://self/show_error?event=1000100");
  // Without a logged-in user the links carry this placeholder text, URL-encoded like an address.
  EXPECT_NE(answer.body.find(urlEncode("(not logged in)")), std::string::npos) << answer.body;
  session_ = std::make_shared<WebUiSession>(true, "bob@example.com");
  answer = fetch("tarvo://self/show_error?event=1000100");
  EXPECT_NE(answer.body.find(urlEncode("bob@example.com")), std::string::npos);

  write(dataDir() + "/homepage.txt", "tarvo://0123456789ab/index.html\n");
  answer = fetch("acme://self/show_error?event=2000025");
  // The link takes the scheme of the request, acme, and the newline at the end of the file is not
  // part of it.
  EXPECT_NE(answer.body.find("id=\"homepage\" href=\"acme://0123456789ab/index.html\""),
            std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace tarvo::test
