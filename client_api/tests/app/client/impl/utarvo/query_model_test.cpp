/*
 * Loads query documents from XML text and checks the resulting map, the refusals and what each
 * refusal reports. Small builder functions wrap fragments into a document, so a table row shows
 * little more than the part it is about. A load gives either a map or null with an error code. XML
 * syntax errors reach the handler passed to the factory, while faults in the model show up in the
 * log, so separate tables check the two. The last tests check which handler receives the reader's
 * messages, also with two loads at the same time.
 */
#include "app/client/impl/utarvo/query_model.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utarvo/formatted_error_handler.h"
#include "app/client/impl/utarvo/query_test_support.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace tarvo {
namespace {

using test::CollectingHandler;

// With this declaration in front, comments outside the root element are accepted; without it the
// same comments fail the load, as the table shows.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string queries(const std::string& body) {
  return "<utarvo_queries>" + body + "</utarvo_queries>";
}

// Passing an empty string for request or response leaves that element out, which is how the rows
// for missing elements are built. The defaults are elements without parameters, which the loader
// accepts.
std::string query(const std::string& attributes, const std::string& request = "<request/>",
                  const std::string& response = "<response/>") {
  return "<query " + attributes + ">" + request + response + "</query>";
}

const std::string kPing = query("id=\"1\" name=\"ping.json\"");

std::string nestedLists(int depth) {
  std::string text = "<parameter name=\"v\" type=\"uint8\"/>";
  // Wraps from the inside out: depth 2 gives l1 around l0 around the parameter v, and depth 0
  // leaves v alone.
  for (int i = 0; i < depth; ++i)
    text = "<list name=\"l" + std::to_string(i) + "\">" + text + "</list>";
  return "<request>" + text + "</request>";
}

// name:id of every query of the map, in map order.
std::string summary(const QueryModelMap& map) {
  std::string text;
  // Ids are shown as parsed, so an id written as -1 appears as 4294967295. A result such as
  // "a.json:4,b.json:3" shows the order by name as well.
  for (const auto& entry : map) {
    if (!text.empty()) text += ",";
    text += entry.first + ":" + std::to_string(entry.second->id);
  }
  return text;
}

// An empty loaded can stand for failure because a document without queries is refused too, so no
// loaded map has an empty summary. On a failing row, readerMessage false means that the load was
// refused without any message from the XML reader.
struct LoadCase {
  const char* label;
  std::string document;
  std::string loaded;  // summary of the map; empty: the load fails
  bool readerMessage;  // the XML reader reported to the handler
};

