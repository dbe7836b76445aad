// Device URLs answered by the device request controller: classification, the session key, the
// commands' pages and the rendering helper, over a driver installed in a temporary data
// directory, a small test skin and a recording context.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/utarvo/utarvo_active_request_helper.h"
#include "app/client/impl/magic/utarvo/utarvo_controller.h"
#include "app/client/impl/magic/utarvo/utarvo_device_request_task.h"
#include "app/client/impl/magic/utarvo/utarvo_rendering_helper.h"
#include "app/client/impl/magic/utarvo/utarvo_request_classifier.h"
#include "app/client/impl/magic/utarvo/utarvo_request_completed_commands.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "base/error_catalogue.h"
#include "bundles/zip_maker.h"
#include "support/cache_session.h"
#include "support/config_fixture.h"
#include "support/counting_connection.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/data_chunk.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::member;

// Shorthand for the many find() checks below: comparing with npos asserts that a text is absent or
// present.
const std::size_t npos = std::string::npos;

// Each query stands for one case: request parameters, a JSON answer, nothing to fill in, a
// template of its own, a template path that climbs out of the folder, and names holding markup.
// The markup is written as XML entities, so the sixth query's parsed name is <script>"x with real
// angle brackets. Adding a query changes the list page, the query_map and the count of 7 that
// tests below expect.
const char kDocument[] = R"(<utarvo_queries>
  <query id="1" name="ping.json" description="Is it there">
    <request><parameter name="a" type="uint8"/><parameter name="b" type="raw"/></request>
    <response><parameter name="temp" type="uint8"/></response></query>
  <query id="2" name="status.json"><request/><response format="json">
    <parameter name="temp" type="uint8"/></response></query>
  <query id="3" name="both.json"><request/><response/></query>
  <query id="4" name="viewed.json" template="viewed_page.tpt"><request/>
    <response><parameter name="temp" type="uint8"/></response></query>
  <query id="5" name="evil.json" template="../../x"><request/><response/></query>
  <query id="6" name="&lt;script&gt;&quot;x"><request/><response/></query>
  <query id="7" name="hostile.json">
    <request><parameter name="a&quot;&gt;&lt;img src=x onerror=1&gt;" type="uint8"/></request>
    <response><parameter name="&lt;i&gt;t" type="raw"/></response></query>
</utarvo_queries>)";

// The test skin: each template shows what the page would hold.
const std::vector<testing::ZipMember> kSkin = {
    member("templates/show_form.tpt",
           "FORM[@html(_query)][${_message}][${show_legend}]\n${input_rows}|${output_rows}"),
    member("templates/list_queries.tpt", "LIST[${_host}]@foreach n (query_names){${n};}"),
    member("templates/version.tpt", "1"),
};

// A post-data source that only says whether the request is a POST.
class PostFlag : public PostDataReceiverInterface {
 public:
  explicit PostFlag(bool post) : post_(post) {}
  // Leaves both output strings untouched and returns 7, so only the answer of isPostRequest can
  // steer the code under test.
  int getPostData(std::string&, std::string&) override { return 7; }
  bool isPostRequest() override { return post_; }
  bool isPostDataAvailable() override { return false; }

 private:
  bool post_;
};

// The context the commands answer through, with its answers recorded.
class RecordingContext : public MagicContext {
 public:
  // The base is constructed before the members, so `response` is handed over before its own
  // constructor has run. The base may bind it at that point but not use it.
  RecordingContext(const std::string& url, std::shared_ptr<SessionInterface> session,
                   PostDataReceiverInterface* postData = nullptr)
      : MagicContext(url, response, postData, std::move(session), false) {}

  struct Error {
    std::int32_t code;
    std::string detail;
  };
  // Unlike the two overrides below, this one does not forward to the base. A failure therefore
  // shows up in `errors` alone and adds no error page to `documents`.
  void showError(std::int32_t error, const std::string& detail, const std::string&,
                 const std::string&) override {
    errors.push_back({error, detail});
  }
  // Both vectors grow together, so documents[i] and mimeTypes[i] belong to the same answer.
  bool setResponse(const std::string& document, const std::string& mimeType) override {
    documents.push_back(document);
    mimeTypes.push_back(mimeType);
    return MagicContext::setResponse(document, mimeType);
  }
  // The path is recorded before the base runs, so `sent` shows that a command chose to send the
  // file, not that sending succeeded.
  bool sendFile(const std::string& dir, const std::string& relativePath) override {
    sent.push_back(relativePath);
    return MagicContext::sendFile(dir, relativePath);
  }
  // An absent variable and an empty one both come back as an empty string. Tests that need to tell
  // them apart ask variables().has() instead.
  std::string variable(const std::string& name) {
    std::string value;
    variables().getIfPresent(name, value);
    return value;
  }

