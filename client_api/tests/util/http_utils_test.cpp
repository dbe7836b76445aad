/*
 * Pins down, mostly with tables, how URLs are split, escaped and unescaped, and how queries and
 * form bodies become a ParameterMap. Splitting and decoding are strict: refused input gives false
 * and leaves the outputs alone, which the tests prove by filling them with marker values first.
 * The parameter parsers are lenient about values: one that cannot be decoded is kept as it stands
 * and logged as a warning. They merge into the caller's map and do not clear it.
 */
#include "util/http_utils.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

// One row of the table. A port of 0 in an accepted row means that the URL names none and its
// scheme has no default.
struct SplitCase {
  std::string url;
  bool ok;
  std::string scheme, host;
  std::uint16_t port;
  std::string path, query;
};

// The empty strings and the 0 are fillers: for a refused URL the test compares the outputs with
// its own marker values instead.
SplitCase refused(std::string url) { return {std::move(url), false, "", "", 0, "", ""}; }

TEST(SplitUrl, Table) {
  const SplitCase cases[] = {
      {"tarvo://123456789012/ping.json?json={\"a\":1}", true, "tarvo", "123456789012", 0,
       "/ping.json", "json={\"a\":1}"},
      {"https://portal.example", true, "https", "portal.example", 443, "/", ""},
      {"http://portal.example/", true, "http", "portal.example", 80, "/", ""},
      {"HTTPS://h", true, "HTTPS", "h", 0, "/", ""},
      {"ftp://h/x", true, "ftp", "h", 0, "/x", ""},
      {"   http://h/x", true, "http", "h", 80, "/x", ""},
      {"\thttp://h/x", true, "\thttp", "h", 0, "/x", ""},
      // ports
      refused("http://h:"),
      refused("http://h:/p"),
      {"http://h:65535", true, "http", "h", 65535, "/", ""},
      refused("http://h:65536"),
      refused("http://h:70000/"),
      refused("http://h:0"),
      refused("http://h:000"),
      {"http://h:00080/p", true, "http", "h", 80, "/p", ""},
      refused("http://h:8a"),
      refused("http://h:-1"),
      refused("http://h:+80"),
      refused("http://h:99999999999999999999999"),
      {"https://h:1?q", true, "https", "h", 1, "/", "q"},
      refused("http://[::1]:80/"),
      // paths
      {"http://h/a/b//", true, "http", "h", 80, "/a/b", ""},
      {"http://h///", true, "http", "h", 80, "/", ""},
      {"http://h/a//b", true, "http", "h", 80, "/a//b", ""},
      // query and fragment
      {"http://h?q#f", true, "http", "h", 80, "/", "q"},
      {"http://h#f?x", true, "http", "h", 80, "/", ""},
      {"http://h/p#frag", true, "http", "h", 80, "/p", ""},
      {"http://h/p?a=1?b#c", true, "http", "h", 80, "/p", "a=1?b"},
      {"http://h/p/?", true, "http", "h", 80, "/p", ""},
      {"http://user@h:81/", true, "http", "user@h", 81, "/", ""},
      // no scheme, empty host
      {"//host/p", true, "", "host", 0, "/p", ""},
      refused("//"),
      {"///", true, "", "", 0, "/", ""},
      {"tarvo://", true, "tarvo", "", 0, "/", ""},
      // not URLs
      refused("123456789012"),
      refused("host/path"),
      refused("/path"),
      refused("?q"),
      refused("#f"),
      refused("://h"),
      refused("http:/h"),
      refused("http:"),
      refused(""),
      refused("   "),
      // read up to the first 0 byte
      {std::string("http://h/p\0evil/x", 17), true, "http", "h", 80, "/p", ""},
      refused(std::string("\0http://h/p", 11)),
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    // These markers differ from the values in the table, so an output that was left unwritten on
    // success, or written before a refusal, shows up.
    std::string scheme = "S", host = "H", path = "P", query = "Q";
    std::uint16_t port = 7;
    EXPECT_EQ(splitUrl(c.url, &scheme, &host, &port, &path, &query), c.ok);
    if (c.ok) {
      EXPECT_EQ(scheme, c.scheme);
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(query, c.query);
    } else {
      EXPECT_EQ(scheme, "S");
      EXPECT_EQ(host, "H");
      EXPECT_EQ(port, 7);
      EXPECT_EQ(path, "P");
      EXPECT_EQ(query, "Q");
    }
  }
}

