// The account pages and actions against the fake portal: form pages, the form check, profile
// creation (password and invitation paths), sign-up and password reset, with the portal
// refusing and the base-station host unreachable.
#include "app/client/impl/magic/commands/account_commands.h"

#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_variables.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "magic_fixture.h"
#include "portal/fake_portal.h"
#include "support/loopback_socket.h"

namespace tarvo::test {
namespace {

using tarvo::testing::FakePortal;
using tarvo::testing::PortalAnswer;
using tarvo::testing::PortalRequest;

// Nine characters that need no percent-encoding, so the value goes into the query strings below as
// it stands and can be searched for in the log unchanged.
const std::string kPassword = "secret-pw";  // the configured minimum is 6

// A loopback TCP port that nothing listens on (bound, then closed).
std::uint16_t closedLoopbackPort() {
  std::uint16_t port = 0;
  const int fd = bindLoopbackSocket(SOCK_STREAM, port);
  // The number outlives the descriptor: once the socket is closed, a connection to the port is
  // refused at once instead of waiting for a timeout. A failed bind gives a negative fd and skips
  // the close.
  if (fd >= 0) ::close(fd);
  return port;
}

// The register and sign-up handlers below pass a body of a code line and a text line, such as
// "2\nWrong password". The status stays 200 unless a test wants a refusal at the HTTP level, as
// ResetPassword does with 403.
PortalAnswer reply(const std::string& text, int status = 200) {
  PortalAnswer answer;
  answer.status = status;
  answer.body = text;
  return answer;
}

// A JSONP answer "cb(<json>)" parsed.
Json::Value jsonOf(const std::string& body, const std::string& callback = "cb") {
  // Stays null when the body is not JSONP. Lookups on a null value give null again, which reads as
  // 0 or an empty string, so callers then fail on their comparison rather than crash.
  Json::Value value;
  const std::string prefix = callback + "(";
  if (body.compare(0, prefix.size(), prefix) != 0 || body.empty() || body.back() != ')') {
    ADD_FAILURE() << "not JSONP: " << body;
    return value;
  }
  // Cuts the prefix and the closing bracket. For cb({"a":1}), which has 11 characters, the prefix
  // takes 3 and the text is the 11 - 3 - 1 = 7 characters {"a":1}.
  const std::string text = body.substr(prefix.size(), body.size() - prefix.size() - 1);
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << body;
  return value;
}

class AccountTest : public MagicTest {
 protected:
  void SetUp() override { startWith(true); }