// An id is an optional sign and decimal digits, up to 4294967295 in magnitude. A negative one
// wraps modulo 2^32, so -1 gives 4294967295 and -4294967295 gives 1. One bad query fails the whole
// document instead of being left out of the map. Unknown elements are skipped with all they
// contain, so the bogus type inside z does not matter.
TEST(QueryModelFactory, DocumentsAndTheirMaps) {
  const LoadCase cases[] = {
      {"root alone", queries(kPing), "ping.json:1", false},
      {"declaration first", kDeclaration + queries(kPing), "ping.json:1", false},
      {"declaration then newline and blanks", kDeclaration + "\n  " + queries(kPing) + "\n",
       "ping.json:1", false},
      {"comment before the root", "<!-- c -->" + queries(kPing), "", true},
      {"comment after the root", queries(kPing) + "<!-- c -->", "", true},
      {"comments around the root after a declaration",
       kDeclaration + "<!-- a -->" + queries(kPing) + "<!-- b -->", "ping.json:1", false},
      {"comments inside",
       queries("<!-- a -->" + query("id=\"1\" name=\"ping.json\"", "<request><!-- r --></request>",
                                    "<response><!-- s --></response>")),
       "ping.json:1", false},
      {"two queries of one name: the later wins",
       queries(kPing + query("id=\"2\" name=\"ping.json\"")), "ping.json:2", false},
      {"map ordered by name",
       queries(query("id=\"3\" name=\"b.json\"") + query("id=\"4\" name=\"a.json\"")),
       "a.json:4,b.json:3", false},
      {"other elements between queries",
       queries("<info/>" + kPing + "<info>x</info>" + query("id=\"2\" name=\"x.json\"")),
       "ping.json:1,x.json:2", false},
      {"id 12abc", queries(query("id=\"12abc\" name=\"a\"")), "", false},
      {"id 4294967296", queries(query("id=\"4294967296\" name=\"a\"")), "", false},
      {"id 4294967295", queries(query("id=\"4294967295\" name=\"a\"")), "a:4294967295", false},
      {"id +7", queries(query("id=\"+7\" name=\"a\"")), "a:7", false},
      {"id -1", queries(query("id=\"-1\" name=\"a\"")), "a:4294967295", false},
      {"id -4294967295", queries(query("id=\"-4294967295\" name=\"a\"")), "a:1", false},
      {"id -0", queries(query("id=\"-0\" name=\"a\"")), "a:0", false},
      {"id empty", queries(query("id=\"\" name=\"a\"")), "", false},
      {"id sign only", queries(query("id=\"-\" name=\"a\"")), "", false},
      {"id with a blank", queries(query("id=\" 7\" name=\"a\"")), "", false},
      {"id missing", queries(query("name=\"a\"")), "", false},
      {"name missing", queries(query("id=\"1\"")), "", false},
      {"one bad query fails the whole document", queries(kPing + query("id=\"x\" name=\"b\"")), "",
       false},
      {"request missing", queries(query("id=\"1\" name=\"a\"", "")), "", false},
      {"response missing", queries(query("id=\"1\" name=\"a\"", "<request/>", "")), "", false},
      {"unknown elements and text are ignored",
       queries(query("id=\"1\" name=\"a\"",
                     "<x/>word<request>text<y/><parameter name=\"p\" type=\"uint8\"/>"
                     "<z><parameter name=\"q\" type=\"bogus\"/></z></request>",
                     "<response>more<list name=\"l\">w<parameter name=\"v\" type=\"raw\"/>"
                     "</list></response>")),
       "a:1", false},
      {"representation hex on a scalar",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"uint8\" representation=\"hex\"/>"
                     "</request>")),
       "a:1", false},
      {"representation HEX",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"raw\" representation=\"HEX\"/>"
                     "</request>")),
       "", false},
      {"type Int8",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"Int8\"/></request>")),
       "", false},
      {"type missing",
       queries(query("id=\"1\" name=\"a\"", "<request><parameter name=\"p\"/></request>")), "",
       false},
      {"type empty",
       queries(
           query("id=\"1\" name=\"a\"", "<request><parameter name=\"p\" type=\"\"/></request>")),
       "", false},
      {"parameter without name",
       queries(query("id=\"1\" name=\"a\"", "<request><parameter type=\"uint8\"/></request>")), "",
       false},
      {"list without name", queries(query("id=\"1\" name=\"a\"", "<request><list/></request>")), "",
       false},
      {"bad parameter inside a list",
       queries(query("id=\"1\" name=\"a\"", "<request/>",
                     "<response><list name=\"l\"><parameter name=\"v\" type=\"int64\"/></list>"
                     "</response>")),
       "", false},
      {"empty request and empty list",
       queries(query("id=\"1\" name=\"a\"", "<request></request>",
                     "<response><list name=\"l\"></list></response>")),
       "a:1", false},
      {"lists nested to the bound",
       queries(query("id=\"1\" name=\"a\"", nestedLists(QueryModelFactory::kMaxListDepth))), "a:1",
       false},
      {"lists nested beyond the bound",
       queries(query("id=\"1\" name=\"a\"", nestedLists(QueryModelFactory::kMaxListDepth + 1))), "",
       false},
      {"no query", queries(""), "", false},
      {"no query, only other elements", queries("<info/>"), "", false},
      {"another root", "<queries>" + kPing + "</queries>", "", false},
      {"root found below the first element", "<wrap>" + queries(kPing) + "</wrap>", "ping.json:1",
       false},
      {"empty text", "", "", false},
      {"mismatched close tag", "<utarvo_queries><query></utarvo_queries>", "", true},
      // The reader takes an unclosed outermost element as ending with the text, no other.
      {"unclosed root", "<utarvo_queries>" + kPing, "ping.json:1", false},
      {"unclosed query", "<utarvo_queries><query id=\"1\" name=\"a\"><request/><response/>", "",
       true},
      {"not XML", "hello", "", true},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.label);
    CollectingHandler handler;
    // An arbitrary start value, so that a success can be shown to leave the code untouched.
    std::int32_t error = -5;
    // The factory is a temporary that ends with this statement, so the map must not depend on it.
    const std::shared_ptr<const QueryModelMap> map =
        QueryModelFactory(c.document, &handler).load(error);
    if (c.loaded.empty()) {
      EXPECT_FALSE(map);
      EXPECT_EQ(error, QUERY_MODEL_PARSE_ERROR);
    } else {
      ASSERT_TRUE(map);
      EXPECT_EQ(summary(*map), c.loaded);
      EXPECT_EQ(error, -5) << "success leaves the code alone";
    }
    // Reader messages belong to broken XML only: a refused id, name or type must leave the handler
    // empty.
    EXPECT_EQ(!handler.isEmpty(), c.readerMessage);
  }
}

