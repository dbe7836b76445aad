#include "base/error_catalogue.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/progress_event.h"
#include "comm/packet/nsi.h"
#include "support/config_fixture.h"

namespace tarvo {
namespace {

TEST(ErrorCodeName, NamesKnownCodesAndFormatsTheOthers) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "OK"},
      {7002, "UDT_SOCKET_CREATION_WARNING"},
      {1000018, "RESSOURCE_PROBLEM"},
      {2000068, "MISSING_PREPARE"},
      {3000000, "CONFIGURATION_ERROR"},
      // Gaps between and around the ranges, including the page-only codes.
      {1000029, "UNKNOWN (1000029)"},
      {1000099, "UNKNOWN (1000099)"},
      {2000069, "UNKNOWN (2000069)"},
      {-5, "UNKNOWN (-5)"},
      {INT_MIN, "UNKNOWN (-2147483648)"},
      {INT_MAX, "UNKNOWN (2147483647)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errorCodeName(c.code), c.name) << c.code;
}

TEST(ErrorCodeName, SeveralUnknownNamesStayValidTogether) {
  const char* a = errorCodeName(-1);
  const char* b = errorCodeName(-2);
  const char* c = errorCodeName(-3);
  EXPECT_STREQ(a, "UNKNOWN (-1)");
  EXPECT_STREQ(b, "UNKNOWN (-2)");
  EXPECT_STREQ(c, "UNKNOWN (-3)");
}

TEST(ErrorCodeName, UnknownNamesOfOtherThreadsDoNotInterfere) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRounds; ++i) {
        const int code = -(t * kRounds + i) - 1;
        const char* name = errorCodeName(code);
        if (std::string(name) != "UNKNOWN (" + std::to_string(code) + ")") ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(NpErrorName, NamesOnlyTheDeviceCodes) {
  EXPECT_STREQ(npErrorName(3), "NP_E_NOT_READY");
  EXPECT_STREQ(npErrorName(11), "NP_E_NO_QUERY_ID");
  for (int code : {-1, 0, 2, 12, 2000025}) EXPECT_STREQ(npErrorName(code), "UNKNOWN") << code;
}

TEST(NotifyCodeToErrorCode, NotificationsOutsideTheTableGiveTheCallersDefault) {
  const unsigned outside[] = {0x800E, 0x7FFF, 0, 0x8000u + 0x10000u, 0xFFFFFFFFu, 0x80000000u};
  for (unsigned n : outside) {
    EXPECT_EQ(notifyCodeToErrorCode(n, UNSPECIFIED_ERROR), UNSPECIFIED_ERROR) << std::hex << n;
    EXPECT_EQ(notifyCodeToErrorCode(n, -42), -42) << std::hex << n;
  }
  // The two ends of the table, and a default that must not leak into a listed code.
  EXPECT_EQ(notifyCodeToErrorCode(0x8000, -42), LOCAL_MICRO_CONNECT_FAILED);
  EXPECT_EQ(notifyCodeToErrorCode(0x800A, -42), UNSPECIFIED_ERROR);
  EXPECT_EQ(notifyCodeToErrorCode(0x800D, -42), ACCESS_DENIED_BS);
}

// Error pages read the configuration (scheme and ports), so each test reads one first.
class ErrorPageTest : public ::testing::Test {
 protected:
  struct Page {
    std::string title;
    std::string text;
  };
  static Page page(int code, const std::string& detail = "", const std::string& email = "",
                   const std::string& support = "SUPPORT") {
    Page p{"stale title", "stale text"};
    EXPECT_TRUE(errorPageTexts(code, p.title, p.text, email, support, detail));
    return p;
  }
  // The value of the n-th href="..." attribute of the text (0 first), unescaped as is.
  static std::string href(const std::string& text, int n) {
    std::size_t pos = 0;
    for (int i = 0; i <= n; ++i) {
      pos = text.find("href=\"", pos);
      if (pos == std::string::npos) return "<no href>";
      pos += 6;
    }
    return text.substr(pos, text.find('"', pos) - pos);
  }

  test::TestConfiguration configuration_{
      {"urlScheme=tarvo", "controllerPort=6000", "gatewayPort=6001"}};
};

TEST_F(ErrorPageTest, TitlesEndWithTheCodeAndUnnamedCodesGetTheUnspecifiedPage) {
  EXPECT_EQ(page(MICROSERVER_NOT_KNOWN).title, "Device Unavailable (1000015)");
  EXPECT_EQ(page(1000033).title, "Connection Aborted (1000033)");

  for (int code : {-7, 1000030, 42, INT_MIN}) {
    SCOPED_TRACE(code);
    const Page p = page(code);
    EXPECT_EQ(p.title, "Unspecified error (" + std::to_string(code) + ")");
    EXPECT_EQ(p.text, std::string("An unspecified error occurred in the client software: ") +
                          "UNKNOWN (" + std::to_string(code) + "). Please contact SUPPORT.");
  }
  // A named code without a page of its own names itself, with the detail when there is one.
  EXPECT_EQ(page(CONFIGURATION_ERROR, "x").text,
            "An unspecified error occurred in the client software: CONFIGURATION_ERROR (x). "
            "Please contact SUPPORT.");
}

TEST_F(ErrorPageTest, OptionalDetailIsLeftOutWhenEmpty) {
  EXPECT_EQ(page(DATA_DIR_ACCESS_ERROR)
                .text.rfind("Could not get access to the data directory. Please check", 0),
            0U);
  EXPECT_EQ(
      page(DATA_DIR_ACCESS_ERROR, "/home/u")
          .text.rfind("Could not get access to the data directory '/home/u'. Please check", 0),
      0U);
  EXPECT_EQ(page(INTERNAL_ERROR).text.rfind("An internal error occurred in the client software. "),
            0U);
  EXPECT_EQ(
      page(OK, "boom").text.rfind("An internal error occurred in the client software: boom. "), 0U);
  // Pages that always insert the detail keep an empty place.
  EXPECT_EQ(page(MISSING_PARAMETERS).text, "The parameter '' was not specified in input.");
}

TEST_F(ErrorPageTest, EmptySupportLeavesItsPlaceEmptyAndTheUdtPagesAreOnePage) {
  const Page stun = page(STUN_ERROR, "", "", "");
  EXPECT_NE(stun.text.find("please report this to  to help us improve your experience. Thanks!"),
            std::string::npos);
  for (int code : {UDT_SOCKET_CREATION_ERROR, UDT_CONNECTION_ERROR}) {
    const Page other = page(code, "", "", "");
    EXPECT_EQ(other.text, stun.text);
    EXPECT_EQ(other.title, "Connection error (" + std::to_string(code) + ")");
  }
}

TEST_F(ErrorPageTest, DetailIsHtmlEscapedWhereverItIsInserted) {
  const std::string detail = "<script>alert('x')</script>&\"";
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
  const int codes[] = {OK,
                       MICROSERVER_ADDR_MISMATCH,
                       NO_RSP_FROM_CONTROLLER,
                       MISSING_PARAMETERS,
                       PASSWORD_TOO_SHORT,
                       DATA_DIR_ACCESS_ERROR,
                       CERT_SIGNING_ERROR,
                       QUERY_MODEL_PARSE_ERROR,
                       QUERY_MODEL_PARAMETER_PARSE_ERROR,
                       GUIREP_BAD_STRUCTURE,
                       NO_ACTIVE_REQUEST,
                       INVALID_URL,
                       OTHER_TASK_ACTIVE,
                       QUERY_JSON_PARSE_ERROR,
                       UTARVO_APPLICATION_EXCEPTION,
                       UNSPECIFIED_ERROR,
                       -1};
  for (int code : codes) {
    SCOPED_TRACE(code);
    const Page p = page(code, detail);
    EXPECT_NE(p.text.find(escaped), std::string::npos) << p.text;
    EXPECT_EQ(p.text.find("<script"), std::string::npos) << p.text;
  }
}

TEST_F(ErrorPageTest, TheStatusLinkIsAQuotedAttribute) {
  const Page plain = page(OTHER_TASK_ACTIVE, "tarvo://self/status?id=3&x=1");
  EXPECT_EQ(href(plain.text, 0), "tarvo://self/status?id=3&amp;x=1");
  EXPECT_NE(plain.text.find("\">check status on (and abort)</a> that request."), std::string::npos);
  // A detail cannot end the attribute or add one.
  const Page hostile = page(OTHER_TASK_ACTIVE, "x\" onclick=\"steal()");
  EXPECT_EQ(href(hostile.text, 0), "x&quot; onclick=&quot;steal()");
}

TEST_F(ErrorPageTest, LoginPagesLinkToResetAndSignUpWithEncodedValues) {
  for (int code :
       {CERT_ID_NOT_FOUND, CERT_FILE_NOT_FOUND, CERT_INVALID_PSW, PORTAL_LOGIN_FAILURE}) {
    SCOPED_TRACE(code);
    const Page plain = page(code, "tarvo://dev1/x", "ann@example.com");
    EXPECT_EQ(plain.title, "Login Failed (" + std::to_string(code) + ")");
    EXPECT_EQ(href(plain.text, 0), "tarvo://self/reset?email=ann%40example.com");
    EXPECT_EQ(href(plain.text, 1),
              "tarvo://self/install/signup?email=ann%40example.com&url=tarvo%3A%2F%2Fdev1%2Fx");

    // Values cannot add parameters, end the attribute or inject markup.
    const Page hostile = page(code, "tarvo://d/q?a=1&b=\"2\"", "a&b=c\"<i>@example.com");
    EXPECT_EQ(href(hostile.text, 0), "tarvo://self/reset?email=a%26b%3Dc%22%3Ci%3E%40example.com");
    EXPECT_EQ(href(hostile.text, 1),
              "tarvo://self/install/signup?email=a%26b%3Dc%22%3Ci%3E%40example.com"
              "&url=tarvo%3A%2F%2Fd%2Fq%3Fa%3D1%26b%3D%222%22");
    EXPECT_EQ(hostile.text.find("<i>"), std::string::npos);
  }
  const Page inUse = page(EMAIL_ADDRESS_IN_USE, "", "b c@example.com");
  EXPECT_EQ(href(inUse.text, 0), "tarvo://self/reset?email=b%20c%40example.com");
}

TEST_F(ErrorPageTest, LinksAndPortsFollowTheConfiguration) {
  test::TestConfiguration other({"urlScheme=myscheme", "controllerPort=7000", "gatewayPort=7001"});
  EXPECT_EQ(href(page(CERT_ID_NOT_FOUND, "", "e@x.org").text, 0),
            "myscheme://self/reset?email=e%40x.org");
  EXPECT_NE(page(NO_INTERNET_ACCESS).text.find("to ports 7000 (UDP)  and 7001 (TCP). Or your"),
            std::string::npos);
}

TEST(ProgressEventText, OneLineByKind) {
  const Nsi nsi{1, 2, 3};
  const std::string first = "first";
  const std::string second = "second";
  const struct {
    int kind;
    int value;
    std::vector<const std::string*> texts;
    const char* file;
    const char* expected;
  } cases[] = {
      {100, 0, {}, "task.cpp", "(1.2.3) COMPLETED: OK (task.cpp:90)"},
      {0, 7, {}, "task.cpp", "(1.2.3) Progress: 0% (task.cpp:90)"},
      {50, 0, {}, "a/b/task.cpp", "(1.2.3) Progress: 50% (task.cpp:90)"},
      {99, 0, {}, "a\\b\\task.cpp", "(1.2.3) Progress: 99% (task.cpp:90)"},
      {101, 3, {}, "task.cpp", "(1.2.3) RETRANS, no: 3 (task.cpp:90)"},
      {200, CONNECT_TIMEOUT, {}, "task.cpp", "(1.2.3) WARNING: CONNECT_TIMEOUT (task.cpp:90)"},
      {201, USER_ABORT, {}, "task.cpp", "(1.2.3) ABORT: USER_ABORT (task.cpp:90)"},
      {-1, -9, {}, "task.cpp", "(1.2.3) ERROR: UNKNOWN (-9) (task.cpp:90)"},
      {300, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '300': OK (task.cpp:90)"},
      {-2, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '-2': OK (task.cpp:90)"},
      {102, 0, {}, "task.cpp", "(1.2.3) PROGRESS: '102': OK (task.cpp:90)"},
      {100, 0, {&first}, "task.cpp", "(1.2.3) [first] COMPLETED: OK (task.cpp:90)"},
      {100, 0, {&first, &second}, "", "(1.2.3) [first second] COMPLETED: OK (:90)"},
      {100,
       0,
       {&first, nullptr, &second},
       "task.cpp",
       "(1.2.3) [first  second] COMPLETED: OK (task.cpp:90)"},
  };
  for (const auto& c : cases) {
    const ProgressContext context{nsi, c.texts, c.file, 90};
    EXPECT_EQ(progressEventText(c.kind, c.value, context), c.expected);
  }
}

TEST(ProgressEventText, ReachesAReceiverThroughItsContext) {
  struct Receiver : CallbackReceiver {
    void callback(int progressCode, int errorCode, const ProgressContext& context) override {
      line = progressEventText(progressCode, errorCode, context);
    }
    std::string line;
  } receiver;
  const Nsi nsi{4000000000u, 0, 18446744073709551615ull};
  CallbackReceiver& base = receiver;
  base.callback(100, NOT_LOGGED_IN, ProgressContext{nsi, {}, "x.cpp", 1});
  EXPECT_EQ(receiver.line,
            "(4000000000.0.18446744073709551615) COMPLETED: NOT_LOGGED_IN (x.cpp:1)");
}

}  // namespace
}  // namespace tarvo
