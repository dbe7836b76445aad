/*
 * Feeds complete and broken URLs to functions that each return one part, or the URL without its
 * query, through an output string. The boolean result tells whether the URL was accepted; a part
 * that is merely absent still counts as success and comes back empty.
 */
#include "util/url_parts.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(UrlParts, Getters) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* path;
    const char* strippedPath;
    const char* query;
  } cases[] = {
      {"tarvo://012345678901/x/y?json={}", "tarvo", "012345678901", "/x/y", "x/y", "json={}"},
      {"https://h.example:8443/a/b/?q=1#frag", "https", "h.example", "/a/b", "a/b", "q=1"},
      {"tarvo://self", "tarvo", "self", "/", "", ""},
      {"tarvo://self/", "tarvo", "self", "/", "", ""},
      {"//host/p", "", "host", "/p", "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // One string serves all the getters of a row, so an absent part must overwrite it. For
    // "//host/p" it holds "p" when the query is asked for and has to come back empty.
    std::string out;
    EXPECT_TRUE(urlGetScheme(c.url, out));
    EXPECT_EQ(out, c.scheme);
    EXPECT_TRUE(urlGetHost(c.url, out));
    EXPECT_EQ(out, c.host);
    EXPECT_TRUE(urlGetPath(c.url, out, false));
    EXPECT_EQ(out, c.path);
    EXPECT_TRUE(urlGetPath(c.url, out, true));
    EXPECT_EQ(out, c.strippedPath);
    EXPECT_TRUE(urlGetQuery(c.url, out));
    EXPECT_EQ(out, c.query);
  }
}

TEST(UrlParts, BadUrlsLeaveTheOutputAlone) {
  // One bad part fails every function: port 0 in the last URL makes even the scheme getter return
  // false.
  for (const char* url : {"012345678901", "tarvo:/x", "", "//", "http://h:0/"}) {
    SCOPED_TRACE(url);
    std::string out = "kept";
    EXPECT_FALSE(urlGetScheme(url, out));
    EXPECT_FALSE(urlGetHost(url, out));
    EXPECT_FALSE(urlGetPath(url, out, true));
    EXPECT_FALSE(urlGetQuery(url, out));
    EXPECT_FALSE(urlWithoutQuery(url, out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(UrlParts, WithoutQuery) {
  // Port, query and fragment are all dropped. Trailing slashes go too, but an empty path becomes
  // "/".
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example:8443/a/b?q=1#f", "https://h.example/a/b"},
      {"tarvo://self", "tarvo://self/"},
      {"tarvo://self/page///", "tarvo://self/page"},
      {"http://h?x", "http://h/"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    std::string out;
    EXPECT_TRUE(urlWithoutQuery(url, out));
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace tarvo
