// The JSON text of query values: pinned for each parameter type, and byte for byte what
// jsoncpp's stream writer makes of the same values (the form replies had before the values
// wrote their text themselves).
#include "app/client/impl/utarvo/json_text_writer.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/utarvo/query_instance.h"
#include "app/client/impl/utarvo/query_test_support.h"
#include "base/error_catalogue.h"
#include "per_type_queries.h"
#include "support/hex.h"
#include "util/buffer.h"

namespace tarvo {
namespace {

using test::Bytes;
using test::hex;

// One query per type, its request and response holding one value "v"; a query of every type
// together, its names out of order; a list of records with a list inside.
const std::string kDocument = R"(<utarvo_queries>
)" + std::string(kPerTypeQueries) +
                              R"(  <query id="3" name="every"><request>
    <parameter name="z" type="double"/><parameter name="b" type="int16"/>
    <parameter name="B" type="raw"/><parameter name="a_b" type="float"/>
    <parameter name="a" type="uint32"/>
  </request><response>
    <list name="rows"><parameter name="n" type="int8"/>
      <list name="cells"><parameter name="c" type="raw" representation="hex"/></list>
      <list name="none"/>
    </list>
    <parameter name="Aa" type="uint8"/>
  </response></query>
</utarvo_queries>)";

std::shared_ptr<const QueryModelMap> models() {
  static const std::shared_ptr<const QueryModelMap> map = test::loadDocument(kDocument);
  return map;
}

std::shared_ptr<QueryInstance> instance(const std::string& name) {
  return std::make_shared<QueryInstance>(test::modelOf(models(), name));
}

// What jsoncpp's stream writer at its defaults makes of the values.
std::string jsoncppText(const Json::Value& value) {
  return Json::writeString(Json::StreamWriterBuilder(), value);
}

std::string jsoncppText(const QueryInstance& query) {
  Json::Value root(Json::objectValue);
  root["request"] = query.request().toJSON();
  root["response"] = query.response().toJSON();
  return jsoncppText(root);
}

Json::Value parsed(const std::string& text) {
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

struct TypeCase {
  const char* query;
  const char* request;  // the member "request" of the bound JSON
  const char* reply;    // hex of the reply
  const char* text;     // toJSONString()
};

TEST(JsonText, EachTypeIsPinnedAndIsJsoncppsText) {
  const TypeCase cases[] = {
      {"t_uint8", R"({"v":255})", "00",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 255\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "0\n\t}\n}"},
      {"t_uint16", R"({"v":65535})", "1234",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 65535\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "4660\n\t}\n}"},
      {"t_uint32", R"({"v":4294967295})", "80000000",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 4294967295\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" "
       ": "
       "2147483648\n\t}\n}"},
      {"t_int8", R"({"v":-128})", "FF",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : -128\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "-1\n\t}\n}"},
      {"t_int16", R"({"v":"-32768"})", "8000",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : -32768\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "-32768\n\t}\n}"},
      {"t_int32", R"({"v":-2147483648})", "7FFFFFFF",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : -2147483648\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" "
       ": 2147483647\n\t}\n}"},
      // A float prints as the double it widens to; a whole real keeps a ".0".
      {"t_float", R"({"v":0.1})", "FFFFFFFF",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 0.10000000149011612\n\t},\n\t\"response\" : "
       "\n\t{\n\t\t\"v\" : 4294967296.0\n\t}\n}"},
      {"t_double", R"({"v":123456789.25})", "0000000000000000",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 123456789.25\n\t},\n\t\"response\" : "
       "\n\t{\n\t\t\"v\" : 0.0\n\t}\n}"},
      {"t_double", R"({"v":1e19})", "0000000000000007",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : 1e+19\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "7.0\n\t}\n}"},
      {"t_raw", R"({"v":"a/b"})", "0000",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : \"a/b\"\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "\"\"\n\t}\n}"},
      // Quotes, backslashes, control and non-ASCII bytes escaped as jsoncpp escapes them.
      {"t_raw", R"({"v":"q\"b\\n\n\t\u0001\u007f\u00e9"})", "000122",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : "
       "\"q\\\"b\\\\n\\n\\t\\u0001\x7f\\u00e9\"\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "\"\\\"\"\n\t}\n}"},
      {"t_hex", R"({"v":"00FF"})", "0002ABCD",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : \"00ff\"\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "\"abcd\"\n\t}\n}"},
      {"t_list", R"({"v":[]})", "0002 01 02",
       "{\n\t\"request\" : \n\t{\n\t\t\"v\" : []\n\t},\n\t\"response\" : \n\t{\n\t\t\"v\" : "
       "\n\t\t[\n\t\t\t{\n\t\t\t\t\"x\" : 1\n\t\t\t},\n\t\t\t{\n\t\t\t\t\"x\" : "
       "2\n\t\t\t}\n\t\t]\n\t}\n}"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.request);
    const auto query = instance(c.query);
    std::int32_t error = OK;
    std::string message;
    Json::Value root(Json::objectValue);
    root["request"] = parsed(c.request);
    ASSERT_TRUE(query->fromJSON(root, error, message)) << message;
    const Bytes reply = hex(c.reply);
    IBuffer in(reply);
    ASSERT_TRUE(query->response().decode(in));
    EXPECT_EQ(query->toJSONString(), c.text);
    EXPECT_EQ(query->toJSONString(), jsoncppText(*query));
  }
}

