/*
 * Tests the splitting of request bodies into named fields, from the small string helpers up to
 * whole multipart bodies. The content type picks the path: URL-encoded text splits at &, plain
 * text at CR LF, and multipart at the boundary given in the type. The tables reduce the parsed
 * fields to name and value, while separate tests look at the headers. Many rows pin down how
 * lenient or strict the parser is with odd input, so a change there is a change of behaviour.
 */
#include "util/body_parsers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Strings = std::vector<std::string>;
using Headers = std::map<std::string, std::string>;

// An empty text is one empty piece when empty pieces are kept and no piece otherwise. An empty
// separator never matches and leaves the text whole. Separators match as whole strings, so "; "
// does not split "b;c".
TEST(BodyParserHelpers, SplitByStringTable) {
  const struct {
    std::string text, separator;
    bool keepEmpty;
    Strings pieces;
  } cases[] = {
      {"a&b", "&", false, {"a", "b"}},
      {"a&&b&", "&", false, {"a", "b"}},
      {"a&&b&", "&", true, {"a", "", "b", ""}},
      {"", "&", true, {""}},
      {"", "&", false, {}},
      {"a; b;c", "; ", false, {"a", "b;c"}},
      {"xABxABx", "AB", true, {"x", "x", "x"}},
      {"abc", "", false, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.separator);
    EXPECT_EQ(splitByString(c.text, c.separator, c.keepEmpty), c.pieces);
  }
}

