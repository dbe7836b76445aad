// The built-in pages through the shared library, as a host program fetches them: start-up with a
// fresh home, a bare session, tarvoFetchUrl. The library finds its skin beside itself.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tarvo_client_api.h"

namespace {

struct Fetched {
  int status = -1;
  std::string body;
  std::string mimeType;
};

class WebUiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvo_webui_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    home_ = name;
    {
      // The start page looks for devices: never on the machine's own network here.
      std::ofstream config(home_ + "/tarvo_config.ini");
      config << "disableLocalDiscovery=1\n";
    }
    ASSERT_EQ(tarvoStartup(home_.c_str()), TARVO_OK);
    ASSERT_EQ(tarvoOpenSessionBare(&session_), TARVO_OK);
  }
  void TearDown() override {
    tarvoCloseSession(session_);
    tarvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  Fetched fetch(const std::string& url) {
    Fetched out;
    char* data = nullptr;
    int length = 0;
    char* mime = nullptr;
    out.status = tarvoFetchUrl(session_, url.c_str(), &data, &length, &mime);
    if (data != nullptr) out.body.assign(data, static_cast<std::size_t>(length));
    if (mime != nullptr) out.mimeType = mime;
    tarvoFree(data);
    tarvoFree(mime);
    return out;
  }

  std::string home_;
  TarvoSessionHandle session_ = 0;
};

TEST_F(WebUiEndToEnd, TheShowErrorPageIsRenderedFromTheSkin) {
  const Fetched page = fetch("tarvo://self/show_error?event=2000015&details=x");
  ASSERT_EQ(page.status, TARVO_OK);
  EXPECT_EQ(page.mimeType, "text/html");
  EXPECT_NE(page.body.find("<h1 id=\"error-title\">"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("(2000015)</h1>"), std::string::npos) << page.body;
  EXPECT_TRUE(std::filesystem::exists(home_ + "/skins/tarvo/templates/version.tpt"))
      << "the skin was installed into the data directory";

  const Fetched logo = fetch("tarvo://self/show_error?event=1");
  EXPECT_EQ(logo.status, TARVO_OK);
}

TEST_F(WebUiEndToEnd, TheStartPageAnswersTheRootAndUnknownPages) {
  for (const char* url : {"tarvo://self/", "tarvo://self/nothing"}) {
    SCOPED_TRACE(url);
    const Fetched page = fetch(url);
    ASSERT_EQ(page.status, TARVO_OK);
    EXPECT_EQ(page.mimeType, "text/html");
    EXPECT_NE(page.body.find("<ul id=\"devices\">"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<ul id=\"history\">"), std::string::npos) << page.body;
  }
  // Start-up made the browsing history: a host added by a page is on the next start page.
  EXPECT_EQ(fetch("tarvo://self/history_add?host=dev-9").status, TARVO_OK);
  EXPECT_NE(fetch("tarvo://self/").body.find(">dev-9</a>"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/data/history.txt"));
}

TEST_F(WebUiEndToEnd, AFailedFetchComesBackAsTheErrorPageOfTheSkin) {
  // No host: the request handler answers with the error page of the failed URL.
  const Fetched page = fetch("tarvo:///nowhere");
  ASSERT_EQ(page.status, TARVO_OK);
  EXPECT_EQ(page.mimeType, "text/html");
  EXPECT_NE(page.body.find("<h1 id=\"error-title\">"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("tarvo:///nowhere"), std::string::npos) << page.body;
}

}  // namespace
