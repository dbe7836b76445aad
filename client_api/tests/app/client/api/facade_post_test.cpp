// Posting data to a URL of a session through the C interface: what the built-in pages (the page
// service stand-in) receive, the "Content-Type: " line a program may put before the data, and
// the failures.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "support/cache_session.h"
#include "support/page_stand_in.h"
#include "tarvo_client_api.h"

namespace tarvo::test {
namespace {

const char* const kForm = "application/x-www-form-urlencoded";

class PostApiTest : public ApiTest {
 protected:
  // The session can be added only after start-up, and the handle the C functions need comes from
  // adding it.
  void start() {
    writeConfiguration({"logSetting=*.info APP.trace"});
    ASSERT_EQ(tarvoStartup(nullptr), TARVO_OK);
    session_ = std::make_shared<CacheSession>();
    handle_ =
        static_cast<TarvoSessionHandle>(clientFacade()->sessionContainer()->addSession(session_));
  }

  std::shared_ptr<CacheSession> session_;
  // Stays 0 until start() has added the session.
  TarvoSessionHandle handle_ = 0;
  PageStandIn pages_;
};

TEST_F(PostApiTest, ThePagesGetThePostWithItsMimeType) {
  start();
  pages_.answerWith(1, "<p>saved</p>", "text/html");
  const struct {
    const char* name;
    // A std::string because data may contain a zero: the last case passes the length 5 explicitly,
    // as the plain literal would end after the 3 bytes "a=1".
    std::string data;
    const char* mimeType;
    std::string body;  // what the page reads
    std::string mime;
    // Left empty, the parsed fields are not checked at all; it does not mean that none are
    // expected.
    ParameterMap fields;
  } cases[] = {
      {"form",
       "a=1&b=two+words",
       kForm,
       "a=1&b=two+words",
       kForm,
       {{"a", "1"}, {"b", "two words"}}},
      {"type line, empty type",
       std::string("Content-Type: ") + kForm + "\r\nx=%41",
       "",
       "x=%41",
       kForm,
       {{"x", "A"}}},
      {"type line, null type",
       std::string("Content-Type: ") + kForm + "\r\nx=1",
       nullptr,
       "x=1",
       kForm,
       {{"x", "1"}}},
      // A given type keeps the line in the data.
      {"type line, given type",
       "Content-Type: text/plain\r\nx=1",
       kForm,
       "Content-Type: text/plain\r\nx=1",
       kForm,
       {}},
      // Without CR LF after it the line is not split off.
      {"type line without CR LF",
       "Content-Type: text/plain\nx=1",
       "",
       "Content-Type: text/plain\nx=1",
       "",
       {}},
      {"bytes with a zero",
       std::string("a=1\0b", 5),
       "text/plain",
       std::string("a=1\0b", 5),
       "text/plain",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = pages_.requests().size();
    char* result = nullptr;
    // Start values that no successful call here returns, so the checks below show that the outputs
    // were really written.
    int length = -1;
    char* mime = nullptr;
    ASSERT_EQ(
        tarvoSubmitPostData(handle_, "tarvo://self/settings", c.data.data(),
                            static_cast<int>(c.data.size()), c.mimeType, &result, &length, &mime),
        TARVO_OK);
    // Built from the returned length, so a wrong length fails here even if the bytes are right.
    EXPECT_EQ(std::string(result, static_cast<std::size_t>(length)), "<p>saved</p>");
    EXPECT_STREQ(mime, "text/html");
    tarvoFree(result);
    tarvoFree(mime);
    const std::vector<PageStandIn::Request> requests = pages_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const PageStandIn::Request& page = requests.back();
    EXPECT_EQ(page.url, "tarvo://self/settings");
    EXPECT_TRUE(page.isPost);
    // Compares pointers: the page has to get the same session object that the handle stands for.
    EXPECT_EQ(page.session, session_);
    EXPECT_EQ(page.postBody, c.body);
    EXPECT_EQ(page.postMimeType, c.mime);
    if (!c.fields.empty()) {
      EXPECT_EQ(page.parseStatus, 0);
      EXPECT_EQ(page.fields, c.fields);
    }
  }
  // One line for each of the six cases, so a new case means raising both counts.
  EXPECT_EQ(lines_->exactly("submitPostData begin tarvo://self/settings"), 6);
  EXPECT_EQ(lines_->exactly("submitPostData end tarvo://self/settings"), 6);
  EXPECT_EQ(lines_->containing("two+words"), 0) << "the data is never logged";
}

TEST_F(PostApiTest, FailuresLeaveTheOutputsAlone) {
  char* result = nullptr;
  int length = -1;
  char* mime = nullptr;
  EXPECT_EQ(tarvoSubmitPostData(1, "tarvo://self/x", "a=1", 3, kForm, &result, &length, &mime),
            TARVO_API_NOT_INITIALIZED);
  start();
  // Only one session was added, so the next number belongs to none.
  EXPECT_EQ(
      tarvoSubmitPostData(handle_ + 1, "tarvo://self/x", "a=1", 3, kForm, &result, &length, &mime),
      TARVO_INVALID_SESSION);
  // A negative length is refused before a page is asked.
  EXPECT_EQ(
      tarvoSubmitPostData(handle_, "tarvo://self/x", "a=1", -1, kForm, &result, &length, &mime),
      TARVO_FAILED);
  EXPECT_TRUE(pages_.requests().empty()) << "neither reached the pages";

  pages_.answerWith(3);  // the page fails
  EXPECT_EQ(
      tarvoSubmitPostData(handle_, "tarvo://self/x", "a=1", 3, kForm, &result, &length, &mime),
      TARVO_FAILED);
  EXPECT_EQ(pages_.requests().size(), 1u);
  // No data at all is still a POST.
  EXPECT_EQ(
      tarvoSubmitPostData(handle_, "tarvo://self/x", nullptr, 0, kForm, &result, &length, &mime),
      TARVO_FAILED);
  ASSERT_EQ(pages_.requests().size(), 2u);
  EXPECT_TRUE(pages_.requests().back().isPost);
  // The five failing calls share these variables, so one check at the end covers them all.
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(mime, nullptr);
}

// The asynchronous fetches' form of the call: the session object instead of a handle.
TEST_F(PostApiTest, TheRecordFormPostsForASessionObject) {
  start();
  const std::string data = "k=v";
  char* result = nullptr;
  int length = -1;
  char* mime = nullptr;
  TarvoClientFacade::PostDataArguments arguments;
  arguments.session = session_;
  arguments.url = "tarvo://self/async";
  // The record holds plain pointers, so data and the three output variables have to live until the
  // call returns.
  arguments.data = data.data();
  arguments.length = static_cast<int>(data.size());
  arguments.mimeType = kForm;
  arguments.result = &result;
  arguments.resultLength = &length;
  arguments.resultMimeType = &mime;
  ASSERT_EQ(clientFacade()->submitPostData(arguments), TARVO_OK);
  tarvoFree(result);
  tarvoFree(mime);
  ASSERT_EQ(pages_.requests().size(), 1u);
  EXPECT_EQ(pages_.requests().front().fields, (ParameterMap{{"k", "v"}}));
  // Everything else in the record stays the same, so the failure comes from the missing session
  // alone.
  arguments.session = nullptr;
  EXPECT_EQ(clientFacade()->submitPostData(arguments), TARVO_FAILED);
}

}  // namespace
}  // namespace tarvo::test