// children() tells lists from other types: it is null for a scalar and non-null for a list, even
// for one that has no parameters.
TEST(QueryModelFactory, QueryAttributesAndParameters) {
  const auto map = test::loadDocument(queries(
      query("id=\"7\" name=\"x.json\"",
            "<request><parameter name=\"a\" type=\"uint16\" default=\" 12 \"/>"
            "<list name=\"l\"><parameter name=\"v\" type=\"int8\"/>"
            "<list name=\"inner\"/></list>"
            "<parameter name=\"r\" type=\"raw\" representation=\"hex\"/>"
            "<parameter name=\"p\" type=\"list\"/></request>",
            "<response format=\"text/json\"><parameter name=\"d\" type=\"double\"/></response>") +
      query("id=\"8\" name=\"y.json\" template=\"t.tpt\" description=\"Why\"", "<request/>",
            "<response format=\"application/json\"/>") +
      query("id=\"9\" name=\"z.json\"", "<request/>", "<response format=\"xml\"/>")));

  const auto x = test::modelOf(map, "x.json");
  // Without the attributes, the template is the query name plus ".tpt" and the description is the
  // name itself; y.json gives both explicitly.
  EXPECT_EQ(x->templateName, "x.json.tpt");
  EXPECT_EQ(x->description, "x.json");
  EXPECT_EQ(x->request.queryId, 7u);
  // Request and response point back at the model that holds them. Copying or moving a finished
  // model without resetting these pointers would leave them at the old address.
  EXPECT_EQ(x->request.query, x.get());
  EXPECT_EQ(x->response.query, x.get());
  // Both text/json and application/json set this flag; xml does not.
  EXPECT_TRUE(x->response.json);

  ASSERT_EQ(x->request.size(), 4u);
  const auto& a = *x->request.parameters()[0];
  EXPECT_EQ(a.name(), "a");
  EXPECT_EQ(a.type(), ParameterType::UINT16);
  EXPECT_EQ(a.defaultValue(), " 12 ") << "defaults are kept verbatim";
  EXPECT_FALSE(a.children());
  const auto& l = *x->request.parameters()[1];
  EXPECT_EQ(l.type(), ParameterType::LIST);
  ASSERT_TRUE(l.children());
  ASSERT_EQ(l.children()->size(), 2u);
  EXPECT_EQ(l.children()->parameters()[0]->type(), ParameterType::INT8);
  const auto& inner = *l.children()->parameters()[1];
  EXPECT_EQ(inner.name(), "inner");
  ASSERT_TRUE(inner.children());
  EXPECT_TRUE(inner.children()->empty());
  const auto& r = *x->request.parameters()[2];
  EXPECT_EQ(r.type(), ParameterType::RAW);
  EXPECT_TRUE(r.hex());
  const auto& p = *x->request.parameters()[3];
  EXPECT_EQ(p.type(), ParameterType::LIST);
  ASSERT_TRUE(p.children()) << "a parameter of type list describes empty records";
  EXPECT_TRUE(p.children()->empty());

  const auto y = test::modelOf(map, "y.json");
  EXPECT_EQ(y->templateName, "t.tpt");
  EXPECT_EQ(y->description, "Why");
  EXPECT_TRUE(y->request.empty());
  EXPECT_TRUE(y->response.json);
  EXPECT_FALSE(test::modelOf(map, "z.json")->response.json);
}

