// The built-in pages: home page, login, start page and settings, images, session, information
// and diagnostic pages, run through the request handler with the tarvo skin.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/make_shared.hpp>

#include "app/client/impl/magic/commands/discover_commands.h"
#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/history/magic_history.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/profile_operations.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/logoutput.h"
#include "magic_fixture.h"
#include "portal/fake_portal.h"
#include "stun/stun_double.h"
#include "support/topic_recorder.h"
#include "support/wait.h"
#include "util/stun/stun_client.h"
#include "util/topic/tarvo_topic_service.h"

namespace tarvo::test {
namespace {

// A session whose login outcomes the test scripts; every login is recorded.
class ScriptedSession : public WebUiSession {
 public:
  // One record per call of login(). wasActive holds the session state on entry, before a relogin
  // drops it.
  struct Login {
    std::string email;
    std::string password;
    bool relogin;
    bool wasActive;
  };
  bool isActive() override { return active_; }
  bool login(const std::string& email, const std::string& password, std::int32_t& error,
             bool relogin, std::shared_ptr<void>, int) override {
    // Must come before the next line, which may clear active_; otherwise wasActive would be false
    // for each relogin.
    logins.push_back({email, password, relogin, active_});
    // A relogin ends the old session first, so if the new login then fails, nobody is logged in.
    if (active_ && relogin) active_ = false;
    // Without a scripted outcome: as the profile store says.
    const auto outcome = outcomes.find(email);
    std::string dir;
    // Asked for on each call, since tests can restart with another data directory while this
    // object lives on.
    CommonEnvironment::instance()->getUserDataDir(dir, Configuration::dataDirName());
    if (outcome != outcomes.end()) {
      error = outcome->second;
    } else {
      // LoginMakesAMissingProfileAtThePortal depends on this branch: the first login finds no
      // certificate and gets the error, and the second, after the portal has made one, gets 0.
      error = ProfileOperations::certificateExists(dir, email) ? 0 : 1000100;
    }
    // Indexing the map adds an empty password for an unknown e-mail, so a profile without a
    // scripted password accepts the empty one. When just the password is wrong, error is still 0
    // on the way out.
    if (error == 0 && (password == passwords[email])) {
      active_ = true;
      email_ = email;
      return true;
    }
    // A wrong password: the session gives no code.
    return false;
  }
  bool logout() override {
    // Counts each call, also when nobody is logged in. An unchanged count therefore shows that the
    // command did not call logout() at all.
    ++logouts;
    const bool was = active_;
    active_ = false;
    return was;
  }
  std::string getEmail() override { return email_; }
  // Contains +, / and = so that a change made to the token on its way into the JSON answer would
  // show.
  std::string getSessionToken() override { return "k3y+/="; }

  std::map<std::string, std::int32_t> outcomes;  // e-mail -> 0 (profile exists) or an error
  std::map<std::string, std::string> passwords;  // the right password of each profile
  std::vector<Login> logins;
  int logouts = 0;
  bool active_ = false;
  std::string email_;
};

class BuiltinPagesTest : public MagicTest {
 protected:
  void SetUp() override {
    MagicTest::SetUp();
    // Other tests of this executable replace commands; start from the populated registry.
    MagicCommandRegistry::resetForTesting();
    session_ = scripted_;
    // The function reads deviceIds_ at each discovery, so a test can change the list after SetUp.
    setDeviceDiscoverySeamForTesting([this] { return deviceIds_; });
  }
  void TearDown() override {
    // The installed function holds this fixture's address and would dangle in the next test if it
    // stayed in place.
    setDeviceDiscoverySeamForTesting(nullptr);
    MagicTest::TearDown();
  }
  // Starts again with other configuration lines and a new data home. Profiles, settings and logs
  // written before the call are gone, so callers create what they need again afterwards.
  void restart(std::initializer_list<std::string> lines) {
    MagicTest::TearDown();
    // The old data home restores the environment it found: end it before the new one starts.
    config_.reset();
    home_.reset();
    start(lines);
    MagicCommandRegistry::resetForTesting();
  }
  static bool has(const std::string& body, const std::string& text) {
    return body.find(text) != std::string::npos;
  }
  // The page variables a command leaves, through a context of our own.
  MagicContext& run(const std::string& url, bool hostedPlugin = false) {
    MagicContext& ctx = context(url, hostedPlugin);
    std::string path;
    urlGetPathOf(url, path);
    lastResult_ = MagicCommandRegistry::instance().find(path)->execute(ctx);
    return ctx;
  }
  static void urlGetPathOf(const std::string& url, std::string& path) {
    const std::size_t hostStart = url.find("://") + 3;
    std::size_t begin = url.find('/', hostStart);
    if (url.find("/tarvo/hosted_plugin/") != std::string::npos) {
      // The marker has 21 characters; adding 20 lands on its last slash, so a hosted URL ending in
      // /tarvo/hosted_plugin/login/form also gives /login/form.
      begin = url.find("/tarvo/hosted_plugin/") + 20;
    }
    path = url.substr(
        begin, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - begin);
  }
  // Gives "" for an absent variable as well as for an empty one. Tests that need the difference
  // ask variables().has().
  std::string var(const std::string& name) {
    std::string value;
    context_->variables().getIfPresent(name, value);
    return value;
  }
  std::vector<std::string> list(const std::string& name) {
    const auto& lists = context_->variables().lists();
    const auto it = lists.find(name);
    // The marker keeps an absent list apart from one that is present but empty, which several
    // tests expect.
    return it == lists.end() ? std::vector<std::string>{"<absent>"} : it->second;
  }
  void makeProfile(const std::string& name) {
    // The callback hands the error code back unchanged, so 0 means success and another value shows
    // up in the failure message.
    ASSERT_EQ(ProfileOperations::createSelfSignedProfile(dataDir(), name, "pw",
                                                         [](int code) { return code; }),
              0);
  }

