// What a hostile request must not reach: the library's own page variables, templates shown out
// of their command, a page rendered from a JSONP or JSON answer, a redirect to another site, a
// skin file named past its extension; and any length of URL gets an answer.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/request_handler/api_request_handler.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "magic_fixture.h"

namespace tarvo::test {
namespace {

// Sends crafted URLs through the web UI and checks both what is refused and what still works. Some
// tests use fetch for a whole request, others make a context and look at its variables or its
// redirect target, and the last drives ApiRequestHandler itself. Most refusals are paired with a
// similar request that succeeds, so a test cannot pass merely because nothing is answered. The
// registry is reset before each test.
class RequestSafetyTest : public MagicTest {
 protected:
  void SetUp() override {
    MagicTest::SetUp();
    MagicCommandRegistry::resetForTesting();
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(RequestSafetyTest, ReservedNamesAreNotTakenFromTheRequest) {
  // The underscore is not what marks a reserved name: content, input_rows and output_rows have
  // none, while _session_id, used below, is accepted from the request.
  const std::vector<std::string> reserved = {"_error_body",    "_error_header", "_url",
                                             "_hosted_plugin", "_message",      "content",
                                             "input_rows",     "output_rows"};
  std::string query = "?_session_id=webpage&email=a%40b";
  for (const std::string& name : reserved) query += "&" + name + "=%3Cscript%3E";
  MagicVariables& vars = context("tarvo://self/about" + query).variables();
  for (const std::string& name : reserved) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(vars.has(name));
  }
  EXPECT_EQ(vars.get("_session_id"), "webpage");
  EXPECT_EQ(vars.get("email"), "a@b");
  EXPECT_EQ(context_->baseUrl(), "tarvo://self") << "not turned into a hosted-plugin page";

  // Saved with the web session, the library's own values are not carried to the next page.
  vars.set("_error_body", "<b>saved</b>");
  // Set by code and not by a request, so the reserved names are accepted here. What matters is
  // that they stay behind when the session is saved.
  vars.set("content", "<b>saved</b>");
  context_->renderTemplate("about.tpt");
  // This URL has only the session id, so the email found below must come from the saved session.
  // That shows the session was really restored and the two reserved values were left out on
  // purpose.
  MagicVariables& next = context("tarvo://self/about?_session_id=webpage").variables();
  EXPECT_FALSE(next.has("_error_body"));
  EXPECT_FALSE(next.has("content"));
  EXPECT_EQ(next.get("email"), "a@b");

  // A name with a reference would run as a template of its own each time the page is made.
  EXPECT_FALSE(context("tarvo://self/about?a%24%7Bb%7D=1&%24%7Bc%7D=2").variables().has("a${b}"));
  // %24%7Bc%7D decodes to ${c}. The name is checked in its decoded form, the one in which it would
  // act as a reference.
  EXPECT_FALSE(context_->variables().has("${c}"));
}

TEST_F(RequestSafetyTest, ShowTemplateRendersOnlyPagesMeantToBeShown) {
  // Each entry is a template name followed by further parameters, since it is appended directly
  // after "name=". The parameters fill variables that the template would print or link to.
  const char* const refused[] = {
      "error.tpt&_error_body=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
      "show_log.tpt&file=x&content=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
      "show_form.tpt&output_rows=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
      "redirect.tpt&_url=https%3A%2F%2Felsewhere%2F",
      "prompt_login.tpt&action=https%3A%2F%2Felsewhere%2Fsteal",
      "discover.tpt&homepage=javascript%3Aalert(1)",
  };
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    const Answer answer = fetch(std::string("tarvo://self/show_template?name=") + name);
    EXPECT_EQ(answer.result, failed);
    // The text must be absent altogether; even an escaped copy would mean that the template had
    // been rendered.
    EXPECT_FALSE(has(answer.body, "alert(1)"));
    EXPECT_FALSE(has(answer.body, "elsewhere"));
  }
  const Answer about =
      fetch("tarvo://self/show_template?name=about.tpt&email=%3Cscript%3Ex%3C%2Fscript%3E");
  EXPECT_EQ(about.result, handled);
  EXPECT_TRUE(has(about.body, "<h1>About</h1>"));
  // A page that may be shown still receives request variables, but escaped: <script> arrives as
  // &lt;script&gt;.
  EXPECT_TRUE(has(about.body, "&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_FALSE(has(about.body, "<script>x"));
}

TEST_F(RequestSafetyTest, JsonpAndJsonAnswersAreNeverPages) {
  struct Case {
    const char* url;
    const char* mimeType;
    const char* begins;
  };
  // The details of the last case are encoded twice: %253Cimg%253E is %3Cimg%3E after the query is
  // decoded, so the address still ends in .json and selects the JSON answer. The login case has no
  // password and is still answered through the callback.
  const Case cases[] = {
      {"tarvo://self/login/execute?email=alice&callback=cb", "application/javascript", "cb("},
      {"tarvo://self/set_home_page?url=tarvo%3A%2F%2Fdev%2F&callback=cb", "application/javascript",
       "cb("},
      {"tarvo://self/read_homepage_jsonp?callback=cb", "application/javascript", "cb("},
      {"tarvo://self/poll_update_status_jsonp?callback=cb", "application/javascript", "cb("},
      {"tarvo://self/show_error?event=2000025&details=tarvo%3A%2F%2Fh%2F%253Cimg%253E.json",
       "application/json", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Answer answer = fetch(c.url);
    EXPECT_EQ(answer.result, handled);
    EXPECT_EQ(answer.mimeType, c.mimeType);
    EXPECT_EQ(answer.body.rfind(c.begins, 0), 0u) << answer.body;
  }
}

TEST_F(RequestSafetyTest, RedirectsStayOnThisUisPages) {
  const std::string hosted = "http://127.0.0.1:8080/tarvo/hosted_plugin";
  struct Case {
    std::string page;
    bool hostedPlugin;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tarvo://self/x", false, "tarvo://self/about", "tarvo://self/about"},
      {"tarvo://self/x", false, "tarvo://0123456789ab/index.html",
       "tarvo://0123456789ab/index.html"},
      {"tarvo://self/x", false, "https://elsewhere/", "tarvo://self/discover"},
      {"tarvo://self/x", false, "javascript:alert(1)", "tarvo://self/discover"},
      {"tarvo://self/x", false, "//elsewhere/", "tarvo://self/discover"},
      {"http://self/x", false, "http://elsewhere/", "http://self/discover"},
      {hosted + "/x", true, hosted + "/about", hosted + "/about"},
      {hosted + "/x", true, "http://127.0.0.1:8080/other", "http://127.0.0.1:8080/other"},
      {hosted + "/x", true, "http://127.0.0.1:8081/other", hosted + "/discover"},
      {hosted + "/x", true, "https://127.0.0.1:8080/other", hosted + "/discover"},
      {hosted + "/x", true, "http://elsewhere\\@127.0.0.1:8080/", hosted + "/discover"},
      {hosted + "/x", true, "tarvo://self/about", hosted + "/discover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page + " -> " + c.target);
    context(c.page, c.hostedPlugin).redirect(c.target);
    EXPECT_EQ(context_->variables().get("_url"), c.expected);
    // The closing quote is part of the search, so a longer address that merely starts with the
    // expected one does not pass.
    EXPECT_TRUE(has(responseText(), "url=" + c.expected + "\"")) << responseText();
  }

  // The login redirect of an error page about another site's hosted page stays here too.
  context("tarvo://self/x")
      .showError(2000014, "https://elsewhere/tarvo/hosted_plugin/logs", "", "");
  // Event 2000014 normally leads to the login form with the details as return address; for another
  // site's address it ends at the discover page.
  EXPECT_EQ(context_->variables().get("_url"), "tarvo://self/discover");
}

TEST_F(RequestSafetyTest, AnEmptyHomePageFileShowsTheDiscoverPage) {
  // A file holding nothing but white space has to count as empty too, or the redirect would get a
  // blank target.
  for (const char* text : {"", " \t\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    write(dataDir() + "/homepage.txt", text);
    const Answer answer = fetch("tarvo://self/show_home_page");
    EXPECT_EQ(answer.result, handled);
    EXPECT_TRUE(has(answer.body, "url=tarvo://self/discover\"")) << answer.body;
    const Answer discover = fetch("tarvo://self/discover");
    // With no usable address the discover page must leave out the home page link.
    EXPECT_FALSE(has(discover.body, "id=\"homepage\"")) << discover.body;
  }
}

TEST_F(RequestSafetyTest, SkinFileNamesWithControlBytesAreRefused) {
  // Decoded, these hold a NUL, a newline, a DEL and a tab. A NUL matters most: C file functions
  // stop there and would open logo.png, while the full name ends in .html.
  for (const char* name : {"logo.png%00.html", "logo.png%0A", "logo%7F.png", "%09logo.png"}) {
    SCOPED_TRACE(name);
    const Answer answer = fetch(std::string("tarvo://self/show_image?name=") + name);
    EXPECT_EQ(answer.result, failed);
    EXPECT_NE(answer.mimeType, "text/html");
  }
  // The length is given because a plain literal would end at the NUL: 5 characters, the NUL and 5
  // more make 11.
  EXPECT_FALSE(MagicContext::isSafeRelativePath(std::string("a.png\0.html", 11)));
  EXPECT_TRUE(MagicContext::isSafeRelativePath("images/logo.png"));
  // The same picture under its plain name is served, so the refusals above are due to the added
  // bytes.
  const Answer logo = fetch("tarvo://self/show_image?name=logo.png");
  EXPECT_EQ(logo.result, handled);
  EXPECT_EQ(logo.mimeType, "image/png");
}

// Long URLs reach the masking of the handler's log lines (every level is on here).
TEST_F(RequestSafetyTest, AnyLengthOfUrlIsAnswered) {
  ApiPostDataReceiver get;
  for (const std::size_t length : {std::size_t{40000}, std::size_t{4000000}}) {
    SCOPED_TRACE(length);
    // The long value sits between two parameters, so masking has to get through all of it to reach
    // the password.
    const std::string url =
        "tarvo://self/no_such_page?token=" + std::string(length, 'A') + "&password=x";
    char* data = nullptr;
    int size = 0;
    char* mime = nullptr;
    ApiRequestHandler handler(session_, &get, url.c_str(), &data, &size, &mime);
    ASSERT_TRUE(handler.handleRequest());
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(mime, "text/html");
    // An unknown path is not left without an answer: an HTML page with the device list comes back.
    EXPECT_TRUE(has(std::string(data, static_cast<std::size_t>(size)), "id=\"devices\""));
    // Both buffers belong to the caller once the request is handled and are released with free,
    // not delete.
    std::free(data);
    std::free(mime);
  }
}

}  // namespace
}  // namespace tarvo::test
