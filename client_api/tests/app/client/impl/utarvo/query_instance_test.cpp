/*
 * Takes single queries through their life as values: JSON text is bound to a request, the request
 * is encoded to big-endian bytes, and reply bytes are decoded into response values and printed as
 * text or JSON. The query tests look a model up by name in one shared fixture document, build a
 * fresh instance from it and compare the outcome with a table row. The parameter tests skip the
 * document and build a model directly, so a value's text and JSON forms can be checked alone.
 * Tests that count log lines run in a fixture with a captured log.
 */
#include "app/client/impl/utarvo/query_instance.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "app/client/impl/utarvo/query_test_support.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "base/log_rate_limit.h"
#include "per_type_queries.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// One query per shape: q7 (uint16 a, int8 b), one single-value query per type (t_<type>, value
// v), a raw, a hex raw, a list, a response with scalars, raw values and nested lists, and
// lists of empty records (records without parameters) at the top and inside another list.
const std::string kDocument = R"(<utarvo_queries>
  <query id="7" name="q7"><request>
    <parameter name="a" type="uint16"/><parameter name="b" type="int8"/>
  </request><response/></query>
  <query id="-1" name="all_ones"><request/><response/></query>
)" + std::string(kPerTypeQueries) +
                              R"(  <query id="3" name="two"><request>
    <parameter name="a" type="int16"/><parameter name="b" type="uint8"/>
  </request><response/></query>
  <query id="4" name="reply"><request/><response>
    <parameter name="s" type="int8"/>
    <list name="rows">
      <parameter name="n" type="uint16"/>
      <list name="cells"><parameter name="c" type="raw" representation="hex"/></list>
    </list>
    <parameter name="t" type="raw"/>
    <parameter name="u" type="uint32"/>
  </response></query>
  <query id="5" name="empties"><request/><response>
    <parameter name="e" type="list"/><parameter name="f" type="list"/>
  </response></query>
  <query id="6" name="nested_empty"><request/><response>
    <list name="o"><parameter name="k" type="uint8"/><parameter name="e" type="list"/></list>
  </response></query>
</utarvo_queries>)";

// The fixture document's models, loaded once.
std::shared_ptr<const QueryModelMap> models() {
  // A function-local static is built on the first call only, so the per-row loops below do not
  // parse the document again.
  static const std::shared_ptr<const QueryModelMap> map = test::loadDocument(kDocument);
  return map;
}

std::shared_ptr<QueryInstance> instance(const std::string& name) {
  return std::make_shared<QueryInstance>(test::modelOf(models(), name));
}

// The instance bound from JSON text; null when binding fails, with error and message.
std::shared_ptr<QueryInstance> bindJson(const std::string& name, const std::string& json,
                                        std::int32_t& error, std::string& message) {
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Text that is not JSON at all is a mistake in the table, not a refused binding, so it is
  // recorded as a failure here; error and message stay as the caller set them.
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    ADD_FAILURE() << "test JSON does not parse: " << json;
    return nullptr;
  }
  auto query = instance(name);
  if (!query->fromJSON(root, error, message)) return nullptr;
  return query;
}

// The reply starts with the first response value; unlike a request it has no query id in front.
// The instance comes back even when decoding fails, so a test can see which values were kept.
// Callers read them after the IBuffer and the reply bytes are gone, so decoded values have to hold
// their own data.
std::shared_ptr<QueryInstance> decoded(const std::string& name, const Bytes& reply, bool& ok) {
  auto query = instance(name);
  IBuffer in(reply);
  ok = query->response().decode(in);
  return query;
}

