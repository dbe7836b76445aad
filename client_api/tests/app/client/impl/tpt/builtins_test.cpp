// The keyword built-ins and the registered functions: results and messages of their edge cases,
// the escaping functions and the random generator.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"

namespace TPT {
namespace {

using test::Case;
using test::expectCases;

TEST(TemplateBuiltins, KeywordBuiltins) {
  // A row holds a name, the template, the expected output and the expected messages. The sizes add
  // up over the arguments: list has 3 slots, user 2 entries, a non-empty text counts 1 and an
  // empty one 0, so @size(list, user, 'x') is 6. Assigning h[4] creates slots 0 to 4, hence 5. In
  // the unsigned case 0xc3 is 195 and sorts after 'a' (97); as a signed char it would be negative
  // and give -1.
  expectCases({
      {"@compare orders texts",
       "@compare('a', 'b') @compare('b', 'a') @compare('ab', 'a')",
       "-1 1 1",
       {}},
      {"@strcmp and @comp are @compare", "@strcmp('x', 'x') @comp('a', 'b')", "0 -1", {}},
      {"@compare reads bytes as unsigned", "@compare('\xc3', 'a')", "1", {}},
      {"@compare with one value",
       "@compare('a')",
       "-1",
       {"Error: @compare takes two parameters at line 1"}},
      {"@compare with none",
       "[@compare()]",
       "[]",
       {"Error: @compare takes two parameters at line 1"}},
      {"@compare with three",
       "@compare('a', 'a', 'b')",
       "0",
       {"Warning: @compare ignoring extra parameter(s) at line 1"}},
      {"@compare of an array",
       "[@compare(list, 'a')]",
       "[]",
       {"Error: Expected scalar expression at line 1"}},
      {"@empty", "@empty(missing)@empty(x)@empty()@empty('')", "1011", {}},
      {"@empty of an array",
       "[@empty(list)]",
       "[]",
       {"Error: Expected scalar expression at line 1"}},
      {"@empty with two", "@empty('', 'a')", "1", {"Warning: @empty takes one argument at line 1"}},
      {"kind tests",
       "@isarray(list)@isarray(x)@ishash(user)@ishash(list)@isscalar(x)@isarray()",
       "101010",
       {}},
      {"kind tests with extras",
       "@isarray(list, x)@ishash(x, x)@isscalar(x, x)",
       "101",
       {"Warning: @isarray ignoring extra parameters at line 1",
        "Warning: @ishash ignoring extra parameters at line 1",
        "Warning: @isscalar ignoring extra parameters at line 1"}},
      {"@size", "@size(user)@size('', 'a')@size(list, user, 'x')@size()", "2160", {}},
      {"@size counts unassigned slots", "@set(h[4], 1)@size(h)", "5", {}},
      {"a built-in in an expression", "@eval(@size(list) * 2)", "6", {}},
  });
}

TEST(TemplateBuiltins, RegisteredFunctions) {
  // @avg divides as integers and rounds toward zero: (-7 + 2) / 2 gives -2. A hash is neither
  // added nor counted there, so @avg(user, 4) is 4 and not 2. @substr accepts an offset equal to
  // the length (5) and returns nothing, while 6 raises the string exception. An error does not
  // take back output already written, as the "h" of @substr shows. The expected text of @uc and
  // @lc is split in two literals because the 'a' after \xe9 would otherwise be read as another hex
  // digit.
  expectCases({
      {"@sum of scalars and array slots", "@set(a, 3, 4)@sum(1, 2, a)", "10", {}},
      {"@sum of a hash", "@sum(user)", "0", {"Error reported by function @sum() at line 1"}},
      {"@sum wraps", "@sum('9223372036854775807', 1)", "-9223372036854775808", {}},
      {"@avg", "@avg(1, 2) @avg() @avg(-7, 2)", "1 0 -2", {}},
      {"@avg ignores a hash", "@avg(user, 4)", "4", {}},
      {"@substr", "@substr('hello', 1, 3)|@substr('hello', 5)|@substr('hello', 2)", "ell||llo", {}},
      {"@substr past the end",
       "@substr('hello', 6)",
       "",
       {"EXCEPTION caused by function @substr():invalid string position at line 1"}},
      {"@substr with too few",
       "@substr('hello')",
       "",
       {"Error reported by function @substr() at line 1"}},
      {"@substr with too many writes first",
       "@substr('hello', 0, 1, 9)",
       "h",
       {"Error reported by function @substr() at line 1"}},
      {"@lpad and @rpad",
       "[@lpad('ab', 5)][@lpad('abcdef', 3)][@lpad('ab', -4)][@rpad('ab', 4)]",
       "[   ab][abcdef][ab][ab  ]",
       {}},
      {"@lpad with one value", "@lpad('ab')", "", {"Error reported by function @lpad() at line 1"}},
      {"@repeat", "@repeat('ab', 3)|@repeat('ab', 0)|@repeat('ab', -2)", "ababab||", {}},
      {"@uc and @lc touch ASCII letters only",
       "@uc('a-z\xe9')@lc('A-Z\xc9')",
       "A-Z\xe9"
       "a-z\xc9",
       {}},
      {"@uc with two", "@uc('a', 'b')", "A", {"Error reported by function @uc() at line 1"}},
      {"@length", "@length('abc')", "3", {}},
      {"@length with two",
       "@length('abc', 'd')",
       "0",
       {"Error reported by function @length() at line 1"}},
      {"@concat skips arrays",
       "@concat('a', list, 'b')",
       "ab",
       {"Error reported by function @concat() at line 1"}},
      {"@eval writes an expression's value", "@eval(2 + 3 * 4)", "14", {}},
  });
}

TEST(TemplateBuiltins, EscapingFunctions) {
  // A space becomes %20, not a plus sign, and the slash is encoded too. With an array as second
  // argument @html keeps the text already escaped and then reports the error.
  expectCases({
      {"@html", "@html('<a href=\"x\">&\\'')", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;", {}},
      {"@urlencode", "@urlencode('a b/c?d')", "a%20b%2Fc%3Fd", {}},
      {"@html of an array",
       "@html('<', list)",
       "&lt;",
       {"Error reported by function @html() at line 1"}},
      {"@urlencode of a hash",
       "@urlencode(user)",
       "",
       {"Error reported by function @urlencode() at line 1"}},
  });
}

// Renders with a fixed seed, set through the callback on the parser's own generator, so that the
// @rand values can be compared exactly.
test::Rendered seeded(const std::string& text) {
  return test::render(text, test::sampleTable(),
                      [](TemplateParser& parser) { parser.random().seed(12345); });
}

TEST(TemplateBuiltins, RandomGenerator) {
  // Worked out from the generator's steps for the seed 12345.
  EXPECT_EQ(seeded("@rand(1000) @rand(1000) @rand(1000) @rand(1000) @rand(1000)").output,
            "13 563 715 818 954");
  // The expected value comes to 65537: 1 shifted by 15 is 32768, shifted once more 65536, and the
  // last XOR sets the lowest bit.
  EXPECT_EQ(RandomState::seedOf(1, 0), (((0u ^ (1u << 15)) << 1) ^ 1u));
  // A negative modulus reduces as its absolute value.
  std::string many;
  for (int i = 0; i < 50; ++i) many += "@rand(-10) ";
  // No seed is set here, so only the range of the numbers is checked, not their values.
  const test::Rendered negative = test::render(many);
  EXPECT_TRUE(negative.messages.empty());
  // Steps through pairs of one digit and one space. A minus sign or a second digit would shift the
  // pairs and fail one of the checks.
  for (std::size_t at = 0; at < negative.output.size(); at += 2) {
    EXPECT_GE(negative.output[at], '0');
    EXPECT_LE(negative.output[at], '9');
    EXPECT_EQ(negative.output[at + 1], ' ');
  }
  // A modulus of zero or a missing one yields 0 without a message, so neither may reach a
  // division. A modulus of 1 leaves 0 as the only remainder.
  const test::Rendered zeros = test::render("@rand(0)@rand()@rand(1)");
  EXPECT_EQ(zeros.output, "000");
  EXPECT_TRUE(zeros.messages.empty());
  // Only the messages are compared in these last two checks; the output is left open.
  EXPECT_EQ(test::render("@rand(list)").messages,
            std::vector<std::string>{"Error: Expected scalar expression at line 1"});
  EXPECT_EQ(test::render("@rand(1, 2)").messages,
            std::vector<std::string>{"Warning: @rand takes zero or one arguments at line 1"});
}

TEST(TemplateBuiltins, BuiltinVariables) {
  // The symbol table is empty, so the values come from the parser itself. The version also appears
  // inside ${PML}, so a new version number changes this expected text in two places.
  EXPECT_EQ(test::render("${VERSION} ${template_library} ${PML}", SymbolTable()).output,
            "1.31 TarvoTPT TarvoTPT Template Processor Version 1.31");
}

}  // namespace
}  // namespace TPT
