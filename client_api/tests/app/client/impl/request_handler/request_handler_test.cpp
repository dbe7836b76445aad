// The request handler's road for each kind of URL, with the page service stand-in and a
// counting connection factory: which page the service is asked for, whether a device is
// connected and cached, and what reaches the caller.
#include "app/client/impl/request_handler/api_request_handler.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/request_handler/page_urls.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/request_handler/post_data_receiver_helper.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "base/error_catalogue.h"
#include "support/cache_session.h"
#include "support/config_fixture.h"
#include "support/counting_connection_factory.h"
#include "support/log_capture.h"
#include "support/page_stand_in.h"

namespace tarvo::test {
namespace {

// Stand-ins for the caller's variables, to see that a failure leaves them alone.
char kUntouchedData[] = "untouched";
char kUntouchedMime[] = "untouched/mime";

// The three output variables of a request, as a caller would hold them. A handled request fills
// them with buffers from malloc, which the caller owns and the destructor frees. Pass it by
// reference only, because a copy would free the same buffers again.
struct Outputs {
  char* data = kUntouchedData;
  int length = -7;
  char* mime = kUntouchedMime;

  // Compares addresses, not text, so even a new buffer with the same contents counts as touched.
  bool untouched() const {
    return data == kUntouchedData && length == -7 && mime == kUntouchedMime;
  }
  ~Outputs() {
    // The starting values are static arrays and must not go to free; a pointer that has changed is
    // a buffer from the handler.
    if (data != kUntouchedData) std::free(data);
    if (mime != kUntouchedMime) std::free(mime);
  }
};

class RequestHandlerTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    ASSERT_TRUE(configuration_->readOk());
    resetLog({"APP.trace"});
    factory_ = std::make_shared<CountingConnectionFactory>();
  }

