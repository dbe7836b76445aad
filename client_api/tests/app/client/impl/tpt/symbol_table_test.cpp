#include "app/client/impl/tpt/symbol_table.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/object.h"
#include "app/client/impl/tpt/test_support.h"

namespace TPT {
namespace {

using test::sampleTable;

TEST(Object, KindsAndTheirWrittenText) {
  std::string out;
  EXPECT_TRUE(Object().written(out));
  EXPECT_EQ(out, "[ERROR]");
  EXPECT_TRUE(Object("abc").written(out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(Object(Object::ARRAY).written(out));
  EXPECT_EQ(out, "[ARRAY]");
  EXPECT_TRUE(Object(Object::HASH).written(out));
  EXPECT_EQ(out, "[HASH]");
  EXPECT_FALSE(Object(TemplateToken(TokenKind::Comma, ",", 0, 1)).written(out));
  EXPECT_EQ(out, "");

  for (int bad : {-1, 5, 100}) {
    SCOPED_TRACE(bad);
    try {
      Object invalid(bad);
      FAIL() << "no exception";
    } catch (const tptexception& e) {
      EXPECT_STREQ(e.what(), "Invalid object type");
    }
  }
}

TEST(Object, ConversionsDiscardContent) {
  Object value("text");
  value.hash()["k"] = Object::scalar("v");  // a scalar asked for its hash becomes an empty hash
  EXPECT_EQ(value.type(), Object::HASH);
  EXPECT_EQ(value.hash().size(), 1u);
  EXPECT_TRUE(value.array().empty());
  EXPECT_EQ(value.type(), Object::ARRAY);
  EXPECT_EQ(value.text(), "");
  EXPECT_EQ(value.type(), Object::SCALAR);

  try {
    value.token();
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Object is not a token");
  }
  Object token(TemplateToken(TokenKind::Integer, "5", 0, 3));
  EXPECT_EQ(token.token().text, "5");
  EXPECT_EQ(token.token().line, 3);
}

TEST(Object, CopiesShareTheirElements) {
  SymbolTable table = sampleTable();
  // g = copy of user: an existing key changed through g changes user too; a new key does not.
  const Object copy = *table.lookup("user");
  *table.lookupOrCreate("g") = copy;
  table.set("g.name", "bea");
  table.set("g.age", "30");
  std::string out;
  EXPECT_FALSE(table.get("user.name", out));
  EXPECT_EQ(out, "bea");
  EXPECT_TRUE(table.get("user.age", out));
  EXPECT_FALSE(table.get("g.age", out));
  EXPECT_EQ(out, "30");
  // A scalar copy is its own text.
  Object scalarCopy = *table.lookup("x");
  scalarCopy.text() = "changed";
  EXPECT_FALSE(table.get("x", out));
  EXPECT_EQ(out, "42");
}

TEST(IntegerRule, TextsToIntegers) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"12", 12},
      {"-12", -12},
      {"", 0},
      {"-", 0},
      {"abc", 5451},
      {" 5", -155},
      {"1a", 59},
      {"007", 7},
      {"--1", -((-3) * 10 + 1)},
      {std::string("12\0"
                   "9",
                   4),
       12},
      {"9223372036854775808", INT64_MIN},
      {"18446744073709551617", 1},
      {"\xff", -49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(integerValue(c.first), c.second);
  }
}

TEST(IntegerRule, AtolAndDecimalForms) {
  const std::pair<std::string, std::int64_t> atol[] = {
      {"", 0},   {"  42x", 42}, {"-7", -7}, {"+8", 8},
      {"x1", 0}, {"\t\n 3", 3}, {"- 3", 0}, {"18446744073709551617", 1},
  };
  for (const auto& c : atol) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(atolValue(c.first), c.second);
  }
  EXPECT_EQ(decimalText(0), "0");
  EXPECT_EQ(decimalText(-5), "-5");
  EXPECT_EQ(decimalText(1000), "1000");
  EXPECT_EQ(decimalText(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(decimalText(INT64_MAX), "9223372036854775807");
}

TEST(SymbolTable, ResolvingNamesForReading) {
  const SymbolTable table = sampleTable();
  struct Case {
    std::string name;
    bool found;
    std::string written;
  };
  const Case cases[] = {
      {"user.name", true, "ann"},
      {"user", true, "[HASH]"},
      {"user.age", false, ""},
      {"list", true, "[ARRAY]"},
      {"list[0]", true, "a"},
      {"list[1]", true, "b"},
      {"list[3]", false, ""},
      {"list[-1]", false, ""},
      {"list[]", true, "a"},
      {"list[i]", true, "c"},
      {"list[${i}]", true, "c"},
      {"list[i - 1]", true, "b"},
      {"list[list]", true, "a"},  // an index evaluating to no number selects slot 0
      {"row${n}", true, "r3"},
      {"${row${n}}", true, "r3"},
      {"${x}", true, "42"},
      {"${}", false, ""},
      {"grid[1][0]", true, "3"},
      {"grid[0]", true, "[ARRAY]"},
      {"grid[0].x", false, ""},
      {"grid[0]x", false, ""},
      {"people[0].name", true, "bo"},
      {"people[${i}].name", false, ""},
      {"list[0", false, ""},
      {"x.y", false, ""},
      {"user.", false, ""},
      {".", false, ""},
      {"", false, ""},
      {"nobody", false, ""},
      {"list[99999999999999999999]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(table.get(c.name, out), !c.found);
    EXPECT_EQ(out, c.written);
  }
  // Reading creates nothing.
  EXPECT_EQ(table.root()->hashValue().size(), sampleTable().root()->hashValue().size());
  EXPECT_EQ(table.lookup("user")->hashValue().size(), 1u);
}

TEST(SymbolTable, ResolvingNamesForWriting) {
  SymbolTable table;
  std::string out;
  // An array lengthened by a far index: the new slots are unassigned and read as absent.
  ASSERT_FALSE(table.set("list[5]", "f"));
  EXPECT_EQ(table.lookup("list")->arrayValue().size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.get("list[" + std::to_string(i) + "]", out));
  EXPECT_FALSE(table.get("list[5]", out));
  EXPECT_EQ(out, "f");

  // A slot followed by "." is replaced by a new hash each time; a key keeps its hash.
  table.set("a[0].x", "1");
  table.set("a[0].y", "2");
  EXPECT_TRUE(table.get("a[0].x", out));
  EXPECT_FALSE(table.get("a[0].y", out));
  table.set("h.x", "1");
  table.set("h.y", "2");
  EXPECT_FALSE(table.get("h.x", out));
  EXPECT_FALSE(table.get("h.y", out));

  // a.b on a text fails; a.b.c turns the text into a hash.
  table.set("t", "text");
  EXPECT_TRUE(table.set("t.b", "v"));
  EXPECT_FALSE(table.get("t", out));
  EXPECT_EQ(out, "text");
  EXPECT_FALSE(table.set("t.b.c", "v"));
  EXPECT_FALSE(table.get("t.b.c", out));
  EXPECT_EQ(out, "v");
  EXPECT_FALSE(table.get("t", out));
  EXPECT_EQ(out, "[HASH]");

  // Index bounds for writing.
  EXPECT_FALSE(table.set("big[65535]", "z"));
  EXPECT_TRUE(table.set("big2[65536]", "z"));
  EXPECT_TRUE(table.get("big2[65536]", out));
  EXPECT_TRUE(table.set("neg[-1]", "z"));
  EXPECT_EQ(table.lookupOrCreate("neg[0"), nullptr);

  // Names that cannot be made.
  EXPECT_EQ(table.lookupOrCreate(".x"), nullptr);
  EXPECT_EQ(table.lookupOrCreate(""), nullptr);
  EXPECT_EQ(table.lookupOrCreate("h[0]x"), nullptr);
  EXPECT_EQ(table.lookupOrCreate("[0]"), nullptr);  // the root is no array
  // Nested index parts and splices.
  table.set("i", "1");
  EXPECT_FALSE(table.set("m[1][2]", "deep"));
  EXPECT_FALSE(table.get("m[i][i+1]", out));
  EXPECT_EQ(out, "deep");
  EXPECT_FALSE(table.set("row${i}", "spliced"));
  EXPECT_FALSE(table.get("row1", out));
  EXPECT_EQ(out, "spliced");
  // "." is a key of the root.
  EXPECT_FALSE(table.set(".", "dot"));
  EXPECT_FALSE(table.get(".", out));
  EXPECT_EQ(out, "dot");
}

TEST(SymbolTable, SettersAndEmptiness) {
  SymbolTable table;
  table.set("h", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  table.set("h", std::map<std::string, std::string>{{"c", "3"}});
  EXPECT_EQ(table.lookup("h")->hashValue().size(), 1u);  // emptied first
  table.set("l", std::vector<std::string>{"1", "2", "3"});
  table.set("l", std::vector<std::string>{"9"});
  EXPECT_EQ(table.lookup("l")->arrayValue().size(), 1u);
  table.set("s", "x");
  table.clear("s");
  table.set("e", std::vector<std::string>{});
  table.set("eh", std::map<std::string, std::string>{});
  table.lookupOrCreate("n")->hash();
  *table.lookupOrCreate("none") = Object();

  const std::pair<const char*, bool> cases[] = {
      {"s", true},  {"e", true},  {"eh", true},   {"none", true}, {"missing", false},
      {"h", false}, {"l", false}, {"h.c", false}, {"n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(table.isEmpty(c.first), c.second);
  }
  std::string out;
  EXPECT_FALSE(table.get("none", out));
  EXPECT_EQ(out, "[ERROR]");
}

TEST(SymbolTable, BuiltinVariablesAndCopies) {
  SymbolTable plain;
  EXPECT_TRUE(plain.root()->hashValue().empty());
  SymbolTable builtins(true);
  std::string out;
  EXPECT_FALSE(builtins.get("template_fullname", out));
  EXPECT_EQ(out, "TarvoTPT Template Processor Version 1.31");
  EXPECT_FALSE(builtins.get("template_library", out));
  EXPECT_EQ(out, "TarvoTPT");
  for (const char* name : {"template_author", "template_copyright", "template_license"}) {
    EXPECT_FALSE(builtins.isEmpty(name)) << name;
  }
  // Copying takes the same references and replaces entries of the same name.
  SymbolTable source = sampleTable();
  source.set("VERSION", "mine");
  builtins.copyFrom(source);
  EXPECT_FALSE(builtins.get("VERSION", out));
  EXPECT_EQ(out, "mine");
  EXPECT_EQ(builtins.lookup("list"), source.lookup("list"));
}

TEST(SymbolTable, SplicedNamesAndIndexesDoNotCopyTheTable) {
  // Names and indexes run as templates: what a loop of them costs must not grow with the number
  // of variables (a copy of every entry per name makes a loop that makes names quadratic).
  const auto workOfLoop = [](int variables) {
    SymbolTable table = sampleTable();
    for (int i = 0; i < variables; ++i) table.set("v" + std::to_string(i), "x");
    auto buffer = SourceBuffer::fromMemory(
        "@set(k, 0)@while(k < 50){${row${n}}${list[i - 1]}@set(w${k}, k)@set(k, k + 1)}");
    TemplateParser parser(*buffer, table);
    const std::uint64_t before = parser.work();
    std::string expected;
    for (int k = 0; k < 50; ++k) expected += "r3b";
    EXPECT_EQ(parser.run(), expected);
    EXPECT_FALSE(parser.hasErrors());
    return parser.work() - before;
  };
  EXPECT_EQ(workOfLoop(10), workOfLoop(5000));

  // A name that assigns still runs over a copy: a variable it makes does not reach the render.
  const test::Rendered result = test::render("@set(x, 1)[${v${x}[@set(made, 5)]}]${made}|");
  EXPECT_EQ(result.output, "[]|");
  EXPECT_EQ(result.messages, std::vector<std::string>{});
}

}  // namespace
}  // namespace TPT
