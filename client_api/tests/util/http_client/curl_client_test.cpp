/*
 * Sends requests through CurlClient to a FakePortal and checks both ends: the optional response
 * that submit returns and the requests the portal recorded. An HTTP error status still counts as a
 * response, while refused redirects, cancelled or stalled transfers, oversized bodies and TLS
 * failures give an empty optional. Checks on the log or on the portal's counters then tell why or
 * where a request stopped. Tests of the fixture rely on the portal's CA being in the data
 * directory before a client is made.
 */
#include "util/http_client/curl/curl_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/environment_common.h"
#include "portal/fake_portal.h"
#include "support/data_home.h"
#include "support/log_capture.h"
#include "util/base64.h"
#include "util/http_utils.h"

namespace tarvo {
namespace {

using testing::FakePortal;
using testing::PortalAnswer;
using testing::PortalPki;
using testing::PortalRequest;

// Leaves contentType at PortalAnswer's default, which the first test sees as "text/plain".
// Handlers start from this answer and change single fields, such as location for a redirect.
PortalAnswer plain(int status, const std::string& body) {
  PortalAnswer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

// A data directory that trusts the portal's CA, and the portal.
class CurlClientTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    resetLog({"APP.trace"});
    // This has to come before the first client: without a CA file a client installs the built-in
    // bundle, which does not vouch for the portal, and the requests would fail.
    ASSERT_TRUE(portal.writeCaBundle(home.dataDir()));
    portal.setHandler("/hello", [](const PortalRequest&) { return plain(200, "hello"); });
  }

  // Uses a new client per call, so nothing set on an earlier client can affect the result.
  std::optional<HttpResponse> get(const std::string& path) {
    CurlClient client;
    return client.submit(HttpRequest("GET", portal.url(path)));
  }

  // A POST of `formBody` to "/moved", which the portal answers with a `code` redirect to
  // `target`.
  std::optional<HttpResponse> postRedirected(int code, const std::string& target,
                                             const std::string& formBody) {
    // The portal keeps the handler after this function has returned, so code and target are
    // captured by value. Setting the handler anew on each call lets a loop over status codes reuse
    // the same path.
    portal.setHandler("/moved", [code, target](const PortalRequest&) {
      PortalAnswer answer = plain(code, "moved");
      answer.location = target;
      return answer;
    });
    HttpRequest request("POST", portal.url("/moved"));
    request.setFormBody(formBody);
    CurlClient client;
    return client.submit(request);
  }

  test::TestDataHome home;
  FakePortal portal;
};

TEST_F(CurlClientTest, GetReturnsStatusBodyAndTypeAndSendsTheUserAgent) {
  const auto response = get("/hello");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->contentType, "text/plain");
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].method, "GET");
  EXPECT_EQ(portal.requests()[0].header("User-Agent"),
            "Tarvo " + CommonEnvironment::instance()->osProductName());
}