  // Runs one request of `url` on `session` as a plain fetch.
  bool fetch(const std::shared_ptr<SessionInterface>& session, const std::string& url, Outputs& out,
             AbstractRequestHandler::ConnectionSource source = {}) {
    // A receiver built without data makes this a GET. It lives on this stack frame, like the
    // handler that points to it, so the request has to be finished before the function returns.
    // With an empty source the handler uses the session's own factory.
    ApiPostDataReceiver get;
    ApiRequestHandler handler(session, &get, url.c_str(), &out.data, &out.length, &out.mime,
                              std::move(source));
    return handler.handleRequest();
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::shared_ptr<CountingConnectionFactory> factory_;
  PageStandIn pages_;
};

// One request and all it must leave behind. The page differs from the url whenever the handler
// sends the caller elsewhere, to the login form or to the error page.
struct Route {
  const char* name;
  const char* url;
  bool loggedIn;
  bool cached;  // the host has a wrapper in the cache before the request
  CountingConnectionFactory::Outcome outcome;
  bool handled;         // what handleRequest returns
  const char* page;     // the URL the page service is asked for; null: none
  int connects;         // to "dev1"
  bool cachedAfter;     // "dev1" has a wrapper afterwards
  const char* logLine;  // a line the request must log (fatal for a non-micro peer)
};

// Pages on the host "self" and below the hosted-plugin folder go straight to the page service,
// logged in or not. Any other address needs a login first, and without one the login form is
// served and no connect is tried. After that the host must not be empty, and its connection comes
// from the cache or, failing that, from one connect whose result is cached.
TEST_F(RequestHandlerTest, EachKindOfUrlTakesItsRoad) {
  using F = CountingConnectionFactory;
  const Route routes[] = {
      {"self, logged out", "tarvo://self/about", false, false, F::micro(), true,
       "tarvo://self/about", 0, false, nullptr},
      {"hosted plugin on a device host, logged out", "tarvo://dev1/tarvo/hosted_plugin/login/form",
       false, false, F::micro(), true, "tarvo://dev1/tarvo/hosted_plugin/login/form", 0, false,
       nullptr},
      {"hosted plugin on a web host, logged in", "https://example.com/tarvo/hosted_plugin/x", true,
       false, F::micro(), true, "https://example.com/tarvo/hosted_plugin/x", 0, false, nullptr},
      {"device, logged out: the login form", "tarvo://dev1/ping.json?json={}", false, false,
       F::micro(), true,
       "tarvo://self/login/form?url=tarvo%3A%2F%2Fdev1%2Fping.json%3Fjson%3D%7B%7D", 0, false,
       nullptr},
      {"the scheme travels with the request", "acme://dev1/a", false, false, F::micro(), true,
       "acme://self/login/form?url=acme%3A%2F%2Fdev1%2Fa", 0, false, nullptr},
      {"the magic host is compared exactly", "tarvo://Self/about", false, false, F::micro(), true,
       "tarvo://self/login/form?url=tarvo%3A%2F%2FSelf%2Fabout", 0, false, nullptr},
      {"the hosted-plugin folder itself is not below it", "tarvo://dev1/tarvo/hosted_plugin/",
       false, false, F::micro(), true,
       "tarvo://self/login/form?url=tarvo%3A%2F%2Fdev1%2Ftarvo%2Fhosted_plugin%2F", 0, false,
       nullptr},
      {"no host", "bareword", true, false, F::micro(), true,
       "tarvo://self/show_error?event=2000042&details=bareword", 0, false,
       "An error occurred when handling url bareword: 2000042"},
      {"empty host", "tarvo:///path", true, false, F::micro(), true,
       "tarvo://self/show_error?event=2000042&details=tarvo%3A%2F%2F%2Fpath", 0, false, nullptr},
      {"device with a cached connection", "tarvo://dev1/ping.json", true, true, F::micro(), true,
       "tarvo://dev1/ping.json", 0, true, nullptr},
      {"device without one: connected once and cached", "tarvo://dev1/ping.json", true, false,
       F::micro(), true, "tarvo://dev1/ping.json", 1, true,
       "Handling authenticated user request in tarvo in-browser webserver"},
      {"a peer that is not a micro device", "tarvo://dev1/ping.json", true, false, F::nonMicro(),
       false, nullptr, 1, false,
       "Never here point reached: Only uTarvo connections supported in 2016"},
      {"a failed connect: the error page with the factory's code", "tarvo://dev1/ping.json", true,
       false, F::failure(CONNECTION_ERROR), true,
       "tarvo://self/show_error?event=1000009&details=tarvo%3A%2F%2Fdev1%2Fping.json", 1, false,
       "An error occurred when handling url tarvo://dev1/ping.json: 1000009"},
      {"a failed connect without a code", "tarvo://dev1/x", true, false, F::failure(OK), true,
       "tarvo://self/show_error?event=1000000&details=tarvo%3A%2F%2Fdev1%2Fx", 1, false, nullptr},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    // A new factory and session for each row, so connect counts start at zero and the cache holds
    // nothing but what the row puts there.
    auto factory = std::make_shared<CountingConnectionFactory>();
    factory->setOutcome("dev1", r.outcome);
    auto session = std::make_shared<CacheSession>(r.loggedIn, factory);
    std::shared_ptr<UTarvoConnectionWrapperInterface> before;
    if (r.cached) {
      before = std::make_shared<UTarvoGspConnection>(std::make_shared<CountingConnection>());
      session->getUTarvoConnectionManager()->addConnection("dev1", before);
    }
    const std::size_t seen = pages_.requests().size();
    capture->clear();
    Outputs out;
    EXPECT_EQ(fetch(session, r.url, out), r.handled);
    const auto requests = pages_.requests();
    if (r.page != nullptr) {
      // Exactly one page for one request: a redirect to the login form or error page replaces the
      // page asked for and does not come on top of it.
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_EQ(requests.back().url, r.page);
      EXPECT_EQ(requests.back().session, session);
    } else {
      EXPECT_EQ(requests.size(), seen);
    }
    EXPECT_EQ(factory->connects("dev1"), r.connects);
    const auto after = session->getUTarvoConnectionManager()->getConnection("dev1");
    EXPECT_EQ(static_cast<bool>(after), r.cachedAfter);
    if (r.cached) {
      EXPECT_EQ(after, before) << "the cached wrapper is used, not replaced";
    }
    // Ties the cache entry to the connection just made; a wrapper around something else would pass
    // the check above.
    if (r.connects == 1 && r.cachedAfter) {
      ASSERT_EQ(factory->made().size(), 1u);
      EXPECT_EQ(after->getConnection(), factory->made().front()) << "the new connection is cached";
    }
    // The connect itself worked, but the peer is of the wrong kind. The connection is not cached,
    // so it must be closed, and closed once. The line is looked for at fatal level here, while the
    // other rows accept any level.
    if (r.outcome.ok && !r.outcome.microDevice) {
      ASSERT_EQ(factory->made().size(), 1u);
      EXPECT_EQ(factory->made().front()->closes.load(), 1) << "nobody holds it: closed";
      EXPECT_TRUE(logged(LogLevel::fatal, r.logLine));
    } else if (r.logLine != nullptr) {
      EXPECT_TRUE(loggedAnywhere(r.logLine)) << r.logLine;
    }
    // The outputs change exactly when the request is reported as handled; a caller may rely on
    // this to know whether there is something to free.
    EXPECT_EQ(out.untouched(), !r.handled);
    // Expected on every road, the failing one included.
    EXPECT_TRUE(loggedAnywhere(std::string("Handled request for ") + r.url + " in "));
  }
}

TEST_F(RequestHandlerTest, AFactoryOverrideIsUsedInsteadOfTheSessions) {
  auto sessionFactory = std::make_shared<CountingConnectionFactory>();
  auto session = std::make_shared<CacheSession>(true, sessionFactory);
  Outputs out;
  ASSERT_TRUE(fetch(session, "tarvo://dev1/x", out, {factory_, nullptr}));
  EXPECT_EQ(factory_->connects("dev1"), 1);
  EXPECT_EQ(sessionFactory->connects("dev1"), 0);
  // The session is not even asked to make a factory, so an override works with a session that has
  // none to give.
  EXPECT_EQ(session->factoriesMade(), 0);
}

// Logged in, yet with no way to connect: the handler passes the login check and fails at the
// connect. The caller still gets a page, so the request counts as handled.
TEST_F(RequestHandlerTest, ASessionWithoutFactoryGetsTheNotLoggedInPage) {
  auto session = std::make_shared<CacheSession>(true, nullptr);
  Outputs out;
  ASSERT_TRUE(fetch(session, "tarvo://dev1/x", out));
  EXPECT_EQ(pages_.urls().back(),
            "tarvo://self/show_error?event=2000014&details=tarvo%3A%2F%2Fdev1%2Fx");
}

// One result the page service may give, with what the caller is told and the log line that goes
// with it.
struct PageAnswer {
  int result;
  bool handled;
  LogLevel level;
  const char* line;
};

// Every row offers the same body and MIME type, so the refusing rows also show that a document
// supplied along with a refusal is not passed on.
TEST_F(RequestHandlerTest, OnlyAProducedPageFillsTheOutputs) {
  // The length is given because the text holds a zero byte, at which a string made from the
  // literal alone would end: 3 + 1 + 6 + 1 + 4 = 15 bytes.
  const std::string body("<b>\0binary\xff</b>", 15);
  const PageAnswer answers[] = {
      {WebUiHooks::kNotBuiltIn, false, LogLevel::warn,
       "Assertion failed - should have checked if url was magic before invoke handleMagicRequest"},
      {WebUiHooks::kHandled, true, LogLevel::debug,
       "Successfully handled magic URL tarvo://self/about, mimetype of generated response: "
       "application/x-test"},
      {WebUiHooks::kNoCommand, false, LogLevel::warn, "Invalid magic URL: tarvo://self/about"},
      {WebUiHooks::kFailed, false, LogLevel::error,
       "Handling of magic URL tarvo://self/about failed"},
  };
  auto session = std::make_shared<CacheSession>(false);
  for (const PageAnswer& a : answers) {
    SCOPED_TRACE(a.result);
    pages_.answerWith(a.result, body, "application/x-test");
    capture->clear();
    Outputs out;
    EXPECT_EQ(fetch(session, "tarvo://self/about", out), a.handled);
    EXPECT_TRUE(logged(a.level, a.line)) << a.line;
    if (!a.handled) {
      EXPECT_TRUE(out.untouched());
      continue;
    }
    // Checked before the buffer is read with this length.
    ASSERT_EQ(out.length, static_cast<int>(body.size()));
    EXPECT_EQ(std::string(out.data, out.length), body);
    // This byte lies outside the reported length. It lets a caller treat a text page as a C
    // string, though a binary one has to be read by length.
    EXPECT_EQ(out.data[out.length], '\0') << "one zero byte after the document";
    EXPECT_STREQ(out.mime, "application/x-test");
  }
}

TEST_F(RequestHandlerTest, WithoutAPageServiceNothingIsHandled) {
  WebUiHooks::setPageService(nullptr);
  auto session = std::make_shared<CacheSession>(true, factory_);
  Outputs out;
  EXPECT_FALSE(fetch(session, "tarvo://self/about", out));
  EXPECT_TRUE(out.untouched());
  EXPECT_TRUE(logged(LogLevel::warn, "Assertion failed - should have checked if url was magic"));
}

// An empty document is still a success, so data must point to a buffer of its own, holding just
// the closing zero byte. A caller can then free and read it as usual.
TEST_F(RequestHandlerTest, AnEmptyPageIsAnEmptyResult) {
  pages_.answerWith(WebUiHooks::kHandled, "", "text/plain");
  auto session = std::make_shared<CacheSession>(false);
  Outputs out;
  ASSERT_TRUE(fetch(session, "tarvo://self/empty", out));
  EXPECT_EQ(out.length, 0);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.data[0], '\0');
  EXPECT_STREQ(out.mime, "text/plain");
}