// kPing has a plain response element, so an absent format counts as not JSON.
TEST(QueryModelFactory, ResponseWithoutFormatIsNotJson) {
  const auto map = test::loadDocument(queries(kPing));
  EXPECT_FALSE(test::modelOf(map, "ping.json")->response.json);
}

TEST(ParameterType, NamesAndValues) {
  // The position in this array is the enum's numeric value, so reordering the enum fails here;
  // raw, for example, has to stay 8.
  const char* const names[] = {"uint8", "uint16", "uint32", "int8", "int16",
                               "int32", "float",  "double", "raw",  "list"};
  for (std::uint32_t value = 0; value < 10; ++value) {
    SCOPED_TRACE(names[value]);
    EXPECT_STREQ(parameterTypeName(static_cast<ParameterType>(value)), names[value]);
    ParameterType parsed = ParameterType::UINT8;
    ASSERT_TRUE(parseParameterType(names[value], parsed));
    EXPECT_EQ(static_cast<std::uint32_t>(parsed), value);
  }
  for (const char* text : {"", "Int8", "UINT8", "uint8 ", "int64", "string"}) {
    // A refused name must leave the output as it was. Names match exactly, so other letter case or
    // a trailing blank is refused.
    ParameterType parsed = ParameterType::RAW;
    EXPECT_FALSE(parseParameterType(text, parsed)) << text;
    EXPECT_EQ(parsed, ParameterType::RAW);
  }
}

class QueryModelLog : public test::FreshLogTest {
 protected:
  // The line about a destroyed model is written at trace level, so the log has to be open down to
  // it.
  void SetUp() override { resetLog({"BROWSER.trace"}); }
};

// Loading stops at the first fault. The rows with a bad id also have an empty request, which would
// add a debug line of its own if it were still read. Texts are compared as the loader writes them,
// so a changed wording there needs the same change here.
TEST_F(QueryModelLog, TextsByCause) {
  // The row for the missing response needs a parameter in its request: an empty request is noted
  // with a debug line, which would make two lines instead of one.
  const struct {
    const char* label;
    std::string document;
    LogLevel level;
    std::string text;  // the one line of the loader at or above debug; empty: none
  } cases[] = {
      {"bad id", queries(query("id=\"12abc\" name=\"a\"")), LogLevel::warn,
       "Bad query id ('12abc') in model input: "},
      {"id too large", queries(query("id=\"4294967296\" name=\"a\"")), LogLevel::warn,
       "Bad query id ('4294967296') in model input: "},
      {"id missing", queries(query("name=\"a\"")), LogLevel::warn, ""},
      {"request missing", queries(query("id=\"1\" name=\"a\"", "")), LogLevel::debug,
       "No request found"},
      {"response missing",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"uint8\"/></request>", "")),
       LogLevel::debug, "No response found"},
      {"parameter without name",
       queries(query("id=\"1\" name=\"a\"", "<request><parameter type=\"uint8\"/></request>")),
       LogLevel::warn, "Invalid parameter name (empty)"},
      {"list without name", queries(query("id=\"1\" name=\"a\"", "<request><list/></request>")),
       LogLevel::warn, "Invalid parameter name (empty)"},
      {"type missing",
       queries(query("id=\"1\" name=\"a\"", "<request><parameter name=\"p\"/></request>")),
       LogLevel::warn, "mo parameter type"},
      {"type empty",
       queries(
           query("id=\"1\" name=\"a\"", "<request><parameter name=\"p\" type=\"\"/></request>")),
       LogLevel::warn, "Invalid parameter type (empty)"},
      {"unknown type",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"Int8\"/></request>")),
       LogLevel::warn, ""},
      {"representation HEX",
       queries(query("id=\"1\" name=\"a\"",
                     "<request><parameter name=\"p\" type=\"raw\" representation=\"HEX\"/>"
                     "</request>")),
       LogLevel::warn, ""},
      {"XML syntax error", "<utarvo_queries><query></utarvo_queries>", LogLevel::warn, ""},
      {"no query", queries(""), LogLevel::warn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    capture->clear();
    CollectingHandler handler;
    std::int32_t error = 0;
    EXPECT_FALSE(QueryModelFactory(c.document, &handler).load(error));
    // Trace lines are captured too but lie below debug, so they are not counted. On rows with an
    // empty text the level is not used.
    EXPECT_EQ(capture->countAtOrAbove(LogLevel::debug), c.text.empty() ? 0 : 1);
    if (!c.text.empty()) {
      EXPECT_EQ(count(c.level, c.text), 1);
    }
  }
}

