// The rendering context: page variables, the web session, links, error answers and files.
#include <algorithm>
#include <cctype>
#include <set>

#include <json/reader.h>

#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "magic_fixture.h"
#include "util/http_utils.h"

namespace tarvo::test {
namespace {

using MagicContextTest = MagicTest;

// Fields of a form body override the query's, so a is "post" and not 2. The callback rule applies
// to both sources: letters, digits, '_', '.' and '$' pass, while a parenthesis, a blank or an
// angle bracket empties the whole value but leaves the variable present.
TEST_F(MagicContextTest, QueryThenPostThenTheCallbackRule) {
  const std::string body = "a=post&callback=cb_1.%24x";
  ApiPostDataReceiver post(body.data(), body.size(), "application/x-www-form-urlencoded");
  MagicVariables& vars = context("tarvo://self/x?a=1&a=2&b=%41", false, &post).variables();
  EXPECT_EQ(vars.get("a"), "post");
  EXPECT_EQ(vars.get("b"), "A");
  EXPECT_EQ(vars.get("callback"), "cb_1.$x");

  // context() destroys the fixture's previous context, and with it what vars refers to, so the
  // checks on vars have to come first. Of a name repeated in the query, the last value stands.
  EXPECT_EQ(context("tarvo://self/x?a=1&a=2").variables().get("a"), "2");

  const struct {
    const char* query;
    const char* kept;
  } callbacks[] = {
      {"callback=cb_1.$x", "cb_1.$x"}, {"callback=cb(1)", ""}, {"callback=a%20b", ""},
      {"callback=%3Cx%3E", ""},        {"callback=", ""},
  };
  for (const auto& c : callbacks) {
    SCOPED_TRACE(c.query);
    MagicVariables& v = context(std::string("tarvo://self/x?") + c.query).variables();
    EXPECT_TRUE(v.has("callback"));
    EXPECT_EQ(v.get("callback"), c.kept);
  }
}

TEST_F(MagicContextTest, VariableOperations) {
  MagicVariables& vars = context("tarvo://self/x?enc=a%2Bb%25&bad=%zz").variables();
  // Has to run before the get below, which creates the name.
  EXPECT_FALSE(vars.has("absent"));
  EXPECT_EQ(vars.get("absent"), "");
  EXPECT_TRUE(vars.has("absent")) << "get creates the name empty";
  std::string value = "unchanged";
  EXPECT_FALSE(vars.getIfPresent("other", value));
  EXPECT_EQ(value, "unchanged");
  // The query was decoded once; getDecoded decodes again.
  EXPECT_EQ(vars.get("enc"), "a+b%");
  // The whole result is empty on a decoding error, not the part "a+b" that could be decoded.
  EXPECT_EQ(vars.getDecoded("enc"), "");  // "%" without two digits
  EXPECT_EQ(vars.getDecoded("nothing"), "");
  vars.set("twice", "a%2Bb");
  EXPECT_EQ(vars.getDecoded("twice"), "a+b");
  std::string name;
  vars.set("full", "x");
  EXPECT_FALSE(vars.firstMissing({"full", "m1", "m2"}, name));
  EXPECT_EQ(name, "m1");
  // "absent" passes here because the earlier get created it empty. firstEmpty stops at that same
  // name, so a parameter that must have a value needs firstEmpty and not firstMissing.
  EXPECT_TRUE(vars.firstMissing({"full", "absent"}, name));
  EXPECT_FALSE(vars.firstEmpty({"full", "absent", "e2"}, name));
  EXPECT_EQ(name, "absent");
}

TEST_F(MagicContextTest, WebSessionSharesVariablesBetweenPages) {
  // Page A with email=x saves it for the session; page B with only the id sees it.
  MagicContext& a = context("tarvo://self/a?email=x&password=secret&_session_id=sessionone");
  // Variables reach the store with the render, not when the context is built, so this call has to
  // precede the lookup.
  a.renderTemplate("redirect.tpt");
  const auto saved = WebSessionStore::instance().find("sessionone");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->count("email"), 1u);
  EXPECT_EQ(saved->count("password"), 0u) << "a password is never saved";
  EXPECT_EQ(saved->count("_lang"), 0u) << "library variables are not saved";
  EXPECT_EQ(saved->count("_session_id"), 1u);