TEST_F(RequestHandlerTest, ThePageServiceGetsThePostDataOfTheRequest) {
  auto session = std::make_shared<CacheSession>(false);
  const std::string body = "name=a%20b&x=1";
  ApiPostDataReceiver post(body.data(), body.size(), "application/x-www-form-urlencoded");
  Outputs out;
  // Built by hand because fetch() always makes a GET.
  ApiRequestHandler handler(session, &post, "tarvo://self/install", &out.data, &out.length,
                            &out.mime);
  ASSERT_TRUE(handler.handleRequest());
  ASSERT_EQ(pages_.requests().size(), 1u);
  // The service sees the caller's own receiver, not a copy, so the receiver has to live until the
  // request is done.
  EXPECT_EQ(pages_.requests().front().postData, &post);
  EXPECT_TRUE(pages_.requests().front().isPost);
  EXPECT_TRUE(
      loggedAnywhere("Handling magic API request tarvo://self/install, post method? 1, "
                     "post data available? 1"));
  ParameterMap fields;
  // The bytes arrive unparsed and can still be read by the helper, which decodes "a%20b" to "a b".
  EXPECT_EQ(PostDataReceiverHelper(pages_.requests().front().postData).parsePostData(fields), 0);
  EXPECT_EQ(fields, (ParameterMap{{"name", "a b"}, {"x", "1"}}));
}