TEST(SplitUrl, OnlyRequestedOutputsAreWritten) {
  std::string host;
  // A null or omitted pointer means that the part is not wanted. With no outputs at all, as in the
  // last two calls, splitUrl serves as a plain validity check.
  EXPECT_TRUE(splitUrl("tarvo://dev/x", nullptr, &host));
  EXPECT_EQ(host, "dev");
  std::uint16_t port = 0;
  EXPECT_TRUE(splitUrl("https://h", nullptr, nullptr, &port));
  EXPECT_EQ(port, 443);
  std::string query;
  EXPECT_TRUE(splitUrl("tarvo://dev/x?json=1", nullptr, nullptr, nullptr, nullptr, &query));
  EXPECT_EQ(query, "json=1");
  EXPECT_TRUE(splitUrl("tarvo://dev"));
  EXPECT_FALSE(splitUrl("dev"));
}

TEST(UrlEncoding, EncodeTable) {
  // Letters, digits and "-._~" pass through, and other bytes become "%" with two upper-case hex
  // digits. A space becomes "%20", not "+", though urlDecode accepts both.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" ", "%20"},
      {"~", "~"},
      {"\xE2", "%E2"},
      {"aZ09-._~", "aZ09-._~"},
      {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlEncode(c.in), c.out);
    // The old text must be gone afterwards, even for empty input, so the result replaces the
    // string and is not appended to it.
    std::string out = "old";
    EXPECT_TRUE(urlEncode(c.in, out));
    EXPECT_EQ(out, c.out);
  }
}

TEST(UrlEncoding, DecodeTable) {
  // Hex digits may be of either case: "%4a" is 4 * 16 + 10 = 74, the letter J. A "%" without two
  // hex digits after it fails the whole input.
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"%4a", true, "J"},
      {"%4A", true, "J"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%00", true, std::string("\0", 1)},
      {"x%00y", true, std::string("x\0y", 3)},
      {"%e2%82%AC", true, "\xE2\x82\xAC"},
      {"plain", true, "plain"},
      {"", true, ""},
      {"%4", false, ""},
      {"%", false, ""},
      {"100%", false, ""},
      {"%zz", false, ""},
      {"%g1", false, ""},
      {"%1g", false, ""},
      {"ok%2", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "untouched";
    EXPECT_EQ(urlDecode(c.in, out), c.ok);
    // "ok%2" starts with valid characters but must still leave the marker in place, so a partial
    // result is not handed out.
    EXPECT_EQ(out, c.ok ? c.out : "untouched");
  }
}

TEST(UrlEncoding, EveryByteSurvivesARoundTrip) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end. The bytes include "%" and "+", which survive only because urlEncode
  // escapes them.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(urlDecode(urlEncode(all), back));
  EXPECT_EQ(back, all);
}