TEST(BodyParserHelpers, KeyValueListTable) {
  // The value ends at the second "=", so the "c" is dropped and does not become part of it.
  EXPECT_EQ(parseKeyValueList("a=b=c", "&", "="), (Headers{{"a", "b"}}));
  // The first value of a repeated key stays, and a key without "=" gets an empty value.
  EXPECT_EQ(parseKeyValueList("a=1&a=2&b", "&", "="), (Headers{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(parseKeyValueList("content-type=multipart/form-data; boundary=XyZ", "; ", "="),
            (Headers{{"content-type", "multipart/form-data"}, {"boundary", "XyZ"}}));
  // An empty key is kept as an entry, not skipped.
  EXPECT_EQ(parseKeyValueList("=v", "&", "="), (Headers{{"", "v"}}));
}

// One body with its content type; `values` holds the fields expected by name, and is empty when
// the parse is to fail.
struct FieldCase {
  const char* name;
  std::string type;
  std::string body;
  bool ok;
  std::map<std::string, std::string> values;
};

TEST(FormBody, ContentTypesAndSimpleBodies) {
  // Type names are matched with their case, and the boundary is found only after "; " with the
  // blank. Values are not percent-decoded: "%41" stays as it is and does not become "A".
  const FieldCase cases[] = {
      {"other case is unknown",
       "Multipart/Form-Data; boundary=x",
       "--x\r\n\r\nv\r\n--x--\r\n",
       false,
       {}},
      {"no blank after semicolon",
       "multipart/form-data;boundary=x",
       "--x\r\n\r\nv\r\n--x--\r\n",
       false,
       {}},
      {"text with charset",
       "text/plain; charset=utf-8",
       "a=1\r\nb=2",
       true,
       {{"a", "1"}, {"b", "2"}}},
      {"url-encoded with charset",
       "application/x-www-form-urlencoded; charset=utf-8",
       "a=%41",
       true,
       {{"a", "%41"}}},
      {"first of a name wins",
       "application/x-www-form-urlencoded",
       "a=1&a=2&b",
       true,
       {{"a", "1"}, {"b", ""}}},
      {"empty piece ignored",
       "application/x-www-form-urlencoded",
       "a=1&&b=2",
       true,
       {{"a", "1"}, {"b", "2"}}},
      {"text with LF only is one piece", "text/plain", "a=1\nb=2", true, {{"a", "1\nb"}}},
      {"empty type", "", "a=1", false, {}},
      {"no boundary", "multipart/form-data", "--x\r\n\r\nv\r\n--x--\r\n", false, {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    FormFields fields;
    // The fields are compared for failed parses too, so a refused body must leave none behind.
    EXPECT_EQ(parseFormBody(c.body, c.type, fields), c.ok);
    std::map<std::string, std::string> values;
    for (const auto& [name, field] : fields) values[name] = field.value;
    EXPECT_EQ(values, c.values);
  }
}

// With this boundary the delimiter inside a body is "--XyZ", two dashes longer.
const char kType[] = "multipart/form-data; boundary=XyZ";

TEST(MultipartBody, FieldsFileAndHeaders) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field1\"\r\n"
      "\r\n"
      "value1\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line1\r\nline2\r\n\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field1\"\r\n"
      "\r\n"
      "second\r\n"
      "--XyZ--\r\n";
  FormFields fields;
  ASSERT_TRUE(parseFormBody(body, kType, fields));
  ASSERT_EQ(fields.count("field1"), 1u);
  // field1 occurs twice in the body; the later "second" does not replace the first value.
  EXPECT_EQ(fields["field1"].value, "value1");
  // The disposition is taken apart into "type" and its parameters, with the quotes removed, and
  // does not stay as a header of its own.
  EXPECT_EQ(fields["field1"].headers, (Headers{{"type", "form-data"}, {"name", "field1"}}));
  // A value that itself ends in CR LF loses only the one before the delimiter.
  EXPECT_EQ(fields["file"].value, "line1\r\nline2\r\n");
  EXPECT_EQ(fields["file"].headers, (Headers{{"type", "form-data"},
                                             {"name", "file"},
                                             {"filename", "a.txt"},
                                             {"Content-Type", "text/plain"}}));
  // The preamble is a piece of its own: one header line, no name.
  ASSERT_EQ(fields.count(""), 1u);
  EXPECT_EQ(fields[""].value, "");
  // The three names are field1, file and the empty one. The repeated field1 adds nothing, nor does
  // the "--" with CR LF that closes the body.
  EXPECT_EQ(fields.size(), 3u);
}

TEST(MultipartBody, OddBodies) {
  // In the first row the closing "--" has no CR LF and becomes an unnamed empty piece. Where there
  // is no empty line, the piece is all headers and its value is empty. A disposition in lower case
  // gives no name, so its value lands under the empty name.
  const struct {
    const char* name;
    std::string body;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"closing delimiter without CR LF",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
       {{"a", "1"}, {"", ""}}},
      {"lower-case disposition is no disposition",
       "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n",
       {{"", "1"}}},
      {"no empty line: all headers, empty value",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Other: y\r\n--XyZ--\r\n",
       {{"a", ""}}},
      {"quotes only become empty",
       "--XyZ\r\nContent-Disposition: form-data; name=\"\"\"\"\r\n\r\nq\r\n--XyZ--\r\n",
       {{"", "q"}}},
      // The LF after the delimiter is an empty first line: no headers, all of it is the value.
      {"LF-only lines",
       "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--\r\n",
       {{"", "Content-Disposition: form-data; name=a\n\nv\n"}}},
      {"empty body", "", {}},
      {"boundary never found", "just text", {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FormFields fields;
    // Odd multipart bodies still parse successfully, even an empty one: a caller learns of a
    // missing field from the fields, not from the result.
    EXPECT_TRUE(parseFormBody(c.body, kType, fields));
    std::map<std::string, std::string> values;
    for (const auto& [name, field] : fields) values[name] = field.value;
    EXPECT_EQ(values, c.values);
  }
}

TEST(MultipartBody, DispositionDoesNotOverrideExistingHeaders) {
  const std::string body =
      "--XyZ\r\nname: \"outer\"\r\nContent-Disposition: form-data; "
      "name=inner\r\n\r\nv\r\n--XyZ--\r\n";
  FormFields fields;
  ASSERT_TRUE(parseFormBody(body, kType, fields));
  // The part's own "name" header comes before the disposition, so "inner" does not replace it and
  // the field is filed under "outer". The "type" was not yet set and is added.
  ASSERT_EQ(fields.count("outer"), 1u);
  EXPECT_EQ(fields["outer"].headers.at("type"), "form-data");
  EXPECT_EQ(fields["outer"].headers.count("Content-Disposition"), 0u);
}

}  // namespace
}  // namespace tarvo