  std::shared_ptr<ScriptedSession> scripted_ = std::make_shared<ScriptedSession>();
  std::vector<std::string> deviceIds_;
  bool lastResult_ = false;
};

TEST_F(BuiltinPagesTest, RegistryHoldsThePagesWithTheirTemplates) {
  struct Row {
    const char* path;
    // Empty for commands that name no template, such as /show_image, which answers with the image
    // itself.
    const char* templateName;
    bool hidden;
    std::vector<std::string> required;
  } rows[] = {
      {"/show_image", "", false, {}},
      {"/login/form", "prompt_login.tpt", false, {}},
      {"/login/execute", "perform_login.tpt", true, {"email", "password"}},
      {"/about", "about.tpt", false, {}},
      {"/probe", "probe.tpt", false, {}},
      {"/logout", "logout.tpt", false, {}},
      {"/help", "help.tpt", false, {}},
      {"/prompt_submit_report", "prompt_submit_report.tpt", false, {}},
      {"/feature_enabled", "", true, {}},
      {"/logs", "logs.tpt", false, {}},
      {"/show_log", "show_log.tpt", true, {"file"}},
      {"/discover", "discover.tpt", false, {}},
      {"/set_home_page", "set_home_page.tpt", true, {"url"}},
      {"/show_home_page", "redirect.tpt", false, {}},
      {"/set_lang", "set_lang.tpt", true, {"lang"}},
      {"/discover_acl", "discover.tpt", true, {}},
      {"/history_add", "", true, {}},
      {"/show_template", "", true, {"name"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const MagicCommand* command = MagicCommandRegistry::instance().find(row.path);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->templateName(), row.templateName);
    EXPECT_EQ(command->isHidden(), row.hidden);
    EXPECT_EQ(command->requiredParameters(), row.required);
  }
}

TEST_F(BuiltinPagesTest, ShowHomePage) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::string url;
    // The redirect target before HTML escaping. The request's scheme replaces tarvo in the stored
    // address, and is put in front when the file has none. A session key is encoded and joined
    // with ? or, if a query exists, with &. For a hosted page, a home page on another host gives
    // the discover page without the key, so the key does not leave the site.
    std::string target;
  } cases[] = {
      {"file with a line end", "tarvo://0123456789ab/index.html\n", "blue://self/show_home_page",
       "blue://0123456789ab/index.html"},
      {"no scheme", "mydevice/", "tarvo://self/show_home_page", "tarvo://mydevice/"},
      {"none", nullptr, "tarvo://self/show_home_page", "tarvo://self/discover"},
      {"hosted plugin, none", nullptr, "http://web.example/tarvo/hosted_plugin/show_home_page",
       "http://web.example:80/tarvo/hosted_plugin/discover"},
      {"key appended", "tarvo://0123456789ab/index.html?x=1",
       "tarvo://self/show_home_page?session_key=k",
       "tarvo://0123456789ab/index.html?x=1&session_key=k"},
      {"key encoded", "tarvo://dev/", "tarvo://self/show_home_page?session_key=a%26b",
       "tarvo://dev/?session_key=a%26b"},
      {"a home page on another site is not followed", "http://other.example/",
       "http://web.example/tarvo/hosted_plugin/show_home_page?session_key=k",
       "http://web.example:80/tarvo/hosted_plugin/discover"},
      {"the hosted page's own host keeps the key", "http://web.example/x",
       "http://web.example/tarvo/hosted_plugin/show_home_page?session_key=k",
       "http://web.example/x?session_key=k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a file must not find the one written by the row before.
    std::filesystem::remove(dataDir() + "/homepage.txt");
    if (c.file != nullptr) write(dataDir() + "/homepage.txt", c.file);
    const Answer answer = fetch(c.url);
    ASSERT_EQ(answer.result, handled);
    // The page writes the target through @html.
    std::string escaped = c.target;
    for (std::size_t at = escaped.find('&'); at != std::string::npos;
         at = escaped.find('&', at + 1)) {
      escaped.replace(at, 1, "&amp;");
    }
    // The closing quote is part of the match, so a line end left over from homepage.txt, as in the
    // first row, would fail here.
    EXPECT_TRUE(has(answer.body, "url=" + escaped + "\"")) << answer.body;
  }
}

TEST_F(BuiltinPagesTest, LoginForm) {
  // Created out of alphabetical order on purpose: the form must list them sorted.
  for (const char* name : {"bob", "alice", "guest"}) makeProfile(name);
  run("tarvo://self/login/form");
  EXPECT_TRUE(lastResult_);
  EXPECT_EQ(list("emails"), (std::vector<std::string>{"alice", "bob", "guest"}));
  EXPECT_EQ(var("action"), "tarvo://self/login/execute");
  EXPECT_EQ(var("prev_url"), "/login/form?_session_id=" + var("_session_id"));
  EXPECT_TRUE(has(responseText(), "<option value=\"alice\">"));

  run("http://web.example/tarvo/hosted_plugin/login/form", true);
  // The hosted address gets its port written out: the request had none, and the action carries
  // :80.
  EXPECT_EQ(var("action"), "http://web.example:80/tarvo/hosted_plugin/login/execute");

  restart({"enablePrivateMode=1"});
  for (const char* name : {"bob", "guest"}) makeProfile(name);
  run("tarvo://self/login/form");
  // In private mode the guest is the only profile offered, even though bob is stored as well.
  EXPECT_EQ(list("emails"), (std::vector<std::string>{"guest"}));
  std::filesystem::remove_all(dataDir() + "/users");
  makeProfile("bob");
  run("tarvo://self/login/form");
  // With the guest profile gone, the list must be present and empty; an absent one would compare
  // as "<absent>".
  EXPECT_EQ(list("emails"), std::vector<std::string>{});
}

TEST_F(BuiltinPagesTest, LoginAction) {
  // A 0 means that the profile exists and the password decides. Bob's non-zero code has to come
  // out unchanged as the event of the answer.
  scripted_->outcomes = {{"guest", 0}, {"alice", 0}, {"bob", 2000025}};
  scripted_->passwords = {{"guest", ""}, {"alice", "right"}};
  struct Case {
    const char* name;
    std::string query;
    std::string answerStart;
    std::string loggedInAs;  // empty: the login failed
  } cases[] = {
      {"guest", "email=guest&callback=cb", "cb({", "guest"},
      {"guest e-mail", "email=guest%40localhost&callback=cb", "cb({", "guest"},
      {"no password", "email=alice&callback=cb", "cb({", ""},
      {"empty password", "email=alice&password=&callback=cb", "cb({", ""},
      {"wrong password", "email=alice&password=wrong&callback=cb", "cb({", ""},
      {"session's code", "email=bob&password=x&callback=cb", "cb({", ""},
      {"right password", "email=alice&password=right&callback=cb", "cb({", "alice"},
      {"unsafe callback", "email=guest&callback=cb(", "({", "guest"},
  };
  // These two arrays run parallel to the cases, so a new case needs an entry at the same position
  // in both. Index 2, a login without a password, expects 2000002 with the detail "password";
  // index 3, an empty one, expects 2000064. Entries of successful logins stay blank and are not
  // read.
  std::string expectedEvents[] = {"", "", "2000002", "2000064", "2000062", "2000025", "", ""};
  std::string expectedDetails[] = {"", "", "password", "password", "", "", "", ""};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the login of the previous case, so that a success there cannot pass for one here.
    scripted_->active_ = false;
    const Answer answer = fetch("tarvo://self/login/execute?" + c.query);
    ASSERT_EQ(answer.result, handled);
    EXPECT_EQ(answer.mimeType, "application/javascript");
    // rfind with position 0 tests only the start of the body. In the last case the callback "cb("
    // is dropped and the answer starts with a bare bracket, yet the login itself still goes
    // through.
    EXPECT_EQ(answer.body.rfind(c.answerStart, 0), 0u) << answer.body;
    EXPECT_EQ(answer.body.back(), ')');
    if (!c.loggedInAs.empty()) {
      EXPECT_TRUE(has(answer.body, "\"session_key\" : \"k3y+/=\"")) << answer.body;
      // Both "guest" and "guest@localhost" must arrive at the session as "guest".
      EXPECT_EQ(scripted_->logins.back().email, c.loggedInAs);
      EXPECT_TRUE(scripted_->isActive());
    } else {
      EXPECT_TRUE(has(answer.body, "\"event\" : " + expectedEvents[index])) << answer.body;
      EXPECT_TRUE(has(answer.body, "\"detail\" : \"" + expectedDetails[index] + "\""))
          << answer.body;
      EXPECT_FALSE(scripted_->isActive());
    }
    ++index;
  }