  // b is built but not rendered, so its email=mine stays out of the store and the next context of
  // the same session still starts from x.
  MagicVariables& b = context("tarvo://self/b?_session_id=sessionone&email=mine").variables();
  EXPECT_EQ(b.get("email"), "mine") << "values of the request win";
  EXPECT_EQ(context("tarvo://self/b?_session_id=sessionone").variables().get("email"), "x");
  EXPECT_FALSE(context("tarvo://self/b?_session_id=sessionone").variables().has("password"));

  // An unknown id: nothing saved to start from, the id is kept in links.
  MagicContext& unknown = context("tarvo://self/logs?_session_id=unknownid");
  EXPECT_FALSE(unknown.variables().has("email"));
  EXPECT_EQ(unknown.queryString(), "?_session_id=unknownid");

  // Without an id nothing is saved.
  const std::size_t before = WebSessionStore::instance().size();
  context("tarvo://self/a?email=y").renderTemplate("redirect.tpt");
  EXPECT_EQ(WebSessionStore::instance().size(), before);
}

TEST_F(MagicContextTest, EnsureSessionIdMakesOneIdOnce) {
  MagicContext& ctx = context("tarvo://self/logs?x=1");
  EXPECT_EQ(ctx.queryString(), "");
  // Without an id the URL comes back whole, x=1 included. Once there is an id, it replaces the
  // query, as the later checks show.
  EXPECT_EQ(ctx.urlWithSession(), "tarvo://self/logs?x=1");
  std::string id;
  EXPECT_FALSE(ctx.getSessionId(id));
  ASSERT_TRUE(ctx.ensureSessionId());
  ASSERT_TRUE(ctx.getSessionId(id));
  // Letters from a to z can stand in a link without percent-encoding.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
  EXPECT_EQ(ctx.variables().get("_session_id"), id);
  // A second call succeeds and keeps the first id; a new one would cut the page off from links
  // already written with the old id.
  ASSERT_TRUE(ctx.ensureSessionId());
  std::string again;
  ctx.getSessionId(again);
  EXPECT_EQ(again, id);
  EXPECT_EQ(ctx.queryString(), "?_session_id=" + id);
  EXPECT_EQ(ctx.urlWithSession(), "tarvo://self/logs?_session_id=" + id);

  EXPECT_EQ(context("tarvo://self/logs?x=1&_session_id=abc").urlWithSession(),
            "tarvo://self/logs?_session_id=abc");
  std::string other;
  ASSERT_TRUE(WebSessionStore::newSessionId(other));
  EXPECT_NE(other, id);
}

TEST_F(MagicContextTest, TheStoreKeepsTheMostRecentSessions) {
  WebSessionStore& store = WebSessionStore::instance();
  // The bound is inclusive: one session more than the limit is stored, so exactly one has to go.
  // The fixture's start() has emptied the store before.
  for (std::size_t i = 0; i <= WebSessionStore::kMaxSessions; ++i) {
    store.store("s" + std::to_string(i), {{"n", std::to_string(i)}});
    // find counts as use. Without it s0 would be the oldest at the last insertion; with it s1 is,
    // which the checks below rely on.
    if (i == 5) store.find("s0");  // used again: no longer the oldest
  }
  EXPECT_EQ(store.size(), WebSessionStore::kMaxSessions);
  EXPECT_NE(store.find("s0"), nullptr);
  EXPECT_EQ(store.find("s1"), nullptr) << "the least recently used is dropped";
  // Holds while kMaxSessions is at least 1000; with a lower limit the loop would not reach s1000.
  ASSERT_NE(store.find("s1000"), nullptr);
  EXPECT_EQ(store.find("s1000")->at("n"), "1000");
}

TEST_F(MagicContextTest, NotLoggedInRedirectsToTheLoginFormWithTheEncodedDetail) {
  // The detail is percent-encoded so that it stays one value of url. In the second case a raw &
  // would end it after x=1 and make y=2 a parameter of the form, and a raw # would begin a
  // fragment; they become %26 and %23.
  const struct {
    const char* detail;
    const char* target;
  } cases[] = {
      {"tarvo://self/logs", "tarvo://self/login/form?url=tarvo%3A%2F%2Fself%2Flogs"},
      {"tarvo://dev/a?x=1&y=2#f",
       "tarvo://self/login/form?url=tarvo%3A%2F%2Fdev%2Fa%3Fx%3D1%26y%3D2%23f"},
      {"tarvo://h:81/tarvo/hosted_plugin/p",
       "tarvo://h:81/tarvo/hosted_plugin/login/"
       "form?url=tarvo%3A%2F%2Fh%3A81%2Ftarvo%2Fhosted_plugin%2Fp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    MagicContext& ctx = context("tarvo://self/show_error");
    ctx.showError(2000014, c.detail, "", "");
    EXPECT_EQ(ctx.variables().get("_url"), c.target);
    EXPECT_NE(responseText().find(std::string("href=\"") + c.target + "\""), std::string::npos)
        << responseText();
    EXPECT_EQ(mimeType(), "text/html");
  }
}

TEST_F(MagicContextTest, ErrorsOfJsonRequestsAreJsonObjects) {
  MagicContext& ctx = context("tarvo://self/show_error");
  // The detail's path, /ping.json, selects JSON although the request itself is for /show_error;
  // the query after it does not hide the ending.
  ctx.showError(2000015, "tarvo://dev/ping.json?json={}", "", "");
  EXPECT_EQ(mimeType(), "application/json");
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Kept in a variable because parse takes begin and end pointers, and two calls of responseText
  // would give pointers into different strings.
  const std::string text = responseText();
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  const Json::Value& error = root["error"];
  EXPECT_EQ(error["event"].asInt(), 2000015);
  EXPECT_EQ(error["detail"].asString(), "tarvo://dev/ping.json?json={}");
  EXPECT_FALSE(error["header"].asString().empty());
  EXPECT_FALSE(error["body"].asString().empty());
  EXPECT_EQ(ctx.errorJson(2000015, "d", "", "")["error"]["event"].asInt(), 2000015);

  // A detail that is no URL: the request's own path decides.
  MagicContext& json = context("tarvo://self/x.json");
  json.showError(2000015, "plain text", "", "");
  EXPECT_EQ(responseText().rfind("{", 0), 0u) << responseText();
}

TEST_F(MagicContextTest, ErrorPagesShowTheDetailAsText) {
  // The codes use the detail differently: 2000025 shows it as escaped text, 2000002 puts it into a
  // sentence as the parameter's name, and a code without a text of its own, 123456, gives the
  // general message.
  const struct {
    int code;
    const char* detail;
    const char* expected;  // in the page
  } cases[] = {
      {2000025, "<img src=x onerror=1>", "&lt;img src=x onerror=1&gt;"},
      {2000002, "event", "The parameter 'event' was not specified in input."},
      {123456, "what", "Unspecified error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    MagicContext& ctx = context("tarvo://self/show_error");
    ctx.showError(c.code, c.detail, "", "tarvo://self/logs");
    const std::string page = responseText();
    EXPECT_NE(page.find(c.expected), std::string::npos) << page;
    // Finding the escaped form alone would not exclude a raw copy elsewhere in the page.
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("id=\"error-title\""), std::string::npos) << "rendered from error.tpt";
    EXPECT_NE(page.find("href=\"tarvo://self/logs\""), std::string::npos) << "the retry link";
    EXPECT_EQ(ctx.variables().get("prev_url"), "tarvo://self/logs");
    EXPECT_EQ(mimeType(), "text/html");
  }
  // A retry address that is a script is not offered as a link.
  MagicContext& ctx = context("tarvo://self/show_error");
  ctx.showError(2000025, "x", "", "javascript:alert(1)");
  EXPECT_EQ(responseText().find("javascript:alert"), std::string::npos);
}

class SendFileTest : public MagicTest {
 protected:
  void SetUp() override {
    // Comes first because it makes home_, whose root the next line uses.
    MagicTest::SetUp();
    dir_ = home_->root() + "/files";
    write(dir_ + "/empty.png", "");
    write(dir_ + "/x.bmp", "BM");
    write(dir_ + "/x.PNG", "PNG");
    write(dir_ + "/noext", "data");
    std::filesystem::create_directories(dir_ + "/sub.png");
    big_.resize(3 * 1024 * 1024);
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats, and i / 251 shifts
    // that pattern so that blocks differ: byte 0 is 0, while byte 256 is 1792 + 1, stored as 1.
    // This helps to show a lost or swapped block.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + i / 251);
    write(dir_ + "/big.png", big_);
  }
  std::string dir_;
  std::string big_;
};

// sendFile returns true when it has produced an answer, even an error page, and false when it has
// left none. A missing file and an unsupported type are therefore true with a page, while refused
// paths, a directory, an empty file and a name without extension are false with no MIME type set.
TEST_F(SendFileTest, EachKindOfPathAndFile) {
  const struct {
    const char* dir;  // null: the test's folder
    const char* path;
    bool result;
    const char* line;  // logged
    const char* page;  // in the error page answered; null: none
  } cases[] = {
      {nullptr, "../x", false, "Cannot send mime object to browser, invalid path to source: '../x'",
       nullptr},
      {nullptr, "a:b", false, "invalid path to source: 'a:b'", nullptr},
      {nullptr, "\\x", false, "invalid path to source: '\\x'", nullptr},
      {nullptr, "", false, "invalid path to source: ''", nullptr},
      {"", "x.png", false, "Cannot send mime object to browser, invalid path to source: ", nullptr},
      {nullptr, "missing.png", true, "File not found: ", "(2000039)"},
      {nullptr, "sub.png", false, "Not an image file: ", nullptr},
      {nullptr, "empty.png", false, "Empty file: ", nullptr},
      {nullptr, "noext", false, "Could not read file extension from noext", nullptr},
      {nullptr, "x.bmp", true, "Object of unsupported mime type requested: x.bmp", "(2000044)"},
      {nullptr, "x.PNG", true, "Object of unsupported mime type requested: x.PNG", "(2000044)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops the lines of earlier cases, so that one of them cannot satisfy the check of this case.
    capture->clear();
    MagicContext& ctx = context("tarvo://self/show_image");
    EXPECT_EQ(ctx.sendFile(c.dir ? c.dir : dir_, c.path), c.result);
    EXPECT_TRUE(loggedAnywhere(c.line)) << c.line;
    if (c.page != nullptr) {
      EXPECT_NE(responseText().find(c.page), std::string::npos) << responseText();
      EXPECT_EQ(mimeType(), "text/html");
    } else {
      EXPECT_EQ(mimeType(), "<unset>");
    }
  }
}

TEST_F(SendFileTest, AFileGoesOutByteForByteWithItsType) {
  MagicContext& ctx = context("tarvo://self/show_image");
  ASSERT_TRUE(ctx.sendFile(dir_, "big.png"));
  EXPECT_EQ(mimeType(), "image/png");
  // One chunk carries all 3,145,728 bytes. The length is asserted first, so a short answer ends
  // the test before the contents are compared.
  ASSERT_EQ(response_->length(), big_.size());
  EXPECT_TRUE(response_->lastBit());
  EXPECT_EQ(responseText(), big_);
}

TEST(MimeTypesTest, TheTableAndNothingElse) {
  const std::pair<const char*, const char*> rows[] = {
      {"css", "text/css"},
      {"eot", "application/vnd.ms-fontobject"},
      {"gif", "image/gif"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"otf", "application/x-font-otf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "application/x-font-ttf"},
      {"txt", "text/plain"},
      {"woff", "application/font-woff"},
      {"xml", "application/xml"},
  };
  for (const auto& row : rows) {
    std::string type;
    EXPECT_TRUE(MimeTypes::instance().lookup(type, row.first)) << row.first;
    EXPECT_EQ(type, row.second);
  }
  // Lookup is by exact text, in lower case and without the dot, which agrees with x.PNG being
  // refused above. A miss has to leave the output argument untouched; the preset "kept" would
  // reveal a write.
  for (const char* absent : {"bmp", "PNG", "", ".png", "woff2"}) {
    std::string type = "kept";
    EXPECT_FALSE(MimeTypes::instance().lookup(type, absent)) << absent;
    EXPECT_EQ(type, "kept");
  }
}

}  // namespace
}  // namespace tarvo::test
