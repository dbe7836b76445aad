/*
 * Runs text requests through QueryParser and compares either the encoded request body or the error
 * code with its exact message. The input is a query string plus a map of pairs from the caller; a
 * pair named json switches from single values to a whole JSON document. Query models come from one
 * XML document, loaded once and shared by the tests. Each table row is parsed against the model it
 * names, and a good result is encoded so that the bytes show values, widths and order at once. Two
 * smaller tests cover the log lines and a null model.
 */
#include "app/client/impl/utarvo/query_parser.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "app/client/impl/utarvo/query_test_support.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "util/http_utils.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// The query id becomes the first four bytes of an encoded request, so id 10 shows up as 0000000A
// in the expected bytes. The default of 300 in baddef.json is too large for a uint8, yet the
// document must load: the table expects the refusal from the parser, when a request needs the
// default.
const char* const kDocument = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="one.json"><request><parameter name="a" type="uint8"/></request>
    <response/></query>
  <query id="3" name="three.json"><request>
    <parameter name="a" type="uint8"/><parameter name="b" type="uint16"/>
    <parameter name="c" type="int8"/>
  </request><response/></query>
  <query id="9" name="none.json"><request/><response/></query>
  <query id="4" name="def.json"><request><parameter name="a" type="uint8" default="7"/>
    </request><response/></query>
  <query id="5" name="baddef.json"><request><parameter name="a" type="uint8" default="300"/>
    </request><response/></query>
  <query id="6" name="hex.json"><request><parameter name="r" type="raw" representation="hex"/>
    </request><response/></query>
  <query id="8" name="list.json"><request><list name="l"><parameter name="v" type="uint8"/>
    </list></request><response/></query>
  <query id="10" name="datapointReadValue.json"><request>
    <parameter name="object" type="uint8"/><parameter name="address" type="uint16"/>
    <parameter name="length" type="uint8"/>
  </request><response/></query>
</utarvo_queries>)";

// Loading happens on the first call, inside a running test, because loadDocument throws when the
// document is refused; at namespace scope that would end the program before any test ran. Later
// calls return the same read-only map.
std::shared_ptr<const QueryModelMap> models() {
  static const std::shared_ptr<const QueryModelMap> map = test::loadDocument(kDocument);
  return map;
}