// A body is the query id in four bytes, then the values without names or types. For q7, id 7 gives
// 00000007, a = 4660 gives 1234 and b = -1 gives FF. Raw values and lists have a two-byte count in
// front, of bytes or of elements.
TEST(QueryInstance, RequestsEncodeToTheirGoldenBytes) {
  // Float and double go out as an unsigned integer of the same width with the fraction dropped:
  // 3.75 becomes 3 and -0.5 becomes 0. 4294967040 is 2^32 - 256, the largest float below 2^32,
  // hence FFFFFF00. 1e19 lies above the signed 64-bit range, so that row needs an unsigned
  // conversion.
  const struct {
    const char* query;
    const char* json;
    const char* bytes;
  } cases[] = {
      {"q7", R"({"request":{"a":4660,"b":-1}})", "00000007 1234 FF"},
      {"all_ones", R"({"request":{}})", "FFFFFFFF"},
      {"t_raw", R"({"request":{"v":"abc"}})", "00000001 0003 616263"},
      {"t_raw", R"({"request":{"v":""}})", "00000001 0000"},
      {"t_hex", R"({"request":{"v":"0aFF"}})", "00000001 0002 0AFF"},
      {"t_list", R"({"request":{"v":[{"x":1},{"x":2}]}})", "00000002 0002 01 02"},
      {"t_list", R"({"request":{"v":[]}})", "00000002 0000"},
      {"t_float", R"({"request":{"v":3.75}})", "00000001 00000003"},
      {"t_float", R"({"request":{"v":4294967040}})", "00000001 FFFFFF00"},
      {"t_float", R"({"request":{"v":-0.5}})", "00000001 00000000"},
      {"t_double", R"({"request":{"v":2.5}})", "00000001 0000000000000002"},
      {"t_double", R"({"request":{"v":1e19}})", "00000001 8AC7230489E80000"},
      {"t_uint32", R"({"request":{"v":4294967295}})", "00000001 FFFFFFFF"},
      {"t_int32", R"({"request":{"v":-2}})", "00000001 FFFFFFFE"},
      {"t_int16", R"({"request":{"v":-32768}})", "00000001 8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.json);
    std::int32_t error = 0;
    std::string message;
    const auto query = bindJson(c.query, c.json, error, message);
    ASSERT_TRUE(query) << message;
    EXPECT_EQ(toHex(test::encodeRequest(*query)), toHex(hex(c.bytes)));
  }
}

// Each body is tried in every buffer too small for it, which cuts it inside the id, a count and a
// value. The raw row needs 4 bytes of id, 2 of length and 3 of text, 9 in all, so rooms 0 to 8
// must fail.
TEST(QueryInstance, EncodingNeedsRoomForEveryByte) {
  const struct {
    const char* query;
    const char* json;
    std::size_t size;  // of the whole body
  } cases[] = {
      {"q7", R"({"request":{"a":4660,"b":-1}})", 7},
      {"t_raw", R"({"request":{"v":"abc"}})", 9},
      {"t_list", R"({"request":{"v":[{"x":1},{"x":2}]}})", 8},
      {"t_list", R"({"request":{"v":[]}})", 6},  // the count alone must fit
      {"t_double", R"({"request":{"v":1}})", 12},
      {"all_ones", R"({"request":{}})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.json);
    std::int32_t error = 0;
    std::string message;
    const auto query = bindJson(c.query, c.json, error, message);
    ASSERT_TRUE(query) << message;
    EXPECT_EQ(test::encodeRequest(*query, c.size).size(), c.size);
    for (std::size_t room = 0; room < c.size; ++room) {
      // The extra byte at index room is a sentinel the OBuffer is not told about. With q7 and room
      // 6, the id and a fit but b does not, so storage[6] must still be 0xEE. Bytes before the
      // sentinel are not checked: a failed encode is allowed to have written there.
      std::vector<std::uint8_t> storage(room + 1, 0xEE);
      OBuffer out(storage.data(), room);
      EXPECT_FALSE(query->request().encode(out)) << "room " << room;
      EXPECT_EQ(out.used(), 0u) << "a failed body leaves the position at its start";
      EXPECT_EQ(storage[room], 0xEE) << "nothing written past the buffer";
    }
  }
}

// The declared type decides how the bytes are read: FF is -1 as int8 and 255 as uint8. FFFFFFFF as
// a float is 4294967295 rounded to 2^32, so it prints as 4.2949673e+09. A list count needs the
// bytes to back it: 0002 01 states two one-byte records but holds one, so it fails.
TEST(QueryInstance, RepliesDecode) {
  const struct {
    const char* query;
    const char* reply;
    bool ok;
    const char* text;  // toString of the first response value
  } cases[] = {
      {"t_float", "00000003", true, "3"},
      {"t_float", "FFFFFFFF", true, "4.2949673e+09"},
      {"t_double", "FFFFFFFFFFFFFFFF", true, "1.8446744073709552e+19"},
      {"t_double", "0000000000000003", true, "3"},
      {"t_int8", "FF", true, "-1"},
      {"t_uint8", "FF", true, "255"},
      {"t_int16", "8000", true, "-32768"},
      {"t_uint16", "8000", true, "32768"},
      {"t_int32", "FFFFFFFF", true, "-1"},
      {"t_uint32", "FFFFFFFF", true, "4294967295"},
      {"t_uint32", "FFFFFFFF 00", true, "4294967295"},  // extra bytes are ignored
      {"t_uint32", "FFFFFF", false, ""},                // one byte short
      {"t_uint8", "", false, ""},
      {"t_raw", "0003 616263", true, "abc"},
      {"t_raw", "0000", true, ""},
      {"t_raw", "0003 6162", false, ""},
      {"t_raw", "00", false, ""},
      {"t_hex", "0002 0AFF", true, "0aff"},
      {"t_list", "0002 01 02", true, "[\n\t{\n\t\t\"x\" : 1\n\t},\n\t{\n\t\t\"x\" : 2\n\t}\n]"},
      {"t_list", "0000", true, "[]"},
      {"t_list", "0002 01", false, ""},
      {"t_list", "FFFF", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.reply);
    bool ok = false;
    const auto query = decoded(c.query, hex(c.reply), ok);
    // On a failing row only the result is checked; text is then unused.
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      ASSERT_EQ(query->response().values().size(), 1u);
      EXPECT_EQ(query->response().values()[0]->toString(), c.text);
    }
  }
}

// Each row is n in two bytes and then its own cells count, and each cell is a raw value with its
// own length, so rows differ in size: the first takes seven bytes, the second four. The second can
// be found only by decoding the first to its end.
TEST(QueryInstance, NestedReplyDecodesAndPrintsAsJson) {
  bool ok = false;
  const auto query = decoded("reply",
                             hex("FE"                // s = -2
                                 "0002"              // two rows
                                 "0102 0001 0001AB"  // n = 258, one cell: ab
                                 "0003 0000"         // n = 3, no cells
                                 "0002 6869"         // t = "hi"
                                 "80000000"          // u
                                 "99"),              // ignored
                             ok);
  ASSERT_TRUE(ok);
  // JsonCpp sorts object members by name, so the text does not follow wire order: rows comes
  // before s, and cells before n. u is unsigned, so 80000000 prints as 2147483648.
  EXPECT_EQ(query->toJSONString(),
            "{\n"
            "\t\"request\" : {},\n"
            "\t\"response\" : \n"
            "\t{\n"
            "\t\t\"rows\" : \n"
            "\t\t[\n"
            "\t\t\t{\n"
            "\t\t\t\t\"cells\" : \n"
            "\t\t\t\t[\n"
            "\t\t\t\t\t{\n"
            "\t\t\t\t\t\t\"c\" : \"ab\"\n"
            "\t\t\t\t\t}\n"
            "\t\t\t\t],\n"
            "\t\t\t\t\"n\" : 258\n"
            "\t\t\t},\n"
            "\t\t\t{\n"
            "\t\t\t\t\"cells\" : [],\n"
            "\t\t\t\t\"n\" : 3\n"
            "\t\t\t}\n"
            "\t\t],\n"
            "\t\t\"s\" : -2,\n"
            "\t\t\"t\" : \"hi\",\n"
            "\t\t\"u\" : 2147483648\n"
            "\t}\n"
            "}");
}

// The bytes run out at the deepest point: s = -2, two rows, n = 258, one cell, a raw length of 1,
// and then no byte. The failure passes out through cells and rows, and the unfinished rows list is
// not added to the response although n had been read.
TEST(QueryInstance, ShortNestedReplyKeepsWhatDecoded) {
  bool ok = true;
  const auto query = decoded("reply", hex("FE 0002 0102 0001 0001"), ok);
  EXPECT_FALSE(ok);
  // s decoded; the list failed inside its first cell.
  ASSERT_EQ(query->response().values().size(), 1u);
  EXPECT_EQ(query->response().values()[0]->toString(), "-2");
}

// A reply of "nested_empty": one row (k = 7) per count of empty records.
Bytes nestedEmptyReply(const std::vector<std::uint16_t>& counts) {
  // The row count comes first, high byte then low byte, like any list count on the wire. It keeps
  // 16 bits of the size, so counts may hold at most 65535 entries.
  Bytes reply{static_cast<std::uint8_t>(counts.size() >> 8),
              static_cast<std::uint8_t>(counts.size())};
  for (const std::uint16_t count : counts) {
    // Each row takes three bytes, k and the count of e. Counts of {3, 0, 2} give 0003, 07 0003, 07
    // 0000 and 07 0002: eleven bytes for five empty records.
    reply.insert(reply.end(),
                 {7, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
  }
  return reply;
}

// The records without parameters a decoded record holds, at any depth.
std::size_t emptyRecords(const ParameterInstanceContainer& record) {
  std::size_t count = 0;
  for (const auto& value : record.values()) {
    const auto* list = dynamic_cast<const ParameterInstanceList*>(value.get());
    if (list == nullptr) continue;
    for (const auto& element : list->elements()) {
      // A record without values counts as one; a record with values is not counted itself but
      // searched. The rows of nested_empty hold k and e, so only the elements of e count.
      count += element->values().empty() ? 1 : emptyRecords(*element);
    }
  }
  return count;
}

TEST(QueryInstance, EmptyRecordsPerReplyAreBounded) {
  // Records without parameters read no bytes, so only the bound keeps a reply from building
  // one per count: the 1500-byte hostile reply below states 499 * 65535 of them.
  const std::vector<std::uint16_t> hostile(499, 0xFFFF);
  // Two bytes of row count and 499 rows of three bytes make 1499.
  ASSERT_EQ(nestedEmptyReply(hostile).size(), 1499u);
  // The bound is inclusive and covers the whole reply, not each list. 8000 and 7FFF state 32768 +
  // 32767 = 65535 records and pass, while FFFF and 0001 state 65536 and are refused, although each
  // list alone would pass. Rows of nested_empty have parameters and do not use up the bound, so
  // {0xFFFF, 0} still decodes.
  const struct {
    const char* what;
    const char* query;
    Bytes reply;
    bool ok;
    std::size_t records;  // empty records decoded, when ok
  } cases[] = {
      {"one full list", "empties", hex("FFFF 0000"), true, 65535},
      {"two lists, bound reached", "empties", hex("8000 7FFF"), true, 65535},
      {"two lists, one past the bound", "empties", hex("FFFF 0001"), false, 0},
      {"nested, a few", "nested_empty", nestedEmptyReply({3, 0, 2}), true, 5},
      {"nested, none", "nested_empty", nestedEmptyReply({}), true, 0},
      {"nested, bound reached", "nested_empty", nestedEmptyReply({0xFFFF, 0}), true, 65535},
      {"nested, one past the bound", "nested_empty", nestedEmptyReply({0xFFFF, 1}), false, 0},
      {"nested, hostile", "nested_empty", nestedEmptyReply(hostile), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from the opposite of the expected result, the comparison holds only if decoded()
    // stored its own.
    bool ok = !c.ok;
    const auto query = decoded(c.query, c.reply, ok);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(emptyRecords(query->response()), c.records);
    } else {
      // Records of lists completed before the refusal may remain, so the upper limit is checked
      // and not zero.
      EXPECT_LE(emptyRecords(query->response()), kMaxEmptyRecords);
    }
  }
}

// Compares Json::Value trees, not text. The comparison includes the value type, so k has to be a
// signed int like the literal 7, and the empty e of the second row has to be an array, not null.
TEST(QueryInstance, NestedListOfEmptyRecordsPrintsAsJson) {
  bool ok = false;
  const auto query = decoded("nested_empty", nestedEmptyReply({2, 0}), ok);
  ASSERT_TRUE(ok);
  Json::Value rows(Json::arrayValue);
  Json::Value row(Json::objectValue);
  row["k"] = 7;
  row["e"] = Json::Value(Json::arrayValue);
  row["e"].append(Json::Value(Json::objectValue));
  row["e"].append(Json::Value(Json::objectValue));
  rows.append(row);
  // append() stored a copy of row, so a new e here leaves the first array element with its two
  // records.
  row["e"] = Json::Value(Json::arrayValue);
  rows.append(row);
  EXPECT_EQ(query->response().toJSON()["o"], rows);
}

// The input names b before a, yet a is printed first because JSON members are sorted by name. No
// reply was decoded, and the response still appears, as an empty object.
TEST(QueryInstance, RequestAndResponseTogetherAsJsonText) {
  std::int32_t error = 0;
  std::string message;
  const auto query = bindJson("q7", R"({"request":{"b":-1,"a":4660}})", error, message);
  ASSERT_TRUE(query) << message;
  EXPECT_EQ(query->toJSONString(),
            "{\n\t\"request\" : \n\t{\n\t\t\"a\" : 4660,\n\t\t\"b\" : -1\n\t},\n"
            "\t\"response\" : {}\n}");
}

// outcome is a std::string because some rows join a literal with kNotCarried at run time.
struct BindCase {
  const char* query;
  std::string json;
  std::int32_t error;   // OK: binds
  std::string outcome;  // the request bytes after the query id, or the message
};

// A JSON number for an integer type is checked against the signed or unsigned 32-bit range,
// whichever fits the type, and then cut to the type's width. So 70000, which is 0x11170, goes into
// an int16 as 1170 and 300 into a uint8 as 2C, while 2147483648 is refused for int32.
TEST(QueryInstance, JsonBindingTable) {
  // Stands for JSON of the wrong shape: a missing or null member, a wrong value type, or a number
  // the parameter cannot take.
  const std::int32_t kJson = QUERY_JSON_PARSE_ERROR;
  // Stands for a JSON string whose text does not parse for its parameter. Text is held to the
  // type's own range, unlike a JSON number: "256" is refused for uint8 while the number 300 is
  // cut.
  const std::int32_t kText = QUERY_MODEL_PARAMETER_PARSE_ERROR;
  // The number is judged after rounding to its type: 4294967295 becomes 2^32 as a float and
  // 18446744073709551615 becomes 2^64 as a double, each one past the range. The fraction is
  // dropped first, so -0.5 is carried as 0 but -1 is refused.
  const std::string kNotCarried =
      "not carried on the wire (NaN, infinite, below 0 or beyond the unsigned range once the "
      "fraction is dropped)";
  // The numbers in the type messages are JsonCpp's ValueType values: 1 for int, 4 for string, 6
  // for array. Null counts as an absent member, and members the model does not know are ignored. A
  // fraction is dropped toward zero before the sign check, so -0.5 binds to a uint8 as 0, and -3.7
  // to an int8 as -3, which is FD. A bad member of a list element is reported under the inner name
  // x, not v.
  const BindCase cases[] = {
      // the request object
      {"two", R"({"request":{"a":1}})", kJson, "missing parameter b in json input"},
      {"two", R"({"request":{"a":1,"b":null}})", kJson, "missing parameter b in json input"},
      {"two", R"({"request":{"b":1,"a":2,"c":3}})", OK, "0002 01"},
      {"two", R"({"request":[1]})", kJson,
       "Expected \"request\": <json object> but got a value of type: 6"},
      {"two", R"({"request":"x"})", kJson,
       "Expected \"request\": <json object> but got a value of type: 4"},
      {"two", R"({})", kJson, "Could not find the key 'request' in the json request"},
      {"two", R"({"request":null})", kJson, "Could not find the key 'request' in the json request"},
      {"two", R"(null)", kJson, "Could not find the key 'request' in the json request"},
      {"two", R"([1])", kJson,
       "Expected a json object as the root of the request but got a value of type: 6"},
      {"two", R"(5)", kJson,
       "Expected a json object as the root of the request but got a value of type: 1"},
      {"all_ones", R"({"request":{"anything":1}})", OK, ""},
      // integers: low bits of the 32-bit conversion
      {"t_int16", R"({"request":{"v":"12"}})", OK, "000C"},
      {"t_int16", R"({"request":{"v":70000}})", OK, "1170"},
      {"t_uint8", R"({"request":{"v":300}})", OK, "2C"},
      {"t_uint8", R"({"request":{"v":true}})", OK, "01"},
      {"t_uint8", R"({"request":{"v":false}})", OK, "00"},
      {"t_uint8", R"({"request":{"v":3.7}})", OK, "03"},
      {"t_uint8", R"({"request":{"v":-0.5}})", OK, "00"},
      {"t_int8", R"({"request":{"v":-3.7}})", OK, "FD"},
      {"t_int8", R"({"request":{"v":200}})", OK, "C8"},
      {"t_int32", R"({"request":{"v":-2147483648}})", OK, "80000000"},
      {"t_uint8", R"({"request":{"v":-1}})", kJson,
       "Could not bind -1 to parameter v of type uint8: negative value for an unsigned type"},
      {"t_uint32", R"({"request":{"v":-1}})", kJson,
       "Could not bind -1 to parameter v of type uint32: negative value for an unsigned type"},
      {"t_uint32", R"({"request":{"v":4294967296}})", kJson,
       "Could not bind 4294967296 to parameter v of type uint32: beyond the unsigned 32-bit "
       "range"},
      {"t_uint16", R"({"request":{"v":18446744073709551615}})", kJson,
       "Could not bind 18446744073709551615 to parameter v of type uint16: beyond the unsigned "
       "32-bit range"},
      {"t_int32", R"({"request":{"v":2147483648}})", kJson,
       "Could not bind 2147483648 to parameter v of type int32: beyond the signed 32-bit range"},
      {"t_int8", R"({"request":{"v":-2147483649}})", kJson,
       "Could not bind -2147483649 to parameter v of type int8: beyond the signed 32-bit range"},
      {"t_int16", R"({"request":{"v":1e20}})", kJson,
       "Could not bind 1e+20 to parameter v of type int16: beyond the signed 32-bit range"},
      {"t_uint8", R"({"request":{"v":{}}})", kJson, "Could not parse {} as a simpletype"},
      {"t_uint8", R"({"request":{"v":"0x10"}})", kText,
       "Could not parse parameter <b>v</b> (=0x10) as type uint8"},
      {"t_uint8", R"({"request":{"v":"256"}})", kText,
       "Could not parse parameter <b>v</b> (=256) as type uint8"},
      // float and double travel as unsigned integers
      {"t_float", R"({"request":{"v":-1}})", kJson,
       "Could not bind -1 to parameter v of type float: " + kNotCarried},
      {"t_float", R"({"request":{"v":4294967295}})", kJson,
       "Could not bind 4294967295 to parameter v of type float: " + kNotCarried},
      {"t_float", R"({"request":{"v":true}})", OK, "00000001"},
      {"t_double", R"({"request":{"v":2e19}})", kJson,
       "Could not bind 2e+19 to parameter v of type double: " + kNotCarried},
      {"t_double", R"({"request":{"v":18446744073709551615}})", kJson,
       "Could not bind 18446744073709551615 to parameter v of type double: " + kNotCarried},
      {"t_double", R"({"request":{"v":"nan"}})", kText,
       "Could not parse parameter <b>v</b> (=nan) as type double"},
      {"t_float", R"({"request":{"v":"-inf"}})", kText,
       "Could not parse parameter <b>v</b> (=-inf) as type float"},
      {"t_float", R"({"request":{"v":"2.9"}})", OK, "00000002"},
      // raw values
      {"t_raw", R"({"request":{"v":5}})", kJson,
       "Expected a string type value bot got the value 5"},
      {"t_hex", R"({"request":{"v":"abc"}})", kText,
       "Could not parse parameter <b>v</b> (=abc) as type raw"},
      {"t_hex", R"({"request":{"v":"zz"}})", kText,
       "Could not parse parameter <b>v</b> (=zz) as type raw"},
      // lists
      {"t_list", R"({"request":{"v":5}})", kJson,
       "Expected a json value of array type but got the following value 5"},
      {"t_list", R"({"request":{"v":"x"}})", kJson,
       "Expected a json value of array type but got the following value x"},
      {"t_list", R"({"request":{"v":[{"y":1}]}})", kJson, "missing parameter x in json input"},
      {"t_list", R"({"request":{"v":[3]}})", kJson,
       "Expected an object parameter but the parameter has type 1"},
      {"t_list", R"({"request":{"v":[{"x":1},{"x":"x"}]}})", kText,
       "Could not parse parameter <b>x</b> (=x) as type uint8"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.json);
    std::int32_t error = OK;
    std::string message;
    const auto query = bindJson(c.query, c.json, error, message);
    EXPECT_EQ(error, c.error);
    if (c.error == OK) {
      ASSERT_TRUE(query) << message;
      const Bytes body = test::encodeRequest(*query);
      // The first four bytes are the query id; a shorter body would put begin() + 4 past the end.
      ASSERT_GE(body.size(), 4u);
      EXPECT_EQ(toHex(Bytes(body.begin() + 4, body.end())), toHex(hex(c.outcome)));
    } else {
      EXPECT_FALSE(query);
      EXPECT_EQ(message, c.outcome);
    }
  }
}

// The element count travels in two bytes, so 65536 elements would wrap to 0. Binding refuses the
// list before anything is encoded.
TEST(QueryInstance, ListOfMoreThan65535ElementsIsRefused) {
  std::string json = R"({"request":{"v":[)";
  for (int i = 0; i < 65536; ++i) json += i == 0 ? R"({"x":1})" : R"(,{"x":1})";
  json += "]}}";
  std::int32_t error = OK;
  std::string message;
  EXPECT_FALSE(bindJson("t_list", json, error, message));
  EXPECT_EQ(error, QUERY_JSON_PARSE_ERROR);
  EXPECT_EQ(message, "List parameter v holds 65536 elements, more than 65535");
}

// Binding is all or nothing. In bad, a is acceptable and b is not, so values stored one by one
// would already have disturbed the request when b failed. The bytes must still be those of good:
// id 3, then 0001 and 02.
TEST(QueryInstance, RefusedBindingLeavesTheRequestAsItWas) {
  Json::Value good;
  good["request"]["a"] = 1;
  good["request"]["b"] = 2;
  Json::Value bad;
  bad["request"]["a"] = 1;
  bad["request"]["b"] = "x";
  const auto query = instance("two");
  std::int32_t error = OK;
  std::string message;
  ASSERT_TRUE(query->fromJSON(good, error, message));
  EXPECT_FALSE(query->fromJSON(bad, error, message));
  EXPECT_EQ(error, QUERY_MODEL_PARAMETER_PARSE_ERROR);
  EXPECT_EQ(toHex(test::encodeRequest(*query)), toHex(hex("00000003 0001 02")));

  // The same rule one level down, on an instance never bound before: the first element is good and
  // the second is not, and no one-element list may remain.
  auto list = instance("t_list");
  Json::Value elements;
  elements["request"]["v"][0]["x"] = 1;
  elements["request"]["v"][1]["x"] = -1;  // refused: negative for uint8
  EXPECT_FALSE(list->fromJSON(elements, error, message));
  EXPECT_TRUE(list->request().values().empty());
}

// On a failing row, an empty printed means that no warning may appear at all.
struct TextCase {
  ParameterType type;
  bool hex;
  std::string text;
  bool ok;
  std::string printed;  // toString after a success; the warning's reason after a failure
};

class ParameterText : public test::FreshLogTest {};

// Integers take an optional sign and decimal digits, nothing else. Text is read as a signed 64-bit
// number and then held to the type's range, which gives two reasons: 9223372036854775807 is out of
// range for int32, and one more is beyond the signed 64-bit range. For unsigned types the sign
// alone does not decide: "-0" is 0, "-1" is out of range.
TEST_F(ParameterText, FromStringTable) {
  using T = ParameterType;
  // Differs from "out of range", which means the type itself cannot hold the number: 1e39 is too
  // big for a float, while 4294967296 is an exact float with no unsigned 32-bit form.
  const std::string kNotCarried =
      "not carried on the wire (NaN, infinite, below 0 or beyond the unsigned range once the "
      "fraction is dropped)";
  // 1e-50 is too small for a float and is taken as 0, not refused. NaN and infinity are
  // recognised, also with a payload such as nan(0x7fc), and then refused as not carried, whereas
  // "nan(" and "infinit" are not numbers at all. Raw text may have 65535 bytes, the most a
  // two-byte length can state; in hex that is 131070 digits.
  const TextCase cases[] = {
      {T::UINT8, false, "255", true, "255"},
      {T::UINT8, false, "256", false, "out of range for uint8"},
      {T::UINT8, false, "-0", true, "0"},
      {T::UINT8, false, "+7", true, "7"},
      {T::UINT8, false, "-1", false, "out of range for uint8"},
      {T::UINT8, false, " 7", false, "not a decimal integer"},
      {T::UINT8, false, "7 ", false, "not a decimal integer"},
      {T::UINT8, false, "", false, "not a decimal integer"},
      {T::UINT8, false, "-", false, "not a decimal integer"},
      {T::UINT16, false, "65535", true, "65535"},
      {T::UINT16, false, "65536", false, "out of range for uint16"},
      {T::UINT32, false, "4294967295", true, "4294967295"},
      {T::UINT32, false, "4294967296", false, "out of range for uint32"},
      {T::INT8, false, "-128", true, "-128"},
      {T::INT8, false, "-129", false, "out of range for int8"},
      {T::INT16, false, "-32768", true, "-32768"},
      {T::INT32, false, "-2147483648", true, "-2147483648"},
      {T::INT32, false, "2147483648", false, "out of range for int32"},
      {T::INT32, false, "9223372036854775807", false, "out of range for int32"},
      {T::INT32, false, "9223372036854775808", false, "beyond the signed 64-bit range"},
      {T::INT32, false, "-9223372036854775808", false, "out of range for int32"},
      {T::INT32, false, "-99999999999999999999", false, "beyond the signed 64-bit range"},
      {T::FLOAT, false, "3.75", true, "3.75"},
      {T::FLOAT, false, "1e2", true, "100"},
      {T::FLOAT, false, "1.", true, "1"},
      {T::FLOAT, false, ".5", true, "0.5"},
      {T::FLOAT, false, "+2.5E+1", true, "25"},
      {T::FLOAT, false, "-0.5", true, "-0.5"},
      {T::FLOAT, false, "1e-50", true, "0"},
      {T::FLOAT, false, "1e39", false, "out of range for float"},
      {T::FLOAT, false, "4294967296", false, kNotCarried},
      {T::FLOAT, false, "-1", false, kNotCarried},
      {T::FLOAT, false, "nan", false, kNotCarried},
      {T::FLOAT, false, "NaN", false, kNotCarried},
      {T::FLOAT, false, "-nan(0x7fc)", false, kNotCarried},
      {T::FLOAT, false, "inf", false, kNotCarried},
      {T::FLOAT, false, "-INF", false, kNotCarried},
      {T::FLOAT, false, "+Infinity", false, kNotCarried},
      {T::FLOAT, false, "nan(", false, "not a number"},
      {T::FLOAT, false, "nan(1 2)", false, "not a number"},
      {T::FLOAT, false, "infinit", false, "not a number"},
      {T::FLOAT, false, "1e", false, "not a number"},
      {T::FLOAT, false, "1e+", false, "not a number"},
      {T::FLOAT, false, "+", false, "not a number"},
      {T::FLOAT, false, ".", false, "not a number"},
      {T::FLOAT, false, "0x10", false, "not a number"},
      {T::FLOAT, false, "1,5", false, "not a number"},
      {T::FLOAT, false, " 1", false, "not a number"},
      {T::DOUBLE, false, "0.1", true, "0.10000000000000001"},
      {T::DOUBLE, false, "1e19", true, "1e+19"},
      {T::DOUBLE, false, "18446744073709551615", false, kNotCarried},
      {T::DOUBLE, false, "1e400", false, "out of range for double"},
      {T::DOUBLE, false, "-1e400", false, "out of range for double"},
      {T::RAW, false, "abc", true, "abc"},
      {T::RAW, false, "", true, ""},
      {T::RAW, false, std::string(65535, 'x'), true, std::string(65535, 'x')},
      {T::RAW, false, std::string(65536, 'x'), false, ""},
      {T::RAW, true, "0aFF", true, "0aff"},
      {T::RAW, true, "", true, ""},
      {T::RAW, true, "abc", false, ""},
      {T::RAW, true, "zz", false, ""},
      {T::RAW, true, "0g", false, ""},
      {T::RAW, true, "g0", false, ""},
      {T::RAW, true, std::string(131070, 'f'), true, std::string(131070, 'f')},
      {T::RAW, true, std::string(131072, 'f'), false, ""},
      {T::LIST, false, "[]", false, ""},
      {T::LIST, false, "", false, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(parameterTypeName(c.type)) + " '" + c.text.substr(0, 20) + "'");
    // Rows share one capture, so warnings of earlier rows would otherwise be counted here.
    capture->clear();
    auto model = std::make_shared<const ParameterModel>(
        "p", c.type, "", c.hex, std::make_shared<const ParameterContainer>());
    const auto value = createParameterInstance(model);
    EXPECT_EQ(value->fromString(c.text), c.ok);
    if (c.ok) {
      EXPECT_EQ(value->toString(), c.printed);
      EXPECT_EQ(capture->countAtOrAbove(LogLevel::warn), 0);
    } else if (!c.printed.empty()) {
      // The warning repeats the refused text, for example "Could not parse value 256 for parameter
      // p: out of range for uint8", and must appear exactly once.
      EXPECT_EQ(count(LogLevel::warn,
                      "Could not parse value " + c.text + " for parameter p: " + c.printed),
                1);
    } else {
      EXPECT_EQ(capture->countAtOrAbove(LogLevel::warn), 0) << "raw and list refuse silently";
    }
  }
}

// A parser that took the base from the prefix would read 0x10 as 16; integer text is decimal only,
// so it is refused. The models need no child container, since only lists have children.
TEST(ParameterValue, HexIsRefusedForEveryIntegerType) {
  for (ParameterType type : {ParameterType::UINT8, ParameterType::UINT16, ParameterType::UINT32,
                             ParameterType::INT8, ParameterType::INT16, ParameterType::INT32}) {
    auto model = std::make_shared<const ParameterModel>("p", type, "", false, nullptr);
    EXPECT_FALSE(createParameterInstance(model)->fromString("0x10")) << parameterTypeName(type);
  }
}

// "12" is legal for all three kinds: an integer, a float and one byte of hex. "1z" begins with a
// legal digit, so a parser that stored its result before reading the whole text would change the
// value here.
TEST(ParameterValue, RefusedTextKeepsTheValue) {
  for (const auto& c :
       {std::make_pair(ParameterType::INT16, false), std::make_pair(ParameterType::FLOAT, false),
        std::make_pair(ParameterType::RAW, true)}) {
    auto model = std::make_shared<const ParameterModel>("p", c.first, "", c.second, nullptr);
    const auto value = createParameterInstance(model);
    ASSERT_TRUE(value->fromString("12"));
    EXPECT_FALSE(value->fromString("1z"));
    EXPECT_EQ(value->toString(), "12") << parameterTypeName(c.first);
  }
}

TEST(ParameterValue, PrintedForms) {
  // Gives the text and the JSON form of one value bound from JSON. The check is EXPECT because
  // ASSERT contains a plain return, which a lambda that returns a value cannot have.
  const auto print = [](ParameterType type, const Json::Value& json) {
    auto model = std::make_shared<const ParameterModel>("p", type, "", false, nullptr);
    const auto value = createParameterInstance(model);
    std::int32_t error = OK;
    std::string message;
    EXPECT_TRUE(value->fromJSON(json, error, message)) << message;
    return std::make_pair(value->toString(), value->toJSON());
  };
  // Binding narrows 0.1 to a float. Nine significant digits then show 0.100000001, and the JSON
  // form is that same float widened, not the double 0.1.
  const auto tenth = print(ParameterType::FLOAT, 0.1);
  EXPECT_EQ(tenth.first, "0.100000001");
  EXPECT_EQ(tenth.second.type(), Json::realValue);
  EXPECT_EQ(tenth.second.asDouble(), static_cast<double>(0.1f)) << "the widened float";
  EXPECT_EQ(print(ParameterType::INT8, -5).first, "-5");
  EXPECT_EQ(print(ParameterType::INT8, -5).second, Json::Value(-5));
  EXPECT_EQ(print(ParameterType::UINT8, 200).first, "200");
  // An 8-bit unsigned value comes out as intValue but a uint32 as uintValue. This matters to code
  // that compares Json::Value objects, since values of different types do not compare equal.
  EXPECT_EQ(print(ParameterType::UINT8, 200).second.type(), Json::intValue);
  EXPECT_EQ(print(ParameterType::UINT32, 4294967295u).second.type(), Json::uintValue);
  EXPECT_EQ(print(ParameterType::INT32, -7).second.type(), Json::intValue);
  EXPECT_EQ(print(ParameterType::DOUBLE, 123456789.25).first, "123456789.25");
}

class DecodeLog : public test::FreshLogTest {
 protected:
  // The lines for single decoded values are written at trace level, so the log has to be open down
  // to it.
  void SetUp() override { resetLog({"BROWSER.trace"}); }
};

// The reply holds s = -2, one row with n = 258 and no cells, t = "hi" and u. The raw text is
// traced in its JSON form, with quotes. The line for rows is checked only up to the arrow.
TEST_F(DecodeLog, EachDecodedValueIsTraced) {
  bool ok = false;
  decoded("reply", hex("FE 0001 0102 0000 0002 6869 80000000"), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(count(LogLevel::trace, "Decoded response parameter 's' => [-2]"), 1);
  EXPECT_EQ(count(LogLevel::trace, "Decoded response parameter 'n' => [258]"), 1);
  EXPECT_EQ(count(LogLevel::trace, "Decoded response parameter 't' => [\"hi\"]"), 1);
  EXPECT_EQ(count(LogLevel::trace, "Decoded response parameter 'rows' => "), 1);
}

TEST_F(DecodeLog, ReplyPastTheEmptyRecordBoundIsRefusedWithAWarning) {
  // Warnings can be rate limited across tests of one process, so earlier refusals could keep the
  // one counted below from being written.
  LogRateLimit::resetAll();
  bool ok = true;
  // The first row uses one record, so the 65535 of the second bring the total to 65536, one past
  // the bound. The warning gives what the failing list states, not the total.
  decoded("nested_empty", nestedEmptyReply({1, 0xFFFF}), ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(count(LogLevel::warn,
                  "Reply refused: list e states 65535 more empty records, "
                  "beyond the 65535 one reply may hold"),
            1);
}

// One refusal gives two lines, about the parameter and about the request. They are counted before
// the second binding, because the capture is not cleared in between and later lines would add to
// them.
TEST_F(DecodeLog, BindingFailuresAreLogged) {
  std::int32_t error = OK;
  std::string message;
  EXPECT_FALSE(bindJson("two", R"({"request":{"a":1}})", error, message));
  EXPECT_EQ(count(LogLevel::error, "missing parameter in json input"), 1);
  EXPECT_EQ(count(LogLevel::error, "failed to parse json request object"), 1);
  EXPECT_FALSE(bindJson("two", R"({"request":{"a":1,"b":"q"}})", error, message));
  EXPECT_EQ(count(LogLevel::error, "failed to parse parameter"), 1);
}

TEST_F(DecodeLog, NoRoomForTheQueryIdIsAnError) {
  const auto query = instance("all_ones");
  // One byte less than the four of the query id.
  std::uint8_t storage[3];
  OBuffer out(storage, sizeof storage);
  EXPECT_FALSE(query->request().encode(out));
  EXPECT_EQ(count(LogLevel::error, "Insufficient buffer space"), 1);
  // Room for the id but not for a value: no line, the values say nothing about the buffer.
  std::int32_t error = OK;
  std::string message;
  const auto q7 = bindJson("q7", R"({"request":{"a":1,"b":2}})", error, message);
  ASSERT_TRUE(q7) << message;
  // The id takes four bytes and leaves one, but a needs two. The count below is still 1, from the
  // first encode.
  std::uint8_t five[5];
  OBuffer small(five, sizeof five);
  EXPECT_FALSE(q7->request().encode(small));
  EXPECT_EQ(count(LogLevel::error, "Insufficient buffer space"), 1);
}

}  // namespace
}  // namespace tarvo