// A "POST" without a body goes out as GET, and a "GET" with the body "a=1" goes out as POST. Other
// tests rely on this when they build a "POST" request and give it a body in just one of their
// passes.
TEST_F(CurlClientTest, TheBodyDecidesTheMethodNotTheMethodText) {
  const struct {
    const char* method;
    std::string body;
    const char* sent;
  } cases[] = {
      {"POST", "", "GET"},
      {"GET", "a=1", "POST"},
      {"POST", "a=1", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " [" + c.body + "]");
    // The portal keeps its records across the passes, so the count is compared with the one taken
    // before the request.
    const std::size_t before = portal.requests().size();
    HttpRequest request(c.method, portal.url("/hello"));
    if (!c.body.empty()) request.setFormBody(c.body);
    CurlClient client;
    ASSERT_TRUE(client.submit(request));
    const auto requests = portal.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, c.sent);
    EXPECT_EQ(requests.back().body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(requests.back().header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST(HttpRequestTest, FormBodyReplacesAContentTypeAlreadySet) {
  HttpRequest request("POST", "https://h/");
  request.headers["Content-Type"] = "text/plain";
  request.headers["X-Other"] = "1";
  request.setFormBody("a=b");
  EXPECT_EQ(request.body, "a=b");
  // Two entries mean that the old type was overwritten, not kept beside the new one, and that the
  // unrelated header survived.
  EXPECT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers["Content-Type"], "application/x-www-form-urlencoded");
}

TEST_F(CurlClientTest, RedirectsToHttpsAreFollowedAndTheFinalStatusReturned) {
  // The status 201 differs from every redirect code and from the usual 200, so seeing it proves
  // that the answer came from the last hop. The handler looks at neither method nor body, so this
  // test says nothing about how those are carried over.
  portal.setHandler("/final", [](const PortalRequest&) { return plain(201, "arrived"); });
  for (const int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    const auto response = postRedirected(code, portal.url("/final"), "x=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "arrived");
  }
}

TEST_F(CurlClientTest, RedirectsToHttpAreNotFollowed) {
  for (const int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(postRedirected(code, portal.plainUrl("/final"), "password=secret"));
  }
  // Counts connections, not requests: the refusal has to come before the client even connects to
  // the unencrypted port, so the form body cannot have gone there.
  EXPECT_EQ(portal.plainConnections(), 0u);
}

TEST_F(CurlClientTest, ABodyIsNeverTakenToAnotherHost) {
  FakePortal other;  // another loopback port: another host for the redirect rule
  other.setHandler("/final", [](const PortalRequest&) { return plain(200, "0\nthanks"); });
  // 303 is in this list too. It asks for a follow-up GET without the body, yet the redirect is
  // refused all the same.
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(postRedirected(code, other.url("/final"), "email=a%40b.c&password=secret"));
  }
  EXPECT_TRUE(other.requests().empty());
  // An empty request list could also come from a failed TLS handshake. This line in the log shows
  // that the rule about hosts ended the request.
  EXPECT_TRUE(logged(LogLevel::error, "to another host refused"));
}

TEST_F(CurlClientTest, RedirectsAreCapped) {
  const std::string self = portal.url("/loop");
  portal.setHandler("/loop", [self](const PortalRequest&) {
    PortalAnswer answer = plain(307, "again");
    answer.location = self;
    return answer;
  });
  // Without a body the request is sent as a GET, with one as a POST, so the cap is checked for
  // both.
  for (const bool withBody : {false, true}) {
    SCOPED_TRACE(withBody);
    const std::size_t before = portal.requests().size();
    HttpRequest request("POST", self);
    if (withBody) request.setFormBody("x=1");
    CurlClient client;
    EXPECT_FALSE(client.submit(request));
    // The extra one is the original request. The portal sees it and kMaxRedirects followed
    // redirects; the redirect after those ends the request without being sent.
    EXPECT_EQ(portal.requests().size() - before,
              static_cast<std::size_t>(CurlClient::kMaxRedirects) + 1);
  }
}

TEST_F(CurlClientTest, AHugeReplyWithoutALengthIsCutAtTheSizeLimit) {
  portal.setHandler("/huge", [](const PortalRequest&) {
    PortalAnswer answer = plain(200, "");
    // Without a length the client cannot refuse the reply up front and has to count the bytes as
    // they arrive.
    answer.streamBytes = std::uint64_t{1} << 30;  // 1 GiB, made as it is sent
    return answer;
  });
  for (const bool withBody : {false, true}) {
    SCOPED_TRACE(withBody);
    HttpRequest request("POST", portal.url("/huge"));
    if (withBody) request.setFormBody("x=1");
    // 64 * 1024 is the 65536 named in the log line below. The full reply of 2^30 bytes would be
    // 16384 times as long.
    request.maxFileSize = 64 * 1024;
    CurlClient client;
    EXPECT_FALSE(client.submit(request));
    EXPECT_TRUE(logged(LogLevel::error, "is longer than 65536 bytes"));
  }
}

TEST_F(CurlClientTest, ACancelScopeCutsARequestInProgressAndRefusesNewOnes) {
  portal.setHandler("/slow", [](const PortalRequest&) {
    PortalAnswer answer = plain(200, std::string(4096, 's'));
    answer.tricklePerSecond = 2;  // fast enough for the low-speed rule, never done
    return answer;
  });
  // -1 means the thread has not finished, 0 that it got no response and 1 that it got one.
  std::atomic<int> result{-1};
  std::thread requester([&] {
    CurlClient client;
    result = client.submit(HttpRequest("GET", portal.url("/slow"))) ? 1 : 0;
  });
  // Waits up to 500 * 10 ms, about 5 seconds, until the portal has recorded the request. Opening
  // the scope earlier could refuse the request at its start, which is the other case, tested
  // further down.
  for (int i = 0; i < 500 && portal.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(portal.requests().empty());
  {
    // The scope is given no client. It reaches the one already running on the other thread as well
    // as the one created inside the block.
    const CurlClient::CancelScope cancel;
    requester.join();  // bounded: the suite's time-out ends a request that is not cut
    EXPECT_EQ(result.load(), 0);
    CurlClient client;
    EXPECT_FALSE(client.submit(HttpRequest("GET", portal.url("/hello"))));
  }
  // The cut ends with the scope.
  EXPECT_TRUE(get("/hello"));
}

TEST_F(CurlClientTest, HttpErrorStatusesAreResponses) {
  // No handler is set for this path, so the portal gives its own 404 answer.
  const auto response = get("/nowhere");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "Not found");
}

TEST_F(CurlClientTest, AnOutputStreamGetsTheBodyAndTheResponseBodyStaysEmpty) {
  HttpRequest request("GET", portal.url("/hello"));
  // The request shares ownership of the stream, and the test keeps its own pointer to read what
  // was written.
  auto stream = std::make_shared<std::ostringstream>();
  request.outputStream = stream;
  CurlClient client;
  const auto response = client.submit(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(stream->str(), "hello");
}

TEST_F(CurlClientTest, NoContentTypeGivesAnEmptyTypeAndAnErrorLineButAResponse) {
  portal.setHandler("/untyped", [](const PortalRequest&) {
    PortalAnswer answer = plain(200, "data");
    answer.contentType.clear();
    return answer;
  });
  const auto response = get("/untyped");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->contentType, "");
  EXPECT_EQ(response->body, "data");
  EXPECT_TRUE(logged(LogLevel::error, "Could not get Content-Type for " + portal.url("/untyped")));
}

TEST_F(CurlClientTest, BasicAuthenticationSendsOnlyWhatIsSet) {
  // A user name without a password still sends a header, and its credentials end in a colon. With
  // both fields empty no header is sent.
  const struct {
    HttpBasicAuth auth;
    std::string credentials;  // what the Authorization header carries, "" for none
  } cases[] = {
      {{"user", "pass"}, "user:pass"},
      {{"user", ""}, "user:"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    HttpRequest request("GET", portal.url("/hello"));
    request.basicAuth = c.auth;
    CurlClient client;
    ASSERT_TRUE(client.submit(request));
    // Basic authentication carries the Base64 form of "user:password": "user:pass" becomes
    // "dXNlcjpwYXNz". An absent header reads as an empty string.
    const std::string expected =
        c.credentials.empty() ? ""
                              : "Basic " + base64Encode(c.credentials.data(), c.credentials.size());
    EXPECT_EQ(portal.requests().back().header("Authorization"), expected);
  }
  EXPECT_FALSE(loggedAnywhere("pass"));
}

TEST_F(CurlClientTest, AStalledBodyEndsWithoutAResponse) {
  portal.setHandler("/stall", [](const PortalRequest&) {
    PortalAnswer answer = plain(200, std::string(1000, 'x'));
    // The body stops part way, after the status has already arrived. Getting no response shows
    // that a partial body is not passed off as a complete one.
    answer.stallAfter = 10;
    return answer;
  });
  {
    SCOPED_TRACE("the low-speed rule");
    // libcurl averages the speed over a few seconds: a high floor makes it give up after one.
    CurlClient::Limits limits;
    // These limits belong to the client and are given to its constructor, unlike timeLimitMs
    // below, which travels with the request.
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedSeconds = 1;
    CurlClient client(limits);
    EXPECT_FALSE(client.submit(HttpRequest("GET", portal.url("/stall"))));
    // 28 is CURLE_OPERATION_TIMEDOUT, which libcurl returns for a transfer that is too slow as
    // well as for one that exceeds its total time.
    EXPECT_TRUE(logged(LogLevel::error, "Curl returned error 28 when handling request"));
  }
  {
    SCOPED_TRACE("the caller's time limit");
    HttpRequest request("GET", portal.url("/stall"));
    request.timeLimitMs = 200;
    CurlClient client;
    EXPECT_FALSE(client.submit(request));
  }
}

TEST_F(CurlClientTest, ABodyOverTheSizeLimitEndsWithoutAResponse) {
  portal.setHandler("/big",
                    [](const PortalRequest&) { return plain(200, std::string(5000, 'y')); });
  HttpRequest request("GET", portal.url("/big"));
  request.maxFileSize = 1000;
  CurlClient client;
  EXPECT_FALSE(client.submit(request));
  // The body is exactly 5000 bytes long, so the limit is inclusive: a body that just reaches it is
  // accepted.
  request.maxFileSize = 5000;
  EXPECT_TRUE(client.submit(request));  // the same client, reset between requests
}

TEST(CurlClientTlsTest, ServerCertificatesTheBundleDoesNotVouchForGiveNoResponse) {
  for (const auto kind :
       {PortalPki::ServerCertificate::OtherName, PortalPki::ServerCertificate::Untrusted}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test::TestDataHome home;
    FakePortal::Options options;
    options.certificate = kind;
    // The certificate is chosen through the constructor's options, so each kind needs its own
    // portal.
    FakePortal portal(options);
    // The CA bundle is installed for both kinds, so the failure below comes from the server's
    // certificate and not from a missing bundle.
    ASSERT_TRUE(portal.writeCaBundle(home.dataDir()));
    CurlClient client;
    EXPECT_FALSE(client.submit(HttpRequest("GET", portal.url("/reset/"))));
    // Verification fails during the TLS handshake, before any HTTP is sent, so the portal does not
    // learn the requested path either.
    EXPECT_TRUE(portal.requests().empty());
  }
}

TEST(CurlClientTlsTest, WithoutACaFileTheBuiltInBundleIsInstalledAndUsed) {
  test::TestDataHome home;
  FakePortal portal;
  const std::string bundle = home.dataFile("roots/cacert.pem");
  // Nothing has called writeCaBundle here. This confirms the starting point, without which the
  // checks below would prove nothing about the installation.
  ASSERT_FALSE(std::filesystem::exists(bundle));
  CurlClient client;
  EXPECT_EQ(client.caBundlePath(), bundle);
  // The file is there before any request has been submitted.
  EXPECT_TRUE(std::filesystem::exists(bundle));
  // The public roots do not vouch for the fake portal.
  EXPECT_FALSE(client.submit(HttpRequest("GET", portal.url("/reset/"))));
}

TEST_F(CurlClientTest, SubmitHttpRequestUsesAFreshClient) {
  const auto response = submitHttpRequest(HttpRequest("GET", portal.url("/hello")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello");
  // Relies on nothing listening on port 1 of the loopback address, so the connection fails.
  EXPECT_FALSE(submitHttpRequest(HttpRequest("GET", "https://127.0.0.1:1/")));
}

TEST_F(CurlClientTest, TheFakePortalAnswersWhatItCannotParseWith400AndRecordsIt) {
  // Uses libcurl directly because CurlClient chooses the method from the body and would not send
  // this method text.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::ostringstream sink;
  const std::string ca = home.dataFile("roots/cacert.pem");
  const std::string url = portal.url("/hello");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // libcurl puts this text into the request line as it is. Its spaces leave a line that does not
  // divide into method, target and version.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOT A METHOD");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWriteToStream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  // CURLE_OK means that the exchange was completed. Without CURLOPT_FAILONERROR, libcurl does not
  // treat a 400 as an error, so the status is checked separately.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  // libcurl stores the response code through a pointer to long, so this must not be a narrower
  // type.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 400);
  ASSERT_EQ(portal.requests().size(), 1u);
  // A request that could not be parsed is recorded with an empty method, so it counts in
  // requests() like the others.
  EXPECT_EQ(portal.requests()[0].method, "");
}

TEST(CurlWriteToStream, WritesEverythingOrRefusesWithoutAStream) {
  char data[] = "abcdef";
  std::ostringstream out;
  // libcurl passes an element size and a count, here 2 * 3 = 6 bytes, and expects the number of
  // bytes handled in return. Any smaller number, like the 0 for a missing stream below, makes it
  // abort the transfer with a write error.
  EXPECT_EQ(curlWriteToStream(data, 2, 3, &out), 6u);
  EXPECT_EQ(out.str(), "abcdef");
  EXPECT_EQ(curlWriteToStream(data, 2, 3, nullptr), 0u);
}

}  // namespace
}  // namespace tarvo