// jsoncpp's own error text for a document, as the parser must hand it on.
std::string readerErrors(const std::string& text) {
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // A text that jsoncpp accepts would leave no error to compare with, so the helper itself fails
  // the test then. The pointer pair also covers the empty text, where both ends are equal.
  EXPECT_FALSE(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
  return errors;
}

struct ParseCase {
  const char* label;
  const char* query;
  std::string queryString;
  // Merged with the pairs of queryString; where both hold a name, the query string's value counts
  // (a=5 here and a=6 there encodes 06).
  ParameterMap parameters;
  std::int32_t error;   // OK: parses
  std::string outcome;  // the request body in hex, or the message
};

class QueryParserTest : public test::FreshLogTest {};

TEST_F(QueryParserTest, Table) {
  const std::string datapoint = R"({"request":{"object":2,"address":4096,"length":1}})";
  const std::int32_t kMissing = QUERY_MODEL_MISSING_PARAMETER;
  const std::int32_t kValue = QUERY_MODEL_PARAMETER_PARSE_ERROR;
  const std::int32_t kJson = QUERY_JSON_PARSE_ERROR;
  // Expected bytes follow the model's order and widths, not the order of the text: c=-2&b=258&a=1
  // gives 01, then 0102 for 258, then FE for -2. Raw data has a two-byte length in front (0aFF
  // gives 0002 0AFF) and a list a two-byte element count. The query string is split at '&' before
  // the JSON is read, so an unencoded one ends the document early.
  const ParseCase cases[] = {
      {"JSON as it stands",
       "datapointReadValue.json",
       "json=" + datapoint,
       {},
       OK,
       "0000000A 02 1000 01"},
      {"JSON URL-encoded",
       "datapointReadValue.json",
       "json=" + urlEncode(datapoint),
       {},
       OK,
       "0000000A 02 1000 01"},
      {"unencoded '&' cuts the document",
       "one.json",
       R"(json={"request":{"a":1,"x":"p&q"}})",
       {},
       kJson,
       readerErrors(R"({"request":{"a":1,"x":"p)")},
      {"not JSON", "one.json", "json=hello", {}, kJson, readerErrors("hello")},
      {"empty json value", "one.json", "json=", {}, kJson, readerErrors("")},
      {"json beside other pairs: the pairs are ignored",
       "three.json",
       R"(a=5&json={"request":{"a":6,"b":7,"c":-1}}&c=zz)",
       {},
       OK,
       "00000003 06 0007 FF"},
      {"json given by the caller's map",
       "one.json",
       "",
       {{"json", R"({"request":{"a":3}})"}},
       OK,
       "00000001 03"},
      {"duplicate key: the last wins",
       "one.json",
       R"(json={"request":{"a":1,"a":2}})",
       {},
       OK,
       "00000001 02"},
      {"text after the document is ignored",
       "one.json",
       R"(json={"request":{"a":1}}xyz)",
       {},
       OK,
       "00000001 01"},
      {"comments are allowed",
       "one.json",
       R"(json=/*c*/{"request":{"a":1}})",
       {},
       OK,
       "00000001 01"},
      {"JSON that does not fit",
       "one.json",
       R"(json={"request":{"b":1}})",
       {},
       kJson,
       "missing parameter a in json input"},
      {"JSON root an array",
       "one.json",
       "json=[1]",
       {},
       kJson,
       "Expected a json object as the root of the request but got a value of type: 6"},
      {"no input, one parameter",
       "one.json",
       "",
       {},
       kMissing,
       "No parameters specified for request <b>'one.json'</b>, although it requires 1 "
       "parameter"},
      {"no input, three parameters",
       "three.json",
       "",
       {},
       kMissing,
       "No parameters specified for request <b>'three.json'</b>, although it requires 3 "
       "parameters"},
      {"no input, no parameters", "none.json", "", {}, OK, "00000009"},
      {"pairs for a query without parameters", "none.json", "a=1", {}, OK, "00000009"},
      {"pairs in order of the model",
       "three.json",
       "c=-2&b=258&a=1",
       {},
       OK,
       "00000003 01 0102 FE"},
      {"an unknown name beside a default", "def.json", "x=1", {}, OK, "00000004 07"},
      {"default given, value too", "def.json", "a=9", {}, OK, "00000004 09"},
      {"a default that does not parse",
       "baddef.json",
       "x=1",
       {},
       kValue,
       "Could not parse default parameter <b>a</b> (=300) as type uint8"},
      {"a=300",
       "one.json",
       "a=300",
       {},
       kValue,
       "Could not parse parameter <b>a</b> (=300) as type uint8"},
      {"missing parameter",
       "three.json",
       "a=1&c=2",
       {},
       kMissing,
       "Missing parameter <b>b</b> for request 'three.json'"},
      {"name matching is case-sensitive",
       "one.json",
       "A=1",
       {},
       kMissing,
       "Missing parameter <b>a</b> for request 'one.json'"},
      {"pair without '='",
       "one.json",
       "a",
       {},
       kValue,
       "Could not parse parameter <b>a</b> (=) as type uint8"},
      {"'+' reads as a blank",
       "one.json",
       "a=+5",
       {},
       kValue,
       "Could not parse parameter <b>a</b> (= 5) as type uint8"},
      {"percent-encoded '+'", "one.json", "a=%2B5", {}, OK, "00000001 05"},
      {"undecodable value kept as it stands",
       "one.json",
       "a=%ZZ",
       {},
       kValue,
       "Could not parse parameter <b>a</b> (=%ZZ) as type uint8"},
      {"later pair wins", "one.json", "a=1&a=2", {}, OK, "00000001 02"},
      {"hex raw", "hex.json", "r=0aFF", {}, OK, "00000006 0002 0AFF"},
      {"hex raw, odd digits",
       "hex.json",
       "r=abc",
       {},
       kValue,
       "Could not parse parameter <b>r</b> (=abc) as type raw"},
      {"a list from text",
       "list.json",
       "l=1",
       {},
       kValue,
       "Could not parse parameter <b>l</b> (=1) as type list"},
      {"a list without value",
       "list.json",
       "x=1",
       {},
       kMissing,
       "Missing parameter <b>l</b> for request 'list.json'"},
      {"a list through JSON",
       "list.json",
       R"(json={"request":{"l":[{"v":1}]}})",
       {},
       OK,
       "00000008 0001 01"},
      {"caller's pairs alone", "one.json", "", {{"a", "5"}}, OK, "00000001 05"},
      {"query string replaces the caller's pair",
       "one.json",
       "a=6",
       {{"a", "5"}},
       OK,
       "00000001 06"},
      {"caller's pair beside the query string",
       "three.json",
       "a=1&b=2",
       {{"c", "3"}},
       OK,
       "00000003 01 0002 03"},
  };
  const QueryParser parser;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::int32_t error = OK;
    // Success must leave the message alone, which an initially empty string could not show.
    std::string message = "untouched";
    const auto query =
        parser.parse(c.queryString, c.parameters, test::modelOf(models(), c.query), error, message);
    EXPECT_EQ(error, c.error);
    if (c.error == OK) {
      // The lines below dereference the query, so a missing one ends the test here, with the
      // parser's message as the reason.
      ASSERT_TRUE(query) << message;
      EXPECT_EQ(message, "untouched");
      // The expected text goes through hex and back, which drops its blanks and evens out the
      // letter case; rows can group the bytes by field.
      EXPECT_EQ(toHex(test::encodeRequest(*query)), toHex(hex(c.outcome)));
      EXPECT_TRUE(query->response().values().empty());
    } else {
      EXPECT_FALSE(query);
      EXPECT_EQ(message, c.outcome);
    }
  }
}

TEST_F(QueryParserTest, LogsWhatFailed) {
  const QueryParser parser;
  std::int32_t error = OK;
  std::string message;
  // An unfinished document is logged as an error, a value that does not fit its type as a warning.
  // The count of 1 also rules out a second report of the same failure.
  EXPECT_FALSE(parser.parse("json={", {}, test::modelOf(models(), "one.json"), error, message));
  EXPECT_EQ(count(LogLevel::error, "error parsing json doc"), 1);
  // 1x starts with a valid digit; the whole text has to be a number.
  EXPECT_FALSE(parser.parse("a=1x", {}, test::modelOf(models(), "one.json"), error, message));
  EXPECT_EQ(count(LogLevel::warn, "Could not parse value 1x for parameter a: "), 1);
}

// A null model is an ordinary failure with a code of its own. The wording is left open; the caller
// just has to get some text.
TEST(QueryParser, WithoutModel) {
  const QueryParser parser;
  std::int32_t error = OK;
  std::string message;
  EXPECT_FALSE(parser.parse("a=1", {}, nullptr, error, message));
  EXPECT_EQ(error, QUERY_MODEL_NO_SUCH_REQUEST);
  EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace tarvo