  // A second login on a logged-in session logs in again with relogin.
  scripted_->logins.clear();
  fetch("tarvo://self/login/execute?email=alice&password=right&callback=cb");
  fetch("tarvo://self/login/execute?email=guest&callback=cb");
  ASSERT_EQ(scripted_->logins.size(), 2u);
  EXPECT_TRUE(scripted_->logins[1].relogin);
  EXPECT_TRUE(scripted_->logins[1].wasActive);
  EXPECT_EQ(scripted_->getEmail(), "guest");
}

TEST_F(BuiltinPagesTest, TheGuestEmailIsASetting) {
  restart({"guestEmail=visitor@site.example"});
  scripted_->outcomes = {{"guest", 0}};
  const Answer answer = fetch("tarvo://self/login/execute?email=visitor%40site.example&callback=c");
  ASSERT_FALSE(scripted_->logins.empty()) << answer.body;
  EXPECT_TRUE(has(answer.body, "session_key")) << answer.body;
  // The configured address is mapped to the profile name "guest" before the session sees it.
  EXPECT_EQ(scripted_->logins.back().email, "guest");
  // The default address is then an ordinary e-mail (no profile: the portal is asked).
  scripted_->logins.clear();
  fetch("tarvo://self/login/execute?email=guest%40localhost&password=x&callback=c");
  // The first attempt is the one to check, because a login without a profile can be followed by
  // another after the portal has answered.
  EXPECT_EQ(scripted_->logins.at(0).email, "guest@localhost");
}

TEST_F(BuiltinPagesTest, StartPage) {
  deviceIds_ = {"b", "a"};
  // Seven entries against the five the page shows: the newest come first, and host1 and host2 drop
  // out.
  for (int i = 1; i <= 7; ++i) MagicHistory::instance()->add("host" + std::to_string(i));
  run("tarvo://self/discover");
  EXPECT_TRUE(lastResult_);
  // The discovery gave b before a; the page sorts them.
  EXPECT_EQ(list("devices"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list("history"),
            (std::vector<std::string>{"host7", "host6", "host5", "host4", "host3"}));
  EXPECT_EQ(var("title"), "Available local devices");
  EXPECT_FALSE(context_->variables().has("homepage"));
  EXPECT_TRUE(has(responseText(), ">a</a>"));
  EXPECT_TRUE(has(responseText(), ">host7</a>"));

  deviceIds_.clear();
  write(dataDir() + "/homepage.txt", "tarvo://dev1/");
  run("tarvo://self/discover");
  // With no devices the list is still set, only empty, and the template shows its own element for
  // that.
  EXPECT_EQ(list("devices"), std::vector<std::string>{});
  EXPECT_EQ(var("homepage"), "tarvo://dev1/");
  EXPECT_TRUE(has(responseText(), "id=\"no-devices\""));

  // An unknown page is the start page too.
  EXPECT_TRUE(has(fetch("tarvo://self/nowhere").body, "id=\"devices\""));
}

TEST_F(BuiltinPagesTest, StartPageBehindLogin) {
  run("tarvo://self/discover_acl");
  EXPECT_TRUE(lastResult_);
  // The page's own path travels along as "url", so that the login form can lead back to it. Once
  // logged in, the variable must be absent.
  EXPECT_EQ(var("url"), "/discover_acl");
  EXPECT_EQ(var("acl"), "mirv");
  EXPECT_TRUE(has(responseText(), "id=\"login-form\""));
  // Setting the flag is enough, as the page asks only whether the session is active.
  scripted_->active_ = true;
  run("tarvo://self/discover_acl");
  EXPECT_EQ(var("acl"), "mirv");
  EXPECT_FALSE(context_->variables().has("url"));
  EXPECT_TRUE(has(responseText(), "id=\"devices\""));
  EXPECT_TRUE(has(responseText(), "data-acl=\"mirv\""));
}

TEST_F(BuiltinPagesTest, LanguageSetting) {
  auto recorder = boost::make_shared<TopicRecorder>();
  TarvoTopicService::instance()->addListener("topicLangChanged", recorder);
  const std::string file = dataDir() + "/language.txt";
  // Gives the "system" step something to delete: that value means no language file at all.
  write(file, "fr");
  run("tarvo://self/set_lang?lang=system");
  EXPECT_FALSE(std::filesystem::exists(file));
  run("tarvo://self/set_lang?lang=de");
  EXPECT_EQ(read(file), "de");
  run("tarvo://self/set_lang?lang=");
  EXPECT_TRUE(std::filesystem::exists(file));
  // An empty value is stored as an empty file, which is a different state from the removed file
  // that "system" leaves.
  EXPECT_EQ(read(file), "");
  // The topic may be delivered after the command has returned, so the test waits for both entries.
  // The exact comparison below also shows that "system" published nothing.
  ASSERT_TRUE(waitUntil([&] { return recorder->data().size() >= 2; }));
  TarvoTopicService::instance()->removeListener("topicLangChanged", recorder);
  EXPECT_EQ(recorder->data(), (std::vector<std::string>{"de", ""}));
  // Missing "lang": the error page, nothing written.
  const Answer missing = fetch("tarvo://self/set_lang");
  EXPECT_EQ(missing.result, handled);
  EXPECT_EQ(read(file), "");
}

TEST_F(BuiltinPagesTest, HomePageSetting) {
  const std::string file = dataDir() + "/homepage.txt";
  write(file, "tarvo://old/");
  run("tarvo://self/set_home_page?url=tarvo%3A%2F%2Fnew%2F&create_only=1");
  // create_only keeps an existing home page; the next step removes the file and the same parameter
  // then writes it.
  EXPECT_EQ(read(file), "tarvo://old/");
  std::filesystem::remove(file);
  run("tarvo://self/set_home_page?url=tarvo://new/&create_only=1");
  EXPECT_EQ(read(file), "tarvo://new/");
  run("tarvo://self/set_home_page?url=tarvo://newer/");
  EXPECT_EQ(read(file), "tarvo://newer/");
  EXPECT_TRUE(has(responseText(), "id=\"home-page-set\""));
  run("tarvo://self/set_home_page?url=tarvo://x/&callback=cb");
  // With a callback the answer is the bare script and not the page built from the template.
  EXPECT_EQ(responseText(), "cb({\"homepage_set\": true})");

  restart({"enablePrivateMode=1"});
  run("tarvo://self/set_home_page?url=tarvo://private/");
  // Private mode reports success but writes no file and sends no text.
  EXPECT_TRUE(lastResult_);
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/homepage.txt"));
  EXPECT_EQ(responseText(), "");
}

TEST_F(BuiltinPagesTest, TemplatesAndImages) {
  // A parent path, a colon, an encoded backslash (%5C) and an empty name are all turned down; the
  // command fails instead of showing an error page.
  for (const char* name : {"../x", "a:b", "%5Cx", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetch(std::string("tarvo://self/show_template?name=") + name).result, failed);
  }
  const Answer about = fetch("tarvo://self/show_template?name=about.tpt");
  EXPECT_EQ(about.result, handled);
  EXPECT_TRUE(has(about.body, "<h1>About</h1>"));

  const Answer image = fetch("tarvo://self/show_image?name=logo.png");
  // Guards the substr below. A PNG file has its name in bytes 1 to 3, after one leading byte.
  ASSERT_GT(image.body.size(), 4u) << image.result;
  EXPECT_EQ(image.result, handled);
  EXPECT_EQ(image.mimeType, "image/png");
  EXPECT_EQ(image.body.substr(1, 3), "PNG");

  struct Feature {
    const char* query;
    bool logo;
  } features[] = {
      {"?feature=foo", true}, {"?feature=sso", true}, {"?feature=bar", false}, {"", false}};
  for (const Feature& f : features) {
    SCOPED_TRACE(f.query);
    // Cleared for each row, so that the warning expected for the row without a query cannot come
    // from an earlier one.
    capture->clear();
    const Answer answer = fetch(std::string("tarvo://self/feature_enabled") + f.query);
    EXPECT_EQ(answer.result, f.logo ? handled : failed);
    // The size is tested first, so substr is not reached for the empty body of a disabled feature.
    EXPECT_EQ(answer.body.size() > 4 && answer.body.substr(1, 3) == "PNG", f.logo);
    if (!f.logo) EXPECT_EQ(answer.body, "");
    EXPECT_EQ(logged(LogLevel::warn, "No feature name specified to /feature_enabled"),
              std::string(f.query).empty());
  }
  // The "sso" feature follows this setting: it gave the logo above and fails once the setting is
  // 0.
  restart({"useSingleSignOn=0"});
  EXPECT_EQ(fetch("tarvo://self/feature_enabled?feature=sso").result, failed);
}

TEST_F(BuiltinPagesTest, HistoryAdd) {
  std::vector<std::string> hosts;
  capture->clear();
  EXPECT_EQ(fetch("tarvo://self/history_add").result, failed);
  EXPECT_TRUE(logged(LogLevel::warn, "No host specified"));
  const Answer added = fetch("tarvo://self/history_add?host=dev42");
  EXPECT_EQ(added.result, handled);
  EXPECT_EQ(added.mimeType, "image/png");
  MagicHistory::instance()->getAll(hosts);
  EXPECT_EQ(hosts, std::vector<std::string>{"dev42"});

  restart({"enablePrivateMode=1"});
  const Answer privateAdd = fetch("tarvo://self/history_add?host=secret");
  // The answer is handled just as outside private mode; only the history shows that nothing was
  // kept.
  EXPECT_EQ(privateAdd.result, handled);
  // The vector still holds dev42 from the first half, so it is emptied before the new history is
  // read.
  hosts.clear();
  MagicHistory::instance()->getAll(hosts);
  EXPECT_TRUE(hosts.empty());
}

TEST_F(BuiltinPagesTest, SessionAndInformation) {
  scripted_->active_ = true;
  scripted_->email_ = "ann@site.example";
  const Answer redirected = fetch("tarvo://self/logout?url=tarvo://self/about");
  EXPECT_EQ(scripted_->logouts, 1);
  EXPECT_TRUE(has(redirected.body, "url=tarvo://self/about\""));
  run("tarvo://self/logout?_session_id=abc");
  // The double counts each call, so the unchanged 1 means the page did not ask an inactive session
  // to log out.
  EXPECT_EQ(scripted_->logouts, 1);  // nothing left to end
  // Only the start is compared, as the session id follows it.
  EXPECT_EQ(var("login_url").rfind("/login/form", 0), 0u);
  EXPECT_TRUE(has(responseText(), "id=\"login-again\""));

  run("tarvo://self/about");
  EXPECT_EQ(var("email"), "(not logged in)");
  EXPECT_EQ(var("domain"), "tarvo.invalid");

  run("tarvo://self/help");
  const auto& hashes = context_->variables().hashes();
  // Fatal, because at("commands") below would throw if the table were absent.
  ASSERT_EQ(hashes.count("commands"), 1u);
  std::vector<std::string> paths;
  for (const auto& row : hashes.at("commands")) paths.push_back(row.first);
  // Only commands that are not hidden appear. /login/execute, /show_log and the other hidden ones
  // of the registry test must not show up here.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/about", "/discover", "/help", "/install/existing/form", "/install/signup",
                       "/login/form", "/logout", "/logs", "/probe", "/prompt_submit_report",
                       "/show_home_page", "/show_image"}));
  EXPECT_EQ(hashes.at("commands").at("/about"), "Show version info and more");
  EXPECT_EQ(var("magic"), "tarvo://self");
  EXPECT_TRUE(has(responseText(), "href=\"tarvo://self/about\">/about</a> Show version info"));
}