  std::shared_ptr<DataChunk> response;
  std::vector<Error> errors;
  std::vector<std::string> documents;
  std::vector<std::string> mimeTypes;
  std::vector<std::string> sent;
};

// A session with a driver manager; logged in or not, with an e-mail.
class PagesSession : public test::CacheSession {
 public:
  using test::CacheSession::CacheSession;
  std::shared_ptr<HtmlDDManager> getHtmlDDManager() override { return manager; }
  std::string getEmail() override { return "user@example.org"; }
  // Filled in after construction, because the driver manager takes the session as an argument and
  // so needs it to exist first.
  std::shared_ptr<HtmlDDManager> manager;
};

// Each test gets its own data directory, skin, configuration and session, with one driver
// installed for the host "dev". The helpers add files to that driver or build the contexts and
// query instances the commands take.
class DevicePagesTest : public test::FreshLogTest {
 protected:
  // The order matters: the skin's zip is on disk before the configuration names its folder, and
  // the representation manager, a singleton shared by the whole process, is reset so that a skin
  // loaded by an earlier test is not reused.
  void SetUp() override {
    const std::string skins = dir_.file("skins");
    fs::create_directories(skins);
    ASSERT_TRUE(testing::writeZip(skins + "/skin.zip", kSkin));
    // With automatic installation off, a host has a driver only if a test writes one, which the
    // "nodev" cases rely on.
    configuration_ = std::make_unique<test::TestConfiguration>(std::initializer_list<std::string>{
        "deviceDriverInstallation=never", "skinBundleDirOverride=" + skins});
    resetLog({"BROWSER.all"});
    GuiRepManager::instance().resetForTesting();
    installDriver("dev", kDocument, nullptr);
    session_ = std::make_shared<PagesSession>(false);
    HtmlDDManager::Options options;
    // Without the update thread nothing works on the driver folders in the background while a test
    // writes into them.
    options.startUpdateThread = false;
    session_->manager = std::make_shared<HtmlDDManager>("HtmlDDManager-pages", session_, options);
  }
  void TearDown() override {
    // Session and manager were built around each other, so the session's hold on the manager is
    // dropped explicitly before the fixture goes away.
    session_->manager.reset();
    FreshLogTest::TearDown();
  }

  std::string driverDir(const std::string& host) const {
    return home_.dataDir() + "/html_dd/" + host;
  }
  // Lays out what a driver needs: the query document under tarvo, where query templates also live,
  // and an empty static folder for plain files and page templates. A null manifest writes no
  // manifest.json. A driver may be installed after the manager was built: the "keydev" driver is,
  // and it is still found.
  void installDriver(const std::string& host, const std::string& document, const char* manifest) {
    const std::string dir = driverDir(host);
    fs::create_directories(dir + "/tarvo");
    fs::create_directories(dir + "/static");
    test::writeFile(dir + "/tarvo/utarvo_queries.xml", document);
    if (manifest != nullptr) test::writeFile(dir + "/manifest.json", manifest);
  }
  // The name may contain subfolders, which are created. Files go to the "dev" driver only.
  void writeStatic(const std::string& name, const std::string& text) {
    const fs::path path = driverDir("dev") + "/static/" + name;
    fs::create_directories(path.parent_path());
    test::writeFile(path.string(), text);
  }
  // The post data is passed as a plain pointer, so the caller's object has to stay alive as long
  // as the context is in use.
  std::unique_ptr<RecordingContext> context(const std::string& url,
                                            PostDataReceiverInterface* postData = nullptr) {
    return std::make_unique<RecordingContext>(url, session_, postData);
  }
  // An instance of the query whose response holds `values` (as texts, in model order).
  std::shared_ptr<QueryInstance> instance(const std::string& name,
                                          const std::vector<std::string>& values) {
    // The name has to be a query of the "dev" driver, since the model is dereferenced below. Only
    // the response is filled; the request stays empty, which the check for an empty _REQUEST hash
    // relies on.
    auto result = std::make_shared<QueryInstance>(model(name));
    std::size_t i = 0;
    for (const auto& parameter : result->model()->response) {
      auto value = createParameterInstance(parameter);
      // The bound is tested first, so with too few texts the && stops before values[i++] is read
      // and the expectation fails instead. EXPECT is used because gtest's ASSERT macros need a
      // function that returns void.
      EXPECT_TRUE(i < values.size() && value->fromString(values[i++]));
      result->response().append(value);
    }
    return result;
  }
  // Goes through the session's manager as the commands do, so the model comes from the files on
  // disk. Without a driver the result is null and the test is marked as failed.
  std::shared_ptr<const QueryModel> model(const std::string& name) {
    int status = 0;
    std::string error;
    auto driver = session_->manager->getDriver("tarvo://dev/", status, error);
    EXPECT_TRUE(driver);
    return driver ? driver->getQueryModel("tarvo://dev/" + name, status) : nullptr;
  }
  // Caches a device connection for `host` that reports version `version`.
  void cacheConnection(const std::string& host, const std::string& version) {
    // Puts a ready connection into the session's cache, so code that looks one up for the host
    // finds a version without any exchange with a device.
    auto connection = std::make_shared<test::CountingConnection>();
    connection->setMicroVersion(version);
    session_->getUTarvoConnectionManager()->addConnection(
        host, std::make_shared<UTarvoGspConnection>(connection));
  }

