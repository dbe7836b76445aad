// POST data as a program hands it over: the "Content-Type: " line a browser may leave before
// the data, and the parsing of a body behind an optional header block.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/request_handler/post_data_receiver_helper.h"
#include "support/log_capture.h"

namespace tarvo::test {
namespace {

// A length of 0 in a row means the whole of bytes; another value cuts the buffer short, to show
// that nothing past the stated length is looked at.
struct PrefixCase {
  const char* name;
  std::string bytes;   // the caller's buffer
  std::size_t length;  // what the caller says of it
  const char* mimeType;
  const char* expectedMime;
  std::string expectedData;
};

// The line is taken off only when the caller gave no MIME type, the data starts with the prefix in
// exactly this case, and a CR LF pair follows within the length. If one of these fails, the data
// stays whole and the MIME type is the one given, even if that is empty.
TEST(ApiPostDataReceiver, AContentTypeLineGivesTheMimeType) {
  const std::string form = "a=1&b=2";
  // In the row with length 25, the prefix takes 14 bytes and "text/plain" 10, so byte 25 is the CR
  // and the LF is just outside. No pair is seen and all 25 bytes remain data.
  const PrefixCase cases[] = {
      {"moved", "Content-Type: application/x-www-form-urlencoded\r\n" + form, 0, "",
       "application/x-www-form-urlencoded", form},
      {"the first pair counts", "Content-Type: text/plain\r\nx\r\ny", 0, "", "text/plain",
       "x\r\ny"},
      {"pair at the very end", "Content-Type: text/plain\r\n", 0, "", "text/plain", ""},
      {"empty type", "Content-Type: \r\nbody", 0, "", "", "body"},
      {"a given MIME type wins", "Content-Type: text/plain\r\n" + form, 0, "text/x", "text/x",
       "Content-Type: text/plain\r\n" + form},
      {"no CR LF pair", "Content-Type: text/plain\n" + form, 0, "", "",
       "Content-Type: text/plain\n" + form},
      {"CR without LF", "Content-Type: text/plain\r", 0, "", "", "Content-Type: text/plain\r"},
      {"the pair lies past the length", "Content-Type: text/plain\r\nx", 25, "", "",
       "Content-Type: text/plain\r"},
      {"shorter than the prefix", "Content-Type:", 0, "", "", "Content-Type:"},
      {"the prefix only", "Content-Type: ", 0, "", "", "Content-Type: "},
      {"other case", "content-type: text/plain\r\nx", 0, "", "", "content-type: text/plain\r\nx"},
      {"no prefix", form, 0, "", "", form},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t length = c.length != 0 ? c.length : c.bytes.size();
    ApiPostDataReceiver receiver(c.bytes.data(), length, c.mimeType);
    EXPECT_EQ(receiver.mimeType(), c.expectedMime);
    EXPECT_EQ(std::string(receiver.data(), receiver.length()), c.expectedData);
    // Being a POST and having data are separate: a line with nothing behind it leaves a POST
    // without data.
    EXPECT_TRUE(receiver.isPostRequest());
    EXPECT_EQ(receiver.isPostDataAvailable(), !c.expectedData.empty());
    // Filled beforehand to show that both strings are replaced even when the result is empty.
    std::string data = "old";
    std::string mime = "old";
    EXPECT_EQ(receiver.getPostData(data, mime), 0);
    EXPECT_EQ(data, c.expectedData);
    EXPECT_EQ(mime, c.expectedMime);
  }
}

// Without a POST the status is 7 and the caller's strings keep their contents, unlike an empty
// POST, which succeeds and clears them.
TEST(ApiPostDataReceiver, AGetHasNoData) {
  ApiPostDataReceiver get;
  EXPECT_FALSE(get.isPostRequest());
  EXPECT_FALSE(get.isPostDataAvailable());
  std::string data = "old";
  std::string mime = "old";
  EXPECT_EQ(get.getPostData(data, mime), 7);
  EXPECT_EQ(data, "old");
  EXPECT_EQ(mime, "old");

  // Still a POST, since data was offered, but the stated 12 bytes must not be read through the
  // null pointer.
  ApiPostDataReceiver nothing(nullptr, 12, "text/plain");
  EXPECT_TRUE(nothing.isPostRequest());
  EXPECT_FALSE(nothing.isPostDataAvailable()) << "null data holds no bytes";
  EXPECT_EQ(nothing.getPostData(data, mime), 0);
  EXPECT_EQ(data, "");
}

// The expected map is the complete one, so a row also shows which earlier fields survive.
struct ParseCase {
  const char* name;
  std::string data;
  const char* mimeType;
  int status;
  ParameterMap fields;  // the map afterwards (it starts as {"keep": "1", "a": "old"})
};

class PostDataParsing : public FreshLogTest {};

// Status 4 stands for an empty MIME type; 5 covers both a header block that cannot be taken off
// and a body that does not parse. On either status the map must be exactly as it was.
TEST_F(PostDataParsing, BodiesWithAndWithoutHeaderBlocks) {
  const char* form = "application/x-www-form-urlencoded";
  // One field that no body names and one that several do: parsing adds to the map and overwrites
  // "a", but must not clear "keep".
  const ParameterMap start = {{"keep", "1"}, {"a", "old"}};
  const ParameterMap parsed = {{"keep", "1"}, {"a", "1"}, {"b", "x y"}};
  // Form data without a line break is all body. Once there is a line break, a blank line has to
  // mark where the body begins, as CR LF or bare line feeds; otherwise the call fails rather than
  // guess. Percent escapes are decoded in form data, where "x%20y" becomes "x y", but stay as they
  // are in a multipart body.
  const ParseCase cases[] = {
      {"no line breaks: all of it", "a=1&b=x%20y", form, 0, parsed},
      {"a first line and one line feed", "POST / HTTP/1.1\na=1&b=x%20y", form, 5, start},
      {"header block, blank line, body", "POST / HTTP/1.1\r\nHost: h\r\n\r\na=1&b=x%20y", form, 0,
       parsed},
      {"blank line of bare line feeds", "H: v\n\na=1&b=x%20y", form, 0, parsed},
      {"a blank between the line feeds is no blank line", "H: v\n \na=1", form, 5, start},
      {"only a blank line", "\n\n", form, 0, start},
      {"empty MIME type", "a=1", "", 4, start},
      {"a body that does not parse", "a=1", "multipart/form-data", 5, start},
      {"empty body", "", form, 0, start},
      // A multipart body begins with its first delimiter: its part headers are no header block.
      {"a multipart body is all body",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nx%20y\r\n--XyZ--\r\n",
       "multipart/form-data; boundary=XyZ", 0,
       ParameterMap{{"keep", "1"}, {"a", "1"}, {"b", "x%20y"}}},
      {"a header block before a multipart body",
       "Content-Type: multipart/form-data\r\n\r\n--XyZ\r\nContent-Disposition: form-data; "
       "name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n",
       "multipart/form-data; boundary=XyZ", 0, ParameterMap{{"keep", "1"}, {"a", "1"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApiPostDataReceiver receiver(c.data.data(), c.data.size(), c.mimeType);
    // A new copy for each row, so that fields parsed by one do not show up in the next.
    ParameterMap fields = start;
    EXPECT_EQ(PostDataReceiverHelper(&receiver).parsePostData(fields), c.status);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST_F(PostDataParsing, AGetGivesTheReceiversStatus) {
  ApiPostDataReceiver get;
  ParameterMap fields;
  EXPECT_EQ(PostDataReceiverHelper(&get).parsePostData(fields), 7);
  EXPECT_TRUE(logged(LogLevel::error, "Failure when receiving post data from browser, status=7"));
  // A missing receiver counts as a request without data and gives the same status.
  EXPECT_EQ(PostDataReceiverHelper(nullptr).parsePostData(fields), 7);
  EXPECT_TRUE(fields.empty());
}

TEST_F(PostDataParsing, FailuresAreLoggedAndTheDataNever) {
  // Logging down to trace level, because the check at the end is worth little for lines that were
  // never written.
  resetLog({"APP.trace"});
  const std::string secret = "password=s3cret-value";
  struct {
    std::string data;
    const char* mime;
    const char* line;
  } cases[] = {
      {secret, "", "MIME type was empty"},
      {"x\n" + secret, "application/x-www-form-urlencoded",
       "Could not strip HTTP header from form data"},
  };
  for (const auto& c : cases) {
    ApiPostDataReceiver receiver(c.data.data(), c.data.size(), c.mime);
    ParameterMap fields;
    PostDataReceiverHelper(&receiver).parsePostData(fields);
    EXPECT_TRUE(logged(LogLevel::error, c.line)) << c.line;
  }
  // The same data parsed successfully, since the success path logs too: it gives the size, 9 bytes
  // for the name and equals sign plus 12 for the value, and the number of fields.
  ApiPostDataReceiver ok(secret.data(), secret.size(), "application/x-www-form-urlencoded");
  ParameterMap fields;
  ASSERT_EQ(PostDataReceiverHelper(&ok).parsePostData(fields), 0);
  EXPECT_TRUE(logged(LogLevel::debug,
                     "Got POST request of size 21 and MIME type "
                     "application/x-www-form-urlencoded, parsing it"));
  EXPECT_TRUE(logged(LogLevel::trace, "Parsed post data into map with 1 entries"));
  // The capture is not cleared in between, so this covers the two failures as well as the success.
  // Looking for the start of the value also catches a line that shows just part of it.
  for (const std::string& line : capture->messages()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarvo::test