  // The probe disabled (every host reachable) or enabled; the skin installed and its
  // base-station host set to `basestation` (the fake portal when empty).
  void startWith(bool probeDisabled, const std::string& basestation = std::string()) {
    start({probeDisabled ? "disableReachabilityProbe=1" : "disableReachabilityProbe=0"});
    portal.becomeConfiguredPortal();
    ASSERT_TRUE(portal.writeCaBundle(dataDir()));
    ASSERT_EQ(fetch("tarvo://self/install/signup").result, handled);  // installs the skin
    setBasestation(basestation.empty() ? "127.0.0.1:" + std::to_string(portal.port())
                                       : basestation);
  }
  void setBasestation(const std::string& host) { write(basestationFile(), host + "\n"); }
  std::string basestationFile() const {
    return dataDir() + "/skins/tarvo/templates/basestation.txt";
  }
  bool hasProfile(const std::string& email) const {
    std::string name = email;
    name.replace(name.find('@'), 1, "_at_");
    return std::filesystem::exists(dataDir() + "/users/" + name + ".crt");
  }
  // Compares the whole target, so a request with a query string does not match the bare path. The
  // result holds copies in the order of portal.requests(); a list taken earlier does not grow, and
  // tests call this again after each action.
  std::vector<PortalRequest> requestsTo(const std::string& path) const {
    std::vector<PortalRequest> out;
    for (const PortalRequest& r : portal.requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  // Each test gets its own fixture object and so its own portal, which is why the request counts
  // below can be exact.
  FakePortal portal;
};

TEST_F(AccountTest, FormPages) {
  // Without "token": the missing-parameter page naming it.
  Answer a = fetch("tarvo://self/install/form?email=a%40example.com");
  EXPECT_EQ(a.result, handled);
  EXPECT_NE(a.body.find("token"), std::string::npos);
  // The form's id must be absent: finding "token" alone would not tell the error page from the
  // form, which can also contain that word.
  EXPECT_EQ(a.body.find("account-form"), std::string::npos);

  struct Row {
    std::string url;
    std::string title;
    std::string action;
    std::string prevUrl;  // empty: the own path with the session query
  };
  const Row rows[] = {
      {"tarvo://self/install/form?token=&email=a%40example.com", "Create your client profile",
       "tarvo://self/install/execute", ""},
      {"tarvo://self/invite/form?token=t1&email=a%40example.com", "Accept your invitation",
       "tarvo://self/install/execute", ""},
      {"tarvo://self/install/existing/form", "Create a profile for your account",
       "tarvo://self/install/execute", "tarvo://self/install/existing/form"},
      {"tarvo://self/install/signup", "Sign up", "tarvo://self/install/signup/execute",
       "tarvo://self/install/signup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const Answer page = fetch(row.url);
    EXPECT_EQ(page.result, handled);
    EXPECT_EQ(page.mimeType, "text/html");
    EXPECT_NE(page.body.find(row.title), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("action=\"" + row.action + "\""), std::string::npos) << page.body;
    // The form carries the configured minimum password length, the same 6 that validateAccountForm
    // reports as its text.
    EXPECT_NE(page.body.find("minlength=\"6\""), std::string::npos);
    if (row.prevUrl.empty()) {
      const std::string path =
          row.url.substr(std::string("tarvo://self").size(),
                         row.url.find('?') - std::string("tarvo://self").size());
      // The match stops at the equals sign because the session id is not known to the test.
      EXPECT_NE(page.body.find("href=\"" + path + "?_session_id="), std::string::npos) << page.body;
    } else {
      EXPECT_NE(page.body.find("href=\"" + row.prevUrl + "\""), std::string::npos) << page.body;
    }
  }
}

TEST_F(AccountTest, FormCarriesTheTokenEscaped) {
  // The token decodes to t">1. Written unescaped, its quote would end the value attribute and the
  // bracket would close the tag.
  Answer a = fetch("tarvo://self/invite/form?token=t%22%3E1&email=a%40example.com");
  EXPECT_NE(a.body.find("name=\"token\" value=\"t&quot;&gt;1\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("value=\"a@example.com\""), std::string::npos) << a.body;
  a = fetch("tarvo://self/install/form?token=&email=a%40example.com");
  // An empty token leaves the hidden field out altogether, which separates the password path from
  // the invitation path.
  EXPECT_EQ(a.body.find("name=\"token\""), std::string::npos) << a.body;
}

TEST_F(AccountTest, ValidateAccountForm) {
  MagicCommand* command = MagicCommandRegistry::instance().find("/install/execute");
  ASSERT_NE(command, nullptr);
  struct Row {
    std::string query;
    bool ok;
    int status;
    std::string text;
  };
  // With a minimum of 6, 12345 fails and 123456 passes. An absent parameter and an empty one give
  // different codes, both with the parameter's name as text. The empty password gives
  // EMPTY_PARAMETER and not PASSWORD_TOO_SHORT, so emptiness is decided before length.
  const Row rows[] = {
      {"email=a%40b.c&password=12345", false, PASSWORD_TOO_SHORT, "6"},
      {"email=a%40b.c&password=123456", true, 0, ""},
      {"password=123456", false, MISSING_PARAMETERS, "email"},
      {"email=&password=123456", false, EMPTY_PARAMETER, "email"},
      {"email=a%40b.c&password=", false, EMPTY_PARAMETER, "password"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    MagicContext& ctx = context("tarvo://self/install/execute?" + row.query);
    int status = 0;
    std::string text;
    // Called directly, without running the command, so the check is seen alone with the status and
    // text it hands back. The accepted row expects both still at their starting values.
    EXPECT_EQ(validateAccountForm(*command, ctx, status, text), row.ok);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(AccountTest, CreateProfile) {
  // Password path, no "url": the target is the request's scheme + the home page command.
  Answer a = fetch("tarvo://self/install/execute?email=p%40example.com&password=" + kPassword +
                   "&token=&callback=cb");
  EXPECT_EQ(a.result, handled);
  EXPECT_EQ(a.mimeType, "application/javascript");
  EXPECT_EQ(jsonOf(a.body)["profile_created"], true) << a.body;
  EXPECT_TRUE(hasProfile("p@example.com"));
  auto registers = requestsTo("/service/register");
  ASSERT_EQ(registers.size(), 1u);
  // The URL had "token=" with no value; the field must be left out of the portal request, not sent
  // empty.
  EXPECT_FALSE(registers[0].formField("token").has_value());
  EXPECT_EQ(registers[0].formField("password").value_or(""), kPassword);
  // The session double refuses the login: logged, the answer stays a success.
  EXPECT_TRUE(logged(LogLevel::warn, "Could not log in using newly created profile"));
  EXPECT_FALSE(loggedAnywhere(kPassword));

  // Token path; a given "url" stays.
  MagicContext& ctx =
      context("tarvo://self/install/execute?email=t%40example.com&password=" + kPassword +
              "&token=tok1&url=http%3A%2F%2Fexample.org%2F");
  MagicCommand* command = MagicCommandRegistry::instance().find("/install/execute");
  ASSERT_TRUE(command->execute(ctx));
  EXPECT_EQ(ctx.variables().get("url"), "http://example.org/");
  registers = requestsTo("/service/register");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[1].formField("token").value_or(""), "tok1");
  EXPECT_TRUE(hasProfile("t@example.com"));

  MagicContext& bare =
      context("tarvo://self/install/execute?email=u%40example.com&password=" + kPassword);
  ASSERT_TRUE(command->execute(bare));
  EXPECT_EQ(bare.variables().get("url"), "tarvo://self/show_home_page");

  // The portal refuses: its code and text in the error object.
  portal.setHandler("/service/register",
                    [](const PortalRequest&) { return reply("2\nWrong password"); });
  a = fetch("tarvo://self/install/execute?email=r%40example.com&password=" + kPassword +
            "&callback=cb");
  const Json::Value error = jsonOf(a.body)["error"];
  EXPECT_EQ(error["event"].asInt(), PORTAL_LOGIN_FAILURE) << a.body;
  EXPECT_NE(error["detail"].asString().find("Wrong password"), std::string::npos) << a.body;
  EXPECT_FALSE(hasProfile("r@example.com"));

  // A short password never reaches the portal.
  const std::size_t before = portal.requests().size();
  a = fetch("tarvo://self/install/execute?email=s%40example.com&password=12345&callback=cb");
  EXPECT_EQ(jsonOf(a.body)["error"]["event"].asInt(), PASSWORD_TOO_SHORT);
  EXPECT_EQ(jsonOf(a.body)["error"]["detail"].asString(), "6");
  EXPECT_EQ(portal.requests().size(), before);

  // No base-station host: nothing answered.
  std::filesystem::remove(basestationFile());
  write(basestationFile(), "");
  a = fetch("tarvo://self/install/execute?email=n%40example.com&password=" + kPassword);
  // This differs from a portal refusal, which is a handled request with an error object: here the
  // command itself fails and leaves no body.
  EXPECT_EQ(a.result, failed);
  EXPECT_TRUE(a.body.empty()) << a.body;
}

// A session on a machine without the profile asked for.
class NoProfileSession : public WebUiSession {
 public:
  bool login(const std::string&, const std::string&, std::int32_t& error, bool,
             std::shared_ptr<void>, int) override {
    // The code is the same for every e-mail, so any difference in what happens next comes from the
    // login action and not from the session.
    error = CERT_ID_NOT_FOUND;
    return false;
  }
};

TEST_F(AccountTest, AMissingGuestProfileIsNotAskedOfThePortal) {
  session_ = std::make_shared<NoProfileSession>();
  Answer a = fetch("tarvo://self/login/execute?email=guest&callback=cb");
  const Json::Value error = jsonOf(a.body)["error"];
  EXPECT_EQ(error["event"].asInt(), CERT_ID_NOT_FOUND) << a.body;
  EXPECT_EQ(error["detail"].asString(), "The guest profile is not installed on this computer");
  EXPECT_TRUE(requestsTo("/service/register").empty());
  // An e-mail without a profile here is still made through the portal.
  a = fetch("tarvo://self/login/execute?email=k%40example.com&password=" + kPassword +
            "&callback=cb");
  // This session refuses the second login as well, so the answer is not checked for success; the
  // register request and the stored profile show that the portal was used.
  EXPECT_EQ(requestsTo("/service/register").size(), 1u) << a.body;
  EXPECT_TRUE(hasProfile("k@example.com"));
}

TEST_F(AccountTest, Signup) {
  Answer a =
      fetch("tarvo://self/install/signup/execute?email=s%40example.com&password=" + kPassword +
            "&callback=cb");
  EXPECT_EQ(a.result, handled);
  EXPECT_EQ(jsonOf(a.body)["signup"], true) << a.body;
  const auto signups = requestsTo("/service/signup");
  ASSERT_EQ(signups.size(), 1u);
  // An absent field and an empty one both become "" and fail here.
  EXPECT_FALSE(signups[0].formField("sessionid").value_or("").empty());
  // The password reaches the portal only, never the log.
  EXPECT_EQ(signups[0].formField("password").value_or(""), kPassword);
  EXPECT_FALSE(loggedAnywhere(kPassword));

  portal.setHandler("/service/signup", [](const PortalRequest&) { return reply("3\nTaken"); });
  a = fetch("tarvo://self/install/signup/execute?email=s%40example.com&password=" + kPassword +
            "&callback=cb");
  const Json::Value error = jsonOf(a.body)["error"];
  EXPECT_EQ(error["event"].asInt(), EMAIL_ADDRESS_IN_USE) << a.body;
  EXPECT_NE(error["detail"].asString().find("Taken"), std::string::npos) << a.body;

  // Without a base-station host the step reports INTERNAL_ERROR "basestation.txt".
  write(basestationFile(), "");
  a = fetch("tarvo://self/install/signup/execute?email=s%40example.com&password=" + kPassword +
            "&callback=cb");
  EXPECT_EQ(jsonOf(a.body)["error"]["event"].asInt(), INTERNAL_ERROR) << a.body;
  // Unlike /install/execute, which fails without a body in this situation, sign-up still answers
  // the callback with an error object.
  EXPECT_EQ(jsonOf(a.body)["error"]["detail"].asString(), "basestation.txt");
}

TEST_F(AccountTest, ResetPassword) {
  // A stored profile for the e-mail.
  ASSERT_EQ(jsonOf(fetch("tarvo://self/install/execute?email=r%40example.com&password=" +
                         kPassword + "&callback=cb")
                       .body)["profile_created"],
            true);
  ASSERT_TRUE(hasProfile("r@example.com"));

  Answer a = fetch("tarvo://self/reset");
  EXPECT_EQ(a.result, handled);
  EXPECT_NE(a.body.find("email"), std::string::npos);
  // Without an e-mail the page only asks for one; no reset request may go out.
  EXPECT_TRUE(requestsTo("/reset/").empty());

  // Refused with the host reachable: the portal failure page, the profile kept.
  portal.setHandler("/reset/", [](const PortalRequest&) { return reply("no", 403); });
  a = fetch("tarvo://self/reset?email=r%40example.com");
  EXPECT_EQ(a.result, handled);
  // The answer is an HTML page, not JSON, so the code is searched for as decimal text. The host
  // counts as reachable here, so a 403 must not turn into NO_INTERNET_ACCESS.
  EXPECT_NE(a.body.find(std::to_string(PORTAL_LOGIN_FAILURE)), std::string::npos) << a.body;
  EXPECT_TRUE(hasProfile("r@example.com"));

  // Accepted: the confirmation page, and only now the profile gone.
  portal.setHandler("/reset/", [](const PortalRequest&) { return reply("ok"); });
  a = fetch("tarvo://self/reset?email=r%40example.com");
  EXPECT_NE(a.body.find("signed-up"), std::string::npos) << a.body;
  // The local profile is removed only after the portal has accepted, so a refused reset does not
  // cost the user a working profile.
  EXPECT_FALSE(hasProfile("r@example.com"));

  // No base-station host: false before any check.
  write(basestationFile(), "");
  a = fetch("tarvo://self/reset");
  EXPECT_EQ(a.result, failed);
  EXPECT_TRUE(a.body.empty());
}

// The base-station host refuses connections (a closed loopback port for both the portal's
// HTTPS port and the probe): every action reports NO_INTERNET_ACCESS.
class OfflineAccountTest : public AccountTest {
 protected:
  // Left empty so that the inherited setup does not start with a reachable host; the test picks
  // its closed port first and then calls startWith itself.
  void SetUp() override {}
};

TEST_F(OfflineAccountTest, UnreachableHostMeansNoInternet) {
  const std::uint16_t closed = closedLoopbackPort();
  startWith(true, "127.0.0.1:" + std::to_string(closed));
  // The probe on: it probes 127.0.0.1 at the closed port.
  config_ = std::make_unique<TestConfiguration>(std::initializer_list<std::string>{
      "disableReachabilityProbe=0", "probeServicePort=" + std::to_string(closed)});
  // Repeated because the configuration has just been replaced. The host name and domain below must
  // be set after this call, or it would put the fake portal's own back; joined by a dot, "127.0.0"
  // and "1" give 127.0.0.1.
  portal.becomeConfiguredPortal();
  setBasestation("127.0.0.1");
  Configuration::setUrlPortalHostName("127.0.0");
  Configuration::setUrlPortalDomain("1");

  Answer a = fetch("tarvo://self/install/execute?email=o%40example.com&password=" + kPassword +
                   "&callback=cb");
  EXPECT_EQ(jsonOf(a.body)["error"]["event"].asInt(), NO_INTERNET_ACCESS) << a.body;
  a = fetch("tarvo://self/install/signup/execute?email=o%40example.com&password=" + kPassword +
            "&callback=cb");
  EXPECT_EQ(jsonOf(a.body)["error"]["event"].asInt(), NO_INTERNET_ACCESS) << a.body;
  a = fetch("tarvo://self/reset?email=o%40example.com");
  EXPECT_NE(a.body.find(std::to_string(NO_INTERNET_ACCESS)), std::string::npos) << a.body;
  // The fake portal is still running, so an empty list shows that all three actions stopped before
  // sending it anything.
  EXPECT_TRUE(portal.requests().empty());
}

}  // namespace
}  // namespace tarvo::test