  // Members are destroyed in reverse order, so the session and the configuration go before the two
  // folders they refer to.
  test::TestDataHome home_;
  test::TempDir dir_;
  std::unique_ptr<test::TestConfiguration> configuration_;
  std::shared_ptr<PagesSession> session_;
};

// ---- classification

TEST_F(DevicePagesTest, UrlsAreClassifiedByTheFirstRuleThatApplies) {
  writeStatic("page.tpt", "PAGE");
  writeStatic("style.css", "body {}");
  // The static file has the same name as a query, so the both.json case below proves that the
  // query rule comes before the static file rule.
  writeStatic("both.json", "{}");
  // The rows run in rule order. A POST to /page is a device request although page.tpt exists; the
  // same path as a GET shows the template. A host without a driver also counts as a device
  // request. The form needs a bare _show_form: with "=1" the URL falls through to the query rule.
  // Last come templates, static files and the unknown rest, which includes a path with ".." even
  // though it leads back to an existing file.
  const struct {
    const char* url;
    bool post;
    RequestKind kind;
  } cases[] = {
      {"tarvo://dev/page", true, RequestKind::DEVICE_REQUEST},
      {"tarvo://nodev/page", false, RequestKind::DEVICE_REQUEST},
      {"tarvo://dev", false, RequestKind::SHOW_QUERY_LIST},
      {"tarvo://dev/", false, RequestKind::SHOW_QUERY_LIST},
      {"tarvo://dev/ping.json?_show_form", false, RequestKind::SHOW_FORM},
      {"tarvo://dev/ping.json?_show_form=1", false, RequestKind::DEVICE_REQUEST},
      {"tarvo://dev/both.json", false, RequestKind::DEVICE_REQUEST},
      {"tarvo://dev/page", false, RequestKind::SHOW_TEMPLATE},
      {"tarvo://dev/style.css", false, RequestKind::SHOW_STATIC_DATA},
      {"tarvo://dev/nothing", false, RequestKind::UNKNOWN_REQUEST},
      {"tarvo://dev/../static/style.css", false, RequestKind::UNKNOWN_REQUEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PostFlag post(c.post);
    EXPECT_EQ(classifyRequest(session_, c.url, &post), c.kind);
  }
  // A null session and null post data are accepted, and the result is the same as for a host
  // without a driver.
  EXPECT_EQ(classifyRequest(nullptr, "tarvo://dev/page", nullptr), RequestKind::DEVICE_REQUEST)
      << "no session, no driver";
}

// ---- the controller's failures

TEST_F(DevicePagesTest, FailuresBecomeErrorPagesWithTheirCodes) {
  // The same queries as "dev", but the manifest demands a session key, so the key checks are the
  // one difference between the two drivers.
  installDriver("keydev", kDocument, R"({"manifest_version": 1, "require_session_key": true})");
  // An empty session_key counts as missing, while a non-empty wrong one is invalid. Only the
  // unknown path carries a detail, the path with its leading slash. "nodev" is classified as a
  // device request, so the failed driver lookup surfaces here with its own code.
  const struct {
    const char* url;
    std::int32_t code;
    const char* detail;
  } cases[] = {
      {"tarvo://dev/nothing", QUERY_MODEL_NO_SUCH_REQUEST, "/nothing"},
      {"tarvo://nodev/ping.json", GUIREP_BAD_STRUCTURE, ""},
      {"tarvo://keydev/ping.json", SESSION_KEY_MISSING, ""},
      {"tarvo://keydev/ping.json?session_key=", SESSION_KEY_MISSING, ""},
      {"tarvo://keydev/ping.json?session_key=wrong", SESSION_KEY_INVALID, ""},
      {"tarvo://dev/../../x", INVALID_URL, ""},
      {"tarvo://dev/a/../../x.tpt", INVALID_URL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ctx = context(c.url);
    UTarvoController controller(session_);
    // execute returns true for these failures too, because the request has been answered, with an
    // error.
    EXPECT_TRUE(controller.execute(*ctx));
    ASSERT_EQ(ctx->errors.size(), 1u);
    EXPECT_EQ(ctx->errors[0].code, c.code);
    EXPECT_EQ(ctx->errors[0].detail, c.detail);
  }
  // Checked once after the loop, so it covers every row: each failure is found before the session
  // is asked for a connection factory.
  EXPECT_EQ(session_->factoriesMade(), 0) << "no device exchange started";
  // The key is part of the URL, so any message that prints the whole URL would leak it and fail
  // here.
  for (const auto& line : capture->messages()) {
    EXPECT_EQ(line.find("session_key=wrong"), npos) << "no key text in the log: " << line;
  }
}

TEST_F(DevicePagesTest, APostToAPathWithoutQueryFailsBeforeAnyExchange) {
  writeStatic("page.tpt", "PAGE");
  // As a GET this URL would render page.tpt. The POST flag makes it a device request instead, and
  // "page" is not a query of the driver.
  PostFlag post(true);
  auto ctx = context("tarvo://dev/page", &post);
  EXPECT_TRUE(UTarvoController(session_).execute(*ctx));
  ASSERT_EQ(ctx->errors.size(), 1u);
  EXPECT_EQ(ctx->errors[0].code, QUERY_MODEL_NO_SUCH_REQUEST);
  EXPECT_EQ(session_->factoriesMade(), 0);
}

TEST_F(DevicePagesTest, ASessionWithoutDriverManagerHasNoDriver) {
  auto bare = std::make_shared<test::CacheSession>();
  // Built directly, because the fixture's context() helper passes session_, which does have a
  // driver manager.
  RecordingContext ctx("tarvo://dev/ping.json", bare);
  EXPECT_TRUE(UTarvoController(bare).execute(ctx));
  ASSERT_EQ(ctx.errors.size(), 1u);
  // The code differs from the one for "nodev", where a manager exists but finds no driver for the
  // host.
  EXPECT_EQ(ctx.errors[0].code, UNSPECIFIED_ERROR);
}

TEST_F(DevicePagesTest, NothingOutsideTheDriversFolderIsServed) {
  // A file the refused paths would reach.
  test::writeFile(home_.dataDir() + "/html_dd/x.tpt", "OUTSIDE");
  // From the driver's static folder, html_dd/dev/static, the path ../../x leads to html_dd/x,
  // which is this file. Because it exists, the refusal below cannot be mistaken for a file that
  // was not found.
  test::writeFile(home_.dataDir() + "/html_dd/x", "OUTSIDE");
  for (const char* url : {"tarvo://dev/../../x", "tarvo://dev/a/../../x.tpt"}) {
    SCOPED_TRACE(url);
    auto ctx = context(url);
    // The command is called directly, past the controller and its classification, so the path
    // check has to hold in the command itself.
    EXPECT_TRUE(ShowStaticDataCommand().execute(*ctx));
    EXPECT_TRUE(ctx->sent.empty());
    // Content could get out as a sent file or as rendered text, so both records are checked.
    for (const auto& document : ctx->documents) EXPECT_EQ(document.find("OUTSIDE"), npos);
    ASSERT_EQ(ctx->errors.size(), 1u);
    EXPECT_EQ(ctx->errors[0].code, INVALID_URL);
  }
  // Here the URL is harmless and the climbing path comes from the driver's own template attribute.
  // From html_dd/dev/tarvo, ../../x is again html_dd/x, so names from the query document need the
  // same check as names from the URL.
  auto ctx = context("tarvo://dev/evil.json");
  EXPECT_TRUE(ShowTemplateCommand().execute(*ctx));
  ASSERT_EQ(ctx->errors.size(), 1u);
  EXPECT_EQ(ctx->errors[0].code, INVALID_URL);
}

// ---- rendering helper

TEST_F(DevicePagesTest, InputRowsOfAQueryWithParameters) {
  auto ctx = context("tarvo://dev/ping.json");
  RenderingHelper helper(*ctx);
  ASSERT_TRUE(helper.setInputFields(model("ping.json")));
  EXPECT_EQ(ctx->variable("input_rows"),
            "<tr><td><label class=\"labelTemplate\" for=\"a\">a* (uint8)</label></td>"
            "<td><input type=\"text\" id=\"a\" name=\"a\" class=\"inputTemplate\"/></td></tr>\n"
            "<tr><td><label class=\"labelTemplate\" for=\"b\">b* (raw)</label></td>"
            "<td><input type=\"text\" id=\"b\" name=\"b\" class=\"inputTemplate\"/></td></tr>\n");
  // Set for a query with request parameters and left unset for both.json below, so its presence
  // tells a template whether there are input rows.
  EXPECT_EQ(ctx->variable("show_legend"), "duda");
  EXPECT_EQ(ctx->variable("_query"), "ping.json");
  EXPECT_EQ(ctx->variable("_description"), "Is it there");
  EXPECT_EQ(ctx->variable("_host"), "dev");

  auto none = context("tarvo://dev/both.json");
  RenderingHelper noParameters(*none);
  ASSERT_TRUE(noParameters.setInputFields(model("both.json")));
  // The variable exists but is empty, so a template that names ${input_rows} still finds a value
  // for a query without parameters.
  EXPECT_TRUE(none->variables().has("input_rows"));
  EXPECT_EQ(none->variable("input_rows"), "");
  EXPECT_FALSE(none->variables().has("show_legend"));
  // A null model is reported by the return value and is not dereferenced.
  EXPECT_FALSE(noParameters.setInputFields(nullptr));
}

TEST_F(DevicePagesTest, ResponseValuesBecomeVariablesAndOutputRows) {
  // The this-> is required: the new variable is already in scope in its own initializer and would
  // hide the member function of the same name.
  auto instance = this->instance("ping.json", {"21"});
  auto ctx = context("tarvo://dev/ping.json");
  RenderingHelper helper(*ctx);
  EXPECT_TRUE(helper.setResponseVariables(instance));
  EXPECT_TRUE(helper.setOutputRows(instance));
  EXPECT_EQ(ctx->variable("temp"), "21");
  // Each value is stored twice, as a plain variable for ${temp} and in this hash for
  // ${_RESPONSE.temp}.
  EXPECT_EQ(ctx->variables().hashes().at("_RESPONSE"),
            (std::map<std::string, std::string>{{"temp", "21"}}));
  // at() throws for a key that does not exist, so this also proves that the _REQUEST hash is
  // created when there is nothing to put in it.
  EXPECT_TRUE(ctx->variables().hashes().at("_REQUEST").empty()) << "no request values bound";
  EXPECT_EQ(ctx->variable("output_rows"), "<tr><td>temp</td><td><b>21</b></td></tr>\n");
}

// A driver's names and a device's values are shown as text on the automatic views.
TEST_F(DevicePagesTest, RowsEscapeNamesAndDeviceValues) {
  auto ctx = context("tarvo://dev/hostile.json");
  RenderingHelper helper(*ctx);
  ASSERT_TRUE(helper.setInputFields(model("hostile.json")));
  // The parser turns the entities of the document into real quotes and brackets, and the helper
  // has to turn them back. The name lands in four places, three of them quoted attributes, where a
  // raw quote would end the attribute.
  const std::string name = "a&quot;&gt;&lt;img src=x onerror=1&gt;";
  EXPECT_EQ(ctx->variable("input_rows"),
            "<tr><td><label class=\"labelTemplate\" for=\"" + name + "\">" + name +
                "* (uint8)</label></td><td><input type=\"text\" id=\"" + name + "\" name=\"" +
                name + "\" class=\"inputTemplate\"/></td></tr>\n");
  // The value covers the apostrophe and the ampersand as well: '&' has to come out as
  // &#39;&amp;&#39;, with the ampersand escaped exactly once.
  ASSERT_TRUE(helper.setOutputRows(instance("hostile.json", {"<script>x('&')</script>"})));
  EXPECT_EQ(ctx->variable("output_rows"),
            "<tr><td>&lt;i&gt;t</td><td><b>&lt;script&gt;x(&#39;&amp;&#39;)&lt;/script&gt;</b>"
            "</td></tr>\n");
}

TEST_F(DevicePagesTest, CommonVariablesFollowTheSessionAndTheCachedConnection) {
  auto ctx = context("tarvo://dev/ping.json");
  RenderingHelper helper(*ctx);
  ASSERT_TRUE(helper.setCommonVariables(model("ping.json")));
  // getEmail of this session returns an address regardless of its state, so the empty value shows
  // that the helper itself checks whether the session is active.
  EXPECT_EQ(ctx->variable("_email"), "") << "the session is not active";
  EXPECT_FALSE(ctx->variables().has("_hw_version"));
  EXPECT_FALSE(ctx->variables().has("_connection_type"));
  // Without a cached connection the caller still gets a descriptor, not null. It is empty, and the
  // loss of any override from the device is logged as a warning.
  const auto fallback = descriptorForHost(*ctx, "dev");
  EXPECT_FALSE(fallback->hasUrlOverride());
  EXPECT_EQ(fallback->getHwVersion(), "");
  EXPECT_TRUE(capture->logged(LogLevel::warn,
                              "No cached connection for dev - any HTML DD "
                              "override directive from device has been lost"));

  session_->setActive(true);
  cacheConnection("dev", "4.3.1");
  // A new context is needed, since the variables live in the context and the first one was filled
  // before the login and the connection.
  auto cached = context("tarvo://dev/ping.json");
  RenderingHelper withConnection(*cached);
  ASSERT_TRUE(withConnection.setCommonVariables(model("ping.json")));
  EXPECT_EQ(cached->variable("_email"), "user@example.org");
  EXPECT_EQ(cached->variable("_hw_version"), "4.3.1");
  EXPECT_FALSE(cached->variable("_connection_type").empty());
  EXPECT_EQ(descriptorForHost(*cached, "dev")->getHwVersion(), "4.3.1");

  auto hostless = context("nonsense");
  RenderingHelper noHost(*hostless);
  // Without a host the call fails, but the query's variables are set before that, so a false
  // result does not mean that nothing was changed.
  EXPECT_FALSE(noHost.setCommonVariables(model("ping.json")));
  EXPECT_EQ(hostless->variable("_query"), "ping.json");
}

// ---- commands

TEST_F(DevicePagesTest, AJsonAnswerIsTheInstancesJson) {
  // The format="json" attribute of this query's response selects the JSON answer; no template is
  // involved.
  auto instance = this->instance("status.json", {"5"});
  auto ctx = context("tarvo://dev/status.json");
  EXPECT_TRUE(DeviceRequestSuccessCommand().execute(*ctx, instance));
  ASSERT_EQ(ctx->documents.size(), 1u);
  // Compared with the instance's own serialization, so this test fixes which text is sent and not
  // how JSON is laid out.
  EXPECT_EQ(ctx->documents[0], instance->toJSONString());
  EXPECT_EQ(ctx->mimeTypes[0], "text/html; charset=utf-8");
}

TEST_F(DevicePagesTest, AnAnswerWithoutUserTemplateIsTheAutomaticView) {
  auto instance = this->instance("ping.json", {"21"});
  auto ctx = context("tarvo://dev/ping.json");
  EXPECT_TRUE(DeviceRequestSuccessCommand().execute(*ctx, instance));
  // A query without a template attribute uses its own name plus ".tpt", looked up in the driver's
  // tarvo folder. The file does not exist here, so the skin's show_form.tpt is rendered with a
  // note naming this path.
  const std::string path = driverDir("dev") + "/tarvo/ping.json.tpt";
  ASSERT_EQ(ctx->documents.size(), 1u);
  // rfind with position 0 can match only at the start of the text, so comparing the result with 0
  // is a prefix test.
  EXPECT_EQ(ctx->documents[0].rfind("FORM[ping.json][<i>Note: Template file '" + path +
                                        "' could not be found - please add this file to HTML "
                                        "Device Driver bundle to replace this auto-generated "
                                        "view</i>][duda]",
                                    0),
            0u)
      << ctx->documents[0];
  // The test skin puts a bar between input and output rows, so the leading bar proves that the row
  // stands in the output part.
  EXPECT_NE(ctx->documents[0].find("|<tr><td>temp</td><td><b>21</b></td></tr>"), npos);

  // With the query's own template, that is rendered with the values.
  test::writeFile(driverDir("dev") + "/tarvo/viewed_page.tpt", "VIEW ${temp} ${_RESPONSE.temp}");
  // The template attribute replaces the default name, so viewed_page.tpt is used and not
  // viewed.json.tpt. It prints the value by both of its names.
  auto viewed = this->instance("viewed.json", {"7"});
  auto own = context("tarvo://dev/viewed.json");
  EXPECT_TRUE(DeviceRequestSuccessCommand().execute(*own, viewed));
  ASSERT_EQ(own->documents.size(), 1u);
  EXPECT_EQ(own->documents[0], "VIEW 7 7");
}

TEST_F(DevicePagesTest, RequestTextsInTheNoteAreEscaped) {
  // The query's name is the URL's path as the device names it.
  auto direct = context("tarvo://dev/<script>\"x");
  EXPECT_TRUE(ShowTemplateCommand().execute(*direct));
  const std::string message = direct->variable("_message");
  EXPECT_NE(message.find("&lt;script&gt;&quot;x.tpt"), npos) << message;
  EXPECT_EQ(message.find("<script>"), npos);
  // Only the path inside the note is escaped. Escaping the finished note would also turn its own
  // markup into visible text.
  EXPECT_EQ(message.rfind("<i>Note: Template file '", 0), 0u) << "the markup stays";
  ASSERT_EQ(direct->documents.size(), 1u);
  EXPECT_EQ(direct->documents[0].find("<script>"), npos);
}

TEST_F(DevicePagesTest, TheQueryListShowsTheIndexOrEveryQuery) {
  auto list = context("tarvo://dev/");
  EXPECT_TRUE(ShowQueryListCommand().execute(*list));
  ASSERT_EQ(list->documents.size(), 1u);
  // The names are in byte order, not in the order of their ids, so "<" comes before the letters.
  // The test skin prints them as they are; the project's skin further down is the one checked for
  // escaping them.
  EXPECT_EQ(
      list->documents[0],
      "LIST[dev]<script>\"x;both.json;evil.json;hostile.json;ping.json;status.json;viewed.json;");
  // Maps each name to its description and falls back to the name where the document gives none.
  // Only ping.json has a description.
  EXPECT_EQ(list->variables().hashes().at("query_map"),
            (std::map<std::string, std::string>{{"<script>\"x", "<script>\"x"},
                                                {"both.json", "both.json"},
                                                {"evil.json", "evil.json"},
                                                {"hostile.json", "hostile.json"},
                                                {"ping.json", "Is it there"},
                                                {"status.json", "status.json"},
                                                {"viewed.json", "viewed.json"}}));

  // Both index files exist, so the result shows that the template is preferred to the plain page.
  writeStatic("index.html", "<html>plain</html>");
  writeStatic("index.tpt", "INDEX ${_host}");
  auto index = context("tarvo://dev/");
  EXPECT_TRUE(ShowQueryListCommand().execute(*index));
  // The command rewrites the context's URL to the index file, so code that reads the URL
  // afterwards sees the file and not the folder.
  EXPECT_EQ(index->url(), "tarvo://dev/index.tpt");
  ASSERT_EQ(index->documents.size(), 1u);
  EXPECT_EQ(index->documents[0], "INDEX dev");
}

TEST_F(DevicePagesTest, StaticFilesAreSentAndTemplatesRendered) {
  writeStatic("style.css", "body {}");
  writeStatic("page.tpt", "PAGE ${_host}");
  // With nothing in front of the extension this is not taken for a template and is sent as a plain
  // file.
  writeStatic(".tpt", "not a template");
  const struct {
    const char* url;
    const char* sent;
    const char* document;
  } cases[] = {
      {"tarvo://dev/style.css", "style.css", "body {}"},
      {"tarvo://dev/page.tpt", "", "PAGE dev"},
      {"tarvo://dev/.tpt", ".tpt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ctx = context(c.url);
    EXPECT_TRUE(ShowStaticDataCommand().execute(*ctx));
    // An empty `sent` in the table means that no file may be sent. In that case the rendered
    // document is compared instead.
    EXPECT_EQ(ctx->sent,
              c.sent[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
    if (c.document != nullptr && c.sent[0] == '\0') {
      ASSERT_EQ(ctx->documents.size(), 1u);
      EXPECT_EQ(ctx->documents[0], c.document);
    }
  }
  // A page template of a name that is no query.
  auto page = context("tarvo://dev/page");
  // This goes through the controller, since it is the classification that maps the bare name
  // "page" to the file page.tpt.
  UTarvoController controller(session_);
  EXPECT_TRUE(controller.execute(*page));
  EXPECT_TRUE(page->errors.empty());
  ASSERT_EQ(page->documents.size(), 1u);
  EXPECT_EQ(page->documents[0], "PAGE dev");
}

TEST_F(DevicePagesTest, TheFormOfAQuery) {
  auto ctx = context("tarvo://dev/ping.json?_show_form");
  UTarvoController controller(session_);
  EXPECT_TRUE(controller.execute(*ctx));
  ASSERT_EQ(ctx->documents.size(), 1u);
  // The empty second bracket shows that a form asked for on purpose carries no note about a
  // template.
  EXPECT_EQ(ctx->documents[0].rfind("FORM[ping.json][][duda]\n<tr><td><label", 0), 0u)
      << ctx->documents[0];
  // The form is built from the driver's query document alone, so the device is not contacted.
  EXPECT_EQ(session_->factoriesMade(), 0);
}

TEST_F(DevicePagesTest, TheInterfaceDocumentOfTheDevice) {
  std::shared_ptr<const QueryModelMap> models;
  std::int32_t error = 0;
  std::string text;
  // No session is passed, so the driver's document is found from the URL's host and the data
  // directory alone.
  ASSERT_TRUE(loadInterfaceForUrl("tarvo://dev/", models, error, text));
  EXPECT_EQ(models->size(), 7u);
  EXPECT_FALSE(loadInterfaceForUrl("tarvo://nodev/", models, error, text));
  EXPECT_EQ(error, FILE_NOT_FOUND);
  // The XML breaks off inside a tag. The file exists but cannot be parsed, and the error text has
  // to name it so that the driver's author can find it.
  installDriver("broken", "<utarvo_queries><query", nullptr);
  EXPECT_FALSE(loadInterfaceForUrl("tarvo://broken/", models, error, text));
  EXPECT_EQ(text, "Model file was " + driverDir("broken") + "/tarvo/utarvo_queries.xml.");
}

// ---- the project's skin

class ProjectSkinPagesTest : public DevicePagesTest {
 protected:
  // Keeps the base's driver and session and exchanges only the skin folder, so the same pages are
  // rendered with the project's real templates.
  void SetUp() override {
    DevicePagesTest::SetUp();
    configuration_ = std::make_unique<test::TestConfiguration>(std::initializer_list<std::string>{
        "deviceDriverInstallation=never",
        std::string("skinBundleDirOverride=") + TARVO_SKINS_DIR + "/tarvo"});
    resetLog({"BROWSER.all"});
  }
  // The one document of a command's answer, checked for template errors.
  std::string page(RecordingContext& ctx) {
    EXPECT_EQ(ctx.documents.size(), 1u);
    if (ctx.documents.empty()) return std::string();
    // Template errors are written into the page as text while the command still succeeds, so they
    // can be found only by searching the document.
    EXPECT_EQ(ctx.documents[0].find("Error(s) when patching template"), npos) << ctx.documents[0];
    EXPECT_EQ(ctx.documents[0].find("Could not find template"), npos) << ctx.documents[0];
    return ctx.documents[0];
  }
};

TEST_F(ProjectSkinPagesTest, TheFormAndTheQueryListRender) {
  auto form = context("tarvo://dev/ping.json?_show_form");
  EXPECT_TRUE(UTarvoController(session_).execute(*form));
  const std::string formPage = page(*form);
  EXPECT_NE(formPage.find("<label class=\"labelTemplate\" for=\"a\">a* (uint8)</label>"), npos);
  EXPECT_NE(formPage.find("Is it there"), npos);

  auto list = context("tarvo://dev/");
  EXPECT_TRUE(UTarvoController(session_).execute(*list));
  const std::string listPage = page(*list);
  // Each name links to its own form through the bare _show_form parameter, the spelling the
  // classifier accepts.
  EXPECT_NE(listPage.find("<a href=\"ping.json?_show_form\">ping.json</a></td><td>Is it there"),
            npos)
      << listPage;
  EXPECT_NE(listPage.find("&lt;script&gt;&quot;x"), npos);
  EXPECT_EQ(listPage.find("<script>"), npos);
}

TEST_F(ProjectSkinPagesTest, TheAutomaticViewShowsARequestPathAsText) {
  auto ctx = context("tarvo://dev/<script>\"x");
  EXPECT_TRUE(ShowTemplateCommand().execute(*ctx));
  const std::string shown = page(*ctx);
  EXPECT_NE(shown.find("<i>Note: Template file '"), npos);
  EXPECT_NE(shown.find("&lt;script&gt;&quot;x.tpt"), npos);
  EXPECT_EQ(shown.find("<script>"), npos) << shown;
}

// The build's default bundle, found through the skin's folder by the registered factory.
TEST_F(ProjectSkinPagesTest, ForceDefaultInstallsTheBuildsDefaultBundle) {
  // Replaces the fixture's "never", so a host without a driver folder gets the default bundle on
  // first use.
  configuration_ = std::make_unique<test::TestConfiguration>(std::initializer_list<std::string>{
      "deviceDriverInstallation=force-default",
      std::string("skinBundleDirOverride=") + TARVO_SKINS_DIR + "/tarvo"});
  // Checks the precondition first: the default bundle has to lie in the skin folder configured
  // above, because that is where the factory looks for it.
  EXPECT_EQ(fs::path(TARVO_DEFAULT_HTML_DD_ZIP).parent_path(),
            fs::path(std::string(TARVO_SKINS_DIR) + "/tarvo"));
  // The hooks hold for the whole process, and the session gets its manager through them, so they
  // are registered before it is created.
  registerDeviceWebUi();
  const auto session = TarvoSession::create();
  // Cleared before the first ASSERT, which may leave the test early, so that later tests do not
  // inherit the factories. The session already has its manager by then.
  WebUiHooks::setHtmlDDManagerFactory(nullptr);
  MagicHandler::setDeviceControllerFactory(nullptr);
  ASSERT_TRUE(session->getHtmlDDManager());
  int status = 0;
  std::string error;
  // No driver was written for this host, so asking for one is what triggers the installation.
  const auto driver = session->getHtmlDDManager()->getDriver("tarvo://newdev/", status, error);
  ASSERT_TRUE(driver) << status;
  EXPECT_TRUE(driver->getQueryModel("tarvo://newdev/ping.json", status));
  EXPECT_TRUE(fs::exists(driver->getStaticDir() + "/index.html"));
  EXPECT_EQ(driver->getManifest()->manifestVersion, 1);
}

}  // namespace
}  // namespace tarvo