TEST_F(QueryModelLog, EmptyParameterListsAreNotedAndDestroyedModelsLogged) {
  {
    // The map lives only in this inner block, so the model is destroyed at the closing brace and
    // the log can be compared before and after.
    const auto map = test::loadDocument(queries(query("id=\"1\" name=\"e.json\"", "<request/>",
                                                      "<response><list name=\"l\"/></response>")));
    // The empty request and the empty list; the response has a child.
    EXPECT_EQ(count(LogLevel::debug, "No request parameters found"), 2);
    EXPECT_EQ(count(LogLevel::trace, "query model destroyed e.json"), 0);
  }
  EXPECT_EQ(count(LogLevel::trace, "query model destroyed e.json"), 1);
}

// Both threads load broken documents, each with its own handler. The reader's message names the
// unclosed element, so alpha or bravo shows whose document it came from.
TEST(QueryModelFactory, LoadsOnTwoThreadsKeepTheirOwnReaderMessages) {
  constexpr int kLoads = 200;
  struct Worker {
    std::string document;
    std::string tag;
    CollectingHandler handler;
    int failures = 0;
  };
  Worker workers[2];
  workers[0].document = "<utarvo_queries><alpha></utarvo_queries>";
  workers[0].tag = "alpha";
  workers[1].document = "<utarvo_queries><bravo></utarvo_queries>";
  workers[1].tag = "bravo";
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (Worker& worker : workers) {
    // worker refers to an element of the array, so the captured reference stays valid after the
    // loop iteration; the joins below make sure the array and ready outlive the threads.
    threads.emplace_back([&worker, &ready] {
      // Each thread announces itself and waits for the other, so neither starts loading before
      // both are running.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLoads; ++i) {
        std::int32_t error = 0;
        if (!QueryModelFactory(worker.document, &worker.handler).load(error)) ++worker.failures;
      }
    });
  }
  // The counters and messages are plain data written by the workers, so they may be read only
  // after the joins.
  for (std::thread& thread : threads) thread.join();
  for (const Worker& worker : workers) {
    SCOPED_TRACE(worker.tag);
    EXPECT_EQ(worker.failures, kLoads);
    // Each load gives one message, 200 per worker. A message delivered to the other handler would
    // leave one count short and the other too high.
    ASSERT_EQ(worker.handler.messages.size(), static_cast<std::size_t>(kLoads));
    for (const std::string& message : worker.handler.messages) {
      ASSERT_NE(message.find(worker.tag), std::string::npos) << message;
    }
  }
}

// The first handler stays alive through the second load, so a registration left behind would show
// up as a second message in it.
TEST(QueryModelFactory, ReaderMessagesStopWithTheLoad) {
  CollectingHandler first;
  std::int32_t error = 0;
  EXPECT_FALSE(QueryModelFactory("<utarvo_queries><a></utarvo_queries>", &first).load(error));
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_NE(first.messages[0].find("</utarvo_queries>"), std::string::npos) << first.messages[0];
  // A later load without a handler reports to nobody, and certainly not to the first handler.
  EXPECT_FALSE(QueryModelFactory("<utarvo_queries><b></utarvo_queries>", nullptr).load(error));
  EXPECT_EQ(first.messages.size(), 1u);
}

TEST(FormattedErrorHandler, KeepsEachReaderMessageBehindItsPrefix) {
  FormattedErrorHandler handler;
  EXPECT_TRUE(handler.isEmpty());
  std::int32_t error = 0;
  EXPECT_FALSE(QueryModelFactory("<utarvo_queries><a></utarvo_queries>", &handler).load(error));
  ASSERT_EQ(handler.messages.size(), 1u);
  const std::string& message = handler.messages.front();
  // rfind() with position 0 can match only at the start, so this checks that the message begins
  // with the prefix.
  EXPECT_EQ(message.rfind("Model parse error in document : ", 0), 0u) << message;
  EXPECT_NE(message.find("</utarvo_queries>"), std::string::npos) << message;
  handler.clear();
  EXPECT_TRUE(handler.isEmpty());
}

}  // namespace
}  // namespace tarvo