// Fetches from several threads on one session: every one gets its page; TSan watches the
// shared cache, factory and configuration.
TEST_F(RequestHandlerTest, ConcurrentFetchesOnOneSession) {
  auto session = std::make_shared<CacheSession>(true, factory_);
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  // One slot for each thread, written by that thread alone, so no lock is needed; the joins below
  // make the counts visible here.
  std::vector<int> handled(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Of the 20 rounds, the 7 divisible by three ask for the local page. The other 13 go to a
        // device, 6 to dev0 and 7 to dev1, so threads meet on both cache entries.
        const std::string url =
            i % 3 == 0 ? "tarvo://self/about" : "tarvo://dev" + std::to_string(i % 2) + "/q.json";
        Outputs out;
        if (fetch(session, url, out) && std::string(out.data, out.length) == "<p>page</p>") {
          ++handled[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(handled[t], kEach) << t;
  // 6 threads with 20 requests each make 120 pages, so none was lost or asked for twice.
  EXPECT_EQ(pages_.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(session->getUTarvoConnectionManager()->getConnection("dev0"));
  EXPECT_TRUE(session->getUTarvoConnectionManager()->getConnection("dev1"));
  // Requests that met an empty cache at once each connected; later ones used the cache.
  EXPECT_GE(factory_->connects("dev0"), 1);
  // Once a thread's own connect is cached, its later requests find an entry, so a thread connects
  // at most once to a device.
  EXPECT_LE(factory_->connects("dev0"), kThreads);
}

// ---- page addresses

TEST(PageUrls, ErrorPageAndBaseUrls) {
  // The configured scheme differs from that of most addresses below, which shows when it is used:
  // just for an address that has no scheme of its own.
  TestConfiguration configuration({"urlScheme=acme"});
  ASSERT_TRUE(configuration.readOk());
  EXPECT_EQ(makeShowErrorUrl(2000015, "tarvo://0123456789ab/ping.json?json={}"),
            "tarvo://self/show_error?event=2000015&details="
            "tarvo%3A%2F%2F0123456789ab%2Fping.json%3Fjson%3D%7B%7D");
  // The code is written as a signed number and the details may be any text, even one that is not
  // an address.
  EXPECT_EQ(makeShowErrorUrl(-1, "no scheme"),
            "acme://self/show_error?event=-1&details=no%20scheme");
  EXPECT_EQ(makeShowErrorUrl(7, ""), "acme://self/show_error?event=7&details=");

  // An address below the hosted-plugin folder keeps its own host and port in the base, with the
  // default port spelled out, as 443 for https. Others get the host "self" and keep their scheme.
  // An empty address leaves out the url parameter, and a null login means that the redirect is not
  // checked for that row.
  const struct {
    const char* url;
    const char* base;
    const char* login;
  } cases[] = {
      {"", "acme://self", "acme://self/login/form"},
      {"x", "acme://self", "acme://self/login/form?url=x"},
      {"tarvo://dev/x", "tarvo://self", "tarvo://self/login/form?url=tarvo%3A%2F%2Fdev%2Fx"},
      {"tarvo://anyhost:8080/tarvo/hosted_plugin/login/form",
       "tarvo://anyhost:8080/tarvo/hosted_plugin",
       "tarvo://anyhost:8080/tarvo/hosted_plugin/login/form?url="
       "tarvo%3A%2F%2Fanyhost%3A8080%2Ftarvo%2Fhosted_plugin%2Flogin%2Fform"},
      {"https://site.example/tarvo/hosted_plugin/a", "https://site.example:443/tarvo/hosted_plugin",
       nullptr},
      {"tarvo://h/tarvo/hosted_plugin/", "tarvo://self", nullptr},
      {"tarvo://h/tarvo/hosted_pluginx/a", "tarvo://self", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(selfBaseUrl(c.url), c.base);
    if (c.login != nullptr) {
      EXPECT_EQ(AbstractRequestHandler::loginRedirectUrl(c.url), c.login);
    }
  }
}

// The loop has no expectations: it passes when none of the three functions throws or crashes on
// input that is empty, cut short or not an address at all. Their results are dropped on purpose.
TEST(PageUrls, UrlsOfAnyShapeAreClassifiedWithoutHarm) {
  TestConfiguration configuration;
  const char* urls[] = {"",
                        "://",
                        "//",
                        "tarvo://",
                        "tarvo://self",
                        "tarvo://self:99999/x",
                        "tarvo://[::1]/x",
                        "\x01\x02",
                        "tarvo://self/tarvo/hosted_plugin/"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    AbstractRequestHandler::isLocalUrl(url);
    AbstractRequestHandler::loginRedirectUrl(url);
    makeShowErrorUrl(1, url);
  }
  // The host alone makes an address local, with no path needed. A port of 99999 is above the
  // highest possible one, 65535, so the address does not count as local although its host reads
  // "self".
  EXPECT_TRUE(AbstractRequestHandler::isLocalUrl("tarvo://self"));
  EXPECT_FALSE(AbstractRequestHandler::isLocalUrl("tarvo://self:99999/x")) << "does not split";
}

}  // namespace
}  // namespace tarvo::test