TEST(JsonText, MembersSortByteForByteAndNestedListsIndent) {
  const auto query = instance("every");
  std::int32_t error = OK;
  std::string message;
  ASSERT_TRUE(query->fromJSON(parsed(R"({"request":{"z":2.5,"b":-2,"B":"x","a_b":3,"a":7}})"),
                              error, message))
      << message;
  // Aa = 9; rows: {n = -1, cells: [ab, ""]}, {n = 2, no cells}.
  const Bytes reply = hex("0002 FF 0002 0001AB 0000 0002 02 0000 0000 09");
  IBuffer in(reply);
  ASSERT_TRUE(query->response().decode(in));
  const std::string text = query->toJSONString();
  EXPECT_EQ(text, jsoncppText(*query));
  EXPECT_EQ(
      text,
      "{\n\t\"request\" : \n\t{\n\t\t\"B\" : \"x\",\n\t\t\"a\" : 7,\n\t\t\"a_b\" : "
      "3.0,\n\t\t\"b\" : -2,\n\t\t\"z\" : 2.5\n\t},\n\t\"response\" : \n\t{\n\t\t\"Aa\" : "
      "9,\n\t\t\"rows\" : \n\t\t[\n\t\t\t{\n\t\t\t\t\"cells\" : "
      "\n\t\t\t\t[\n\t\t\t\t\t{\n\t\t\t\t\t\t\"c\" : \"ab\"\n\t\t\t\t\t},\n\t\t\t\t\t{\n\t\t\t\t"
      "\t\t\"c\" : \"\"\n\t\t\t\t\t}\n\t\t\t\t],\n\t\t\t\t\"n\" : -1,\n\t\t\t\t\"none\" : "
      "\n\t\t\t\t[\n\t\t\t\t\t{},\n\t\t\t\t\t{}\n\t\t\t\t]\n\t\t\t},\n\t\t\t{\n\t\t\t\t\"cells\" "
      ": [],\n\t\t\t\t\"n\" : 2,\n\t\t\t\t\"none\" : []\n\t\t\t}\n\t\t]\n\t}\n}");
  // A list alone prints as its own root.
  const auto& rows = query->response().values()[0];
  EXPECT_EQ(rows->toString(), jsoncppText(rows->toJSON()));
}

// Values appended by hand: names that need escaping, and a name given twice (the later value
// wins, in the place the sorting gives the name).
TEST(JsonText, EscapedAndRepeatedNames) {
  const auto value = [](const std::string& name, int number) {
    auto model =
        std::make_shared<const ParameterModel>(name, ParameterType::INT32, "", false, nullptr);
    auto instance = createParameterInstance(model);
    EXPECT_TRUE(instance->fromString(std::to_string(number)));
    return instance;
  };
  ParameterContainer none;
  ParameterInstanceContainer values(&none);
  values.append(value("b", 1));
  values.append(value("a\"q", 2));
  values.append(value("\xc3\xa9t\xc3\xa9", 3));
  values.append(value("b", 4));
  values.append(value("", 5));
  std::string text;
  JsonTextWriter writer(text);
  values.writeJSON(writer);
  EXPECT_EQ(text, jsoncppText(values.toJSON()));
  EXPECT_EQ(text, "{\n\t\"\" : 5,\n\t\"a\\\"q\" : 2,\n\t\"b\" : 4,\n\t\"\\u00e9t\\u00e9\" : 3\n}");

  ParameterInstanceContainer empty(&none);
  text.clear();
  JsonTextWriter second(text);
  empty.writeJSON(second);
  EXPECT_EQ(text, "{}");
}

}  // namespace
}  // namespace tarvo