TEST_F(BuiltinPagesTest, LogPages) {
  const std::string logs = dataDir() + "/logs";
  write(logs + "/b.txt", "second");
  write(logs + "/a.txt", "x <b>&</b> y");
  write(logs + "/c.log", "other");
  write(logs + "/a/b.txt", "nested");
  run("tarvo://self/logs");
  EXPECT_TRUE(lastResult_);
  // Neither c.log, which has another ending, nor b.txt in the subdirectory a is listed. The nested
  // one can still be opened by its relative path, as the fetch further down shows.
  EXPECT_EQ(list("logfiles"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(var("magic"), "tarvo://self/logs");

  run("tarvo://self/show_log?file=a.txt");
  EXPECT_TRUE(lastResult_);
  // The angle brackets are escaped in the variable and the & is left as it is. The page below
  // inserts the text without escaping it a second time.
  EXPECT_EQ(var("content"), "x &lt;b&gt;&&lt;/b&gt; y");
  EXPECT_TRUE(has(responseText(), "<pre id=\"content\">x &lt;b&gt;&&lt;/b&gt; y</pre>"));
  EXPECT_EQ(fetch("tarvo://self/show_log?file=a/b.txt").result, handled);
  for (const char* name : {"%5Cx", "..", "x:y", "missing.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetch(std::string("tarvo://self/show_log?file=") + name).result, failed);
  }
  EXPECT_EQ(fetch("tarvo://self/show_log").result, failed);
  EXPECT_TRUE(logged(LogLevel::error, "No such log file: " + logs + "/missing.txt"));

  restart({"enablePrivateMode=1"});
  write(dataDir() + "/logs/a.txt", "private");
  // The file exists in the new data home, so the refusal comes from private mode and not from a
  // missing log.
  EXPECT_EQ(fetch("tarvo://self/show_log?file=a.txt").result, failed);
}

TEST_F(BuiltinPagesTest, LoginMakesAMissingProfileAtThePortal) {
  testing::FakePortal portal;
  ASSERT_TRUE(portal.writeCaBundle(dataDir()));
  // The skin names the portal: install it, then point its base-station file at the fake.
  ASSERT_EQ(fetch("tarvo://self/about").result, handled);
  std::string skinDir;
  ASSERT_TRUE(context("tarvo://self/about").skinFiles().skinInstallDir("tarvo", skinDir));
  write(skinDir + "/templates/basestation.txt", "127.0.0.1:" + std::to_string(portal.port()));
  // The password the double will accept once the portal has made the profile; the login below
  // sends the same one.
  scripted_->passwords["carol@site.example"] = "secret1";

  const Answer answer =
      fetch("tarvo://self/login/execute?email=carol%40site.example&password=secret1&callback=cb");
  EXPECT_TRUE(has(answer.body, "\"session_key\"")) << answer.body;
  // The first login fails for want of a profile, the portal makes it, and the second login
  // succeeds.
  ASSERT_EQ(scripted_->logins.size(), 2u);
  EXPECT_TRUE(scripted_->isActive());
  EXPECT_TRUE(ProfileOperations::certificateExists(dataDir(), "carol@site.example"));
  ASSERT_FALSE(portal.requests().empty());
  EXPECT_EQ(portal.requests().back().formField("email"), "carol@site.example");

  // The portal refuses: its code and text come back, the e-mail is in the error line.
  portal.setHandler("/service/register", [](const testing::PortalRequest&) {
    testing::PortalAnswer refused;
    refused.body = "4\nWrong password";
    return refused;
  });
  // Carol is still logged in from the first half; without this, dan's attempt would be a relogin.
  scripted_->active_ = false;
  capture->clear();
  const Answer refused =
      fetch("tarvo://self/login/execute?email=dan%40site.example&password=secret1&callback=cb");
  EXPECT_FALSE(has(refused.body, "session_key")) << refused.body;
  EXPECT_TRUE(has(refused.body, "\"error\"")) << refused.body;
  EXPECT_TRUE(
      logged(LogLevel::error, "Could not create profile for existing user dan@site.example"));
}

// A log output that names a file, as the library's log file does.
class NamedLogOutput : public LogOutput {
 public:
  explicit NamedLogOutput(std::string path) : LogOutput("report-test"), path_(std::move(path)) {}
  // The report page takes the log file's path from here, which is how a test chooses the file
  // whose tail is shown.
  std::string description() const override { return path_; }
  // Discards the lines, so the file holds exactly what the test wrote and its size can be
  // compared.
  void output(LogLevel, const LogTime&, const std::string&, const std::string&) override {}

 private:
  std::string path_;
};

class DiagnosticPagesTest : public BuiltinPagesTest {
 protected:
  void SetUp() override {
    BuiltinPagesTest::SetUp();
    useSilentStun({});
  }
  void TearDown() override {
    // An output is adopted only in tests that call useLogFile, and it has to be released before
    // the logging set-up is torn down.
    if (adapter_ != nullptr) logReleaseAdapter(adapter_, __FILE__, __LINE__);
    stun::setStunClientSettings(saved_);
    BuiltinPagesTest::TearDown();
  }
  // A STUN server on loopback that never answers, and a short probe.
  void useSilentStun(std::initializer_list<std::string> extra) {
    std::vector<std::string> lines{"stunServer=127.0.0.1", "stunProbeTimeout=300"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    // Ends the old environment in the same order as restart(): configuration first, then the data
    // home, and only then the new ones.
    MagicTest::TearDown();
    config_.reset();
    home_.reset();
    FreshLogTest::SetUp();
    home_ = std::make_unique<TestDataHome>();
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    config_ = std::make_unique<TestConfiguration>(text);
    CommonEnvironment::instance()->setStaticResourceDirOverride(
        std::filesystem::path(TARVO_SKINS_DIR).parent_path().string());
    logEnable("BROWSER.all", __FILE__, __LINE__);
    GuiRepManager::instance().resetForTesting();
    WebSessionStore::instance().clearForTesting();
    registerWebUiHooks();
    MagicCommandRegistry::resetForTesting();
    stun::StunClientSettings settings;
    // The double's port is known only at run time, so it is passed as the service. The two
    // addresses below keep the rest of the probe on loopback too.
    settings.stunService = std::to_string(stunServer_.endpoint().port());
    settings.localAddressTarget = "127.0.0.1";
    settings.nat64Host = "127.0.0.1";
    stun::setStunClientSettings(settings);
  }
  void useLogFile(const std::string& path) {
    // Ownership moves to the logging code; the plain pointer is kept just for the release in
    // TearDown.
    adapter_ = logAdoptAdapter(std::make_unique<NamedLogOutput>(path), true, __FILE__, __LINE__);
  }

  testing::StunDouble stunServer_;
  // Read when the fixture is constructed, before SetUp changes the process-wide settings, so
  // TearDown can put the earlier ones back.
  stun::StunClientSettings saved_ = stun::stunClientSettings();
  LogOutput* adapter_ = nullptr;
};

TEST_F(DiagnosticPagesTest, ReportPageCarriesTheLogTail) {
  const std::string path = dataDir() + "/logs/current.txt";
  struct Case {
    // The page keeps the last 1000000 bytes. One byte more loses exactly the first byte, the limit
    // itself loses nothing, and a five-byte file is kept whole.
    std::size_t size;
    std::size_t kept;
  } cases[] = {{1000001, 1000000}, {1000000, 1000000}, {5, 5}};
  useLogFile(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    text[0] = 'F';  // the first byte: cut when over the limit
    text[c.size - 1] = 'L';
    write(path, text);
    run("tarvo://self/prompt_submit_report");
    ASSERT_TRUE(lastResult_);
    const std::string log = var("log");
    EXPECT_EQ(log.size(), c.kept);
    EXPECT_EQ(log.back(), 'L');
    // The leading F survives exactly when nothing was cut, while the closing L must be there in
    // each case.
    EXPECT_EQ(log.front() == 'F', c.size == c.kept);
    EXPECT_EQ(var("logfilename"), path);
    EXPECT_EQ(var("browser_info"), "");
    EXPECT_FALSE(var("plugin_version").empty());
    EXPECT_FALSE(var("stun_results").empty());
  }
  write(path, "<script>x</script>");
  run("tarvo://self/prompt_submit_report");
  EXPECT_TRUE(has(responseText(), "&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_FALSE(has(responseText(), "<script>x"));

  std::filesystem::remove(path);
  capture->clear();
  run("tarvo://self/prompt_submit_report");
  // The output still names the removed file, so the command fails and logs the path instead of
  // showing a report without a log.
  EXPECT_FALSE(lastResult_);
  EXPECT_TRUE(logged(LogLevel::error, "No such log file: " + path));
}

TEST_F(DiagnosticPagesTest, ReportPageInPrivateModeCarriesNoLog) {
  // SetUp has already started an environment without private mode, so it is started again with the
  // extra line before files are written.
  useSilentStun({"enablePrivateMode=1"});
  const std::string path = dataDir() + "/logs/current.txt";
  write(path, "secret");
  useLogFile(path);
  run("tarvo://self/prompt_submit_report");
  EXPECT_TRUE(lastResult_);
  EXPECT_EQ(var("log"), "");
  // The path is still reported; only the content is held back.
  EXPECT_EQ(var("logfilename"), path);
}

TEST_F(DiagnosticPagesTest, ProbePageReportsInterfacesThenTheProbe) {
  run("tarvo://self/probe");
  EXPECT_TRUE(lastResult_);
  const std::string results = var("results");
  ASSERT_EQ(results.rfind("Active interfaces:\n", 0), 0u) << results;
  // The addresses, one per line, then an empty line, then the probe's report.
  const std::size_t blank = results.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << results;
  EXPECT_TRUE(has(results.substr(0, blank + 1), "\n127.0.0.1\n")) << results;
  std::ostringstream probe;
  probe << stun::StunClientResult();
  // The expected label comes from printing an empty result and cutting at its first colon, so the
  // test follows the report's wording without repeating it.
  const std::string firstReportLine = probe.str().substr(0, probe.str().find(':'));
  // Adding 2 skips both line ends of the blank line and lands on the first character of the
  // report.
  EXPECT_EQ(results.substr(blank + 2, firstReportLine.size()), firstReportLine) << results;
  EXPECT_EQ(var("results_encoded").find('\n'), std::string::npos);
  EXPECT_EQ(var("probe_support_event_code"), "2000011");
  EXPECT_TRUE(has(var("probe_support_url"), "/submit"));
  // The double gives no reply, so its request count is the evidence that the probe really ran
  // against it.
  EXPECT_TRUE(stunServer_.requestCount() > 0);
  EXPECT_TRUE(has(responseText(), "<pre id=\"results\">Active interfaces:"));
}

}  // namespace
}  // namespace tarvo::test