TEST(UrlStripScheme, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"tarvo://dev/x", "dev/x"}, {"dev/x", "dev/x"}, {"a://b://c", "b://c"}, {"://", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    urlStripScheme(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// Queries and form bodies with a capture of the warnings they write.
class FormParsing : public test::FreshLogTest {};

TEST_F(FormParsing, QueryStringTable) {
  // Pairs are split at "&" and then at the first "=", so "a=b=c" gives the value "b=c". Values are
  // decoded but names are not: "%41" stays as it is when it is a name. Empty pieces count as an
  // empty name, and "&&" collapses to one entry because the map holds a name once. For a repeated
  // name the last value wins.
  const struct {
    std::string text;
    ParameterMap expected;
  } cases[] = {
      {"a&b=c", {{"a", ""}, {"b", "c"}}},
      {"a=1&", {{"a", "1"}, {"", ""}}},
      {"&&", {{"", ""}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"x=%41+b", {{"x", "A b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%41=1", {{"%41", "1"}}},
      {"json=%7B%22a%22%3A1%7D", {{"json", "{\"a\":1}"}}},
      {"z=%00", {{"z", std::string("\0", 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParameterMap params;
    EXPECT_TRUE(parseQueryString(c.text, params));
    EXPECT_EQ(params, c.expected);
  }
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(FormParsing, EmptyQueryLeavesTheMapAlone) {
  ParameterMap params = {{"keep", "me"}};
  EXPECT_FALSE(parseQueryString("", params));
  EXPECT_EQ(params, (ParameterMap{{"keep", "me"}}));
  // A non-empty query adds to the map: "keep" is overwritten and "n", which has no "=", gets an
  // empty value.
  EXPECT_TRUE(parseQueryString("keep=new&n", params));
  EXPECT_EQ(params, (ParameterMap{{"keep", "new"}, {"n", ""}}));
}

TEST_F(FormParsing, UndecodableQueryValueIsKeptWithAWarning) {
  ParameterMap params;
  // The bad value does not stop the parsing: the pair after it is still decoded, and the result is
  // true.
  EXPECT_TRUE(parseQueryString("a=%zz&b=%41", params));
  EXPECT_EQ(params, (ParameterMap{{"a", "%zz"}, {"b", "A"}}));
  ASSERT_EQ(capture->messages().size(), 1u);
  EXPECT_EQ(test::messageText(capture->messages()[0]),
            "Could not URL decode value '%zz', skipping decoding");
  EXPECT_EQ(capture->levels()[0], LogLevel::warn);
}

TEST_F(FormParsing, PostBodyTable) {
  // The delimiter lines are "--" plus the boundary from the content type, with another "--" after
  // the last one. The blank line separates the part's header from its value.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n%41+b\r\n--XyZ--\r\n";
  // The content type selects the parser. Values are decoded for the bare url-encoded type, but
  // stay raw once a charset is appended. Plain text has one pair per CRLF-separated line, and
  // multipart fails without a boundary.
  const struct {
    const char* name;
    std::string body;
    std::string type;
    bool ok;
    ParameterMap expected;
  } cases[] = {
      {"url-encoded decoded",
       "a=%41&b=c+d&c",
       "application/x-www-form-urlencoded",
       true,
       {{"a", "A"}, {"b", "c d"}, {"c", ""}}},
      {"url-encoded with charset stays raw",
       "a=%41&b=c+d",
       "application/x-www-form-urlencoded; charset=utf-8",
       true,
       {{"a", "%41"}, {"b", "c+d"}}},
      {"text plain", "a=%41\r\nb=2", "text/plain", true, {{"a", "%41"}, {"b", "2"}}},
      {"multipart raw", multipart, "multipart/form-data; boundary=XyZ", true, {{"f", "%41+b"}}},
      {"unknown type", "a=1", "application/json", false, {}},
      {"no boundary", multipart, "multipart/form-data", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterMap params;
    EXPECT_EQ(parsePostBody(c.body, c.type, params), c.ok);
    EXPECT_EQ(params, c.expected);
  }
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(FormParsing, PostBodyOverwritesAndWarnsOnBadEscapes) {
  ParameterMap params = {{"a", "old"}, {"other", "kept"}};
  // "G" is not a hex digit, so "%G0" stays raw. The call still succeeds, and "other", which the
  // body does not mention, is kept.
  EXPECT_TRUE(parsePostBody("a=new&b=%G0", "application/x-www-form-urlencoded", params));
  EXPECT_EQ(params, (ParameterMap{{"a", "new"}, {"b", "%G0"}, {"other", "kept"}}));
  EXPECT_EQ(capture->count("Could not URL decode value '%G0', skipping decoding"), 1);
}

}  // namespace
}  // namespace tarvo
