// The directives run over the sample table: conditions, loops, assignments and macros, with
// their outputs and messages.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"

namespace TPT {
namespace {

using test::Case;
using test::expectCases;

// A row holds a name, a template, the expected output and the expected messages. The condition of
// an @elsif is read even after an earlier branch was taken, so the macro called there sets hit to
// 1 while B is skipped. When the parentheses hold no usable value the run still goes on: both
// braces are reported as stray tokens and A comes out as text. @else closes the chain, so a later
// @elsif leaves "(1)" and C as text.
TEST(TemplateDirectives, Conditions) {
  expectCases({
      {"first branch taken", "@if(1){A}@elsif(1){B}@else{C}|", "A|", {}},
      {"middle branch taken", "@if(0){A}@elsif(1){B}@else{C}|", "B|", {}},
      {"last branch taken", "@if(0){A}@elsif(0){B}@else{C}|", "C|", {}},
      {"no branch taken", "@if(0){A}@elsif(0){B}|", "|", {}},
      {"a text is true by its integer value", "@if('abc'){T}@else{F}", "T", {}},
      {"a skipped @elsif still runs its calls",
       "@macro(m){@set(hit, 1)}@if(1){A}@elsif(@m()){B}[${hit}]",
       "A[1]",
       {}},
      {"text after the last branch is kept", "@if(0){A}\n\nafter", "\nafter", {}},
      {"branches nest", "@if(1){@if(0){a}@else{b}c}d", "bcd", {}},
      {"extra values", "@if(1, 0){A}", "A", {"Warning: extra parameters ignored at line 1"}},
      {"no value",
       "@if(){A}",
       "A",
       {"Syntax error, expected expression at line 1",
        "Syntax error at line 1 near <openbrace> '{'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"a condition that is no scalar",
       "@if(list){A}",
       "A",
       {"Error: Excpected scalar expression at line 1",
        "Syntax error at line 1 near <openbrace> '{'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"@elsif after @else",
       "@if(1){A}@else{B}@elsif(1){C}",
       "A(1)C",
       {"Syntax error at line 1 near <elsif> '@elsif'",
        "Syntax error at line 1 near <openbrace> '{'",
        "Syntax error at line 1 near <closebrace> '}'"}},
  });
}

// The sample list holds a, b and c. @last and @next let the nested block they stand in finish:
// with i at 3 the @if block still writes [end], then the loop's own ${i} is skipped, giving
// 12[end] and i left at 3. One empty value makes no pass, yet ('', 'a') makes two. An inner @last
// must be forgotten once its loop ends, or the outer loop could not write abc.
TEST(TemplateDirectives, Loops) {
  expectCases({
      {"an array with an unassigned slot", "@set(h[2], 'z')@foreach v (h){[${v}]}", "[][][z]", {}},
      {"a hash is one value", "@foreach v (user){[${v}]}", "[[HASH]]", {}},
      {"a list of values, arrays spread", "@foreach v ('a', list, 'b'){${v}}", "aabcb", {}},
      {"one empty text makes no pass", "@foreach v (''){X}|", "|", {}},
      {"a missing variable makes no pass", "@foreach v (missing){X}|", "|", {}},
      {"an empty text among others makes a pass", "@foreach v ('', 'a'){X}", "XX", {}},
      {"without a name the variable is '.'", "@foreach (1, 2){${.}}", "12", {}},
      {"a name inside the list is a value", "@foreach(item, x){X}", "XX", {}},
      {"the variable keeps its last value", "@foreach v (list){}${v}", "c", {}},
      {"@while counts", "@set(i, 0)@while(i < 3){${i}@set(i, i + 1)}|${i}", "012|3", {}},
      {"@last in a nested block ends the loop after that block",
       "@set(i, 0)@while(1){@set(i, i + 1)@if(i == 3){@last[end]}${i}}|${i}",
       "12[end]|3",
       {}},
      {"@next in a nested block finishes the block",
       "@foreach v (list){@if(1){@next[${v}]}${v}}",
       "[a][b][c]",
       {}},
      {"@next skips the rest of the body",
       "@foreach v (list){@if(@compare(v, 'b') == 0){@next}${v}}",
       "ac",
       {}},
      {"@last ends the whole list", "@foreach v (list, grid){${v}@last}", "a", {}},
      {"loop control is reset after an inner loop",
       "@foreach o (list){@foreach i (list){@last}${o}}",
       "abc",
       {}},
      {"@next outside a loop", "@next", "", {"Syntax error at line 1 near <next> '@next'"}},
      {"the variable may be a slot of the list it walks",
       "@foreach list[0] (list){${list[0]},}",
       "a,b,c,",
       {}},
      {"a hash in the variable becomes each scalar",
       "@set(v, user)@foreach v (list){${v}}@isscalar(v)",
       "abc1",
       {}},
  });
}

// @set stores one value as it is and makes an array of several. @push(a, 1, 2) likewise appends a
// single slot holding an array, so after @push(a) the size is 2 and a[1][1] is 2. @unset leaves no
// shorter array: list keeps size 3. @setif sets an emptied variable but leaves a missing one
// missing. @set(list[0], list) must copy the list before writing the slot, so that list[0][0] is
// still a.
TEST(TemplateDirectives, Assignments) {
  expectCases({
      {"@set into a new dotted path", "@set(a.b.c, 1)${a.b.c}", "1", {}},
      {"@set of a scalar over an array", "@set(list, 'z')@isscalar(list)${list}", "1z", {}},
      {"@set of a variable to itself", "@set(x, x)${x}", "42", {}},
      {"top-level names in an expression", "@eval(x + n)|@eval(missing + 1)", "45|1", {}},
      {"macro parameters take scalars and arrays and are put back",
       "@macro(m, p){[${p}]}@m('q')@m(list)|${p}|",
       "[q][[ARRAY]]||",
       {}},
      {"@set without values empties", "@set(x)[${x}]", "[]", {}},
      {"@set with values makes an array", "@set(y, 1, 2)@size(y)${y[1]}", "22", {}},
      {"@set copies: a later change of the source does not show",
       "@set(c, list)@set(list[0], 'z')${c[0]}${list[0]}",
       "az",
       {}},
      {"@set of an array into its own slot",
       "@set(list[0], list)@size(list[0])${list[0][0]}",
       "3a",
       {}},
      {"@setif leaves a missing variable alone",
       "@setif(nobody, 5)@ishash(nobody)[${nobody}]",
       "0[]",
       {}},
      {"@setif leaves a set variable alone", "@setif(x, 5)${x}", "42", {}},
      {"@setif sets an emptied variable", "@unset(x)@setif(x, 5)${x}", "5", {}},
      {"@push appends", "@push(a)@push(a, 1, 2)@size(a)/${a[1][1]}", "2/2", {}},
      {"@push onto a scalar replaces it", "@push(x, 'q')${x[0]}@size(x)", "q1", {}},
      {"@pop takes the last slot", "@pop(v, list)${v}@size(list)", "c2", {}},
      {"@pop from a scalar",
       "@pop(v, x)[${v}]",
       "[]",
       {"Second parameter must be an array at line 1"}},
      {"@pop from a missing variable creates it",
       "@pop(v, nobody)@isscalar(nobody)",
       "1",
       {"Second parameter must be an array at line 1"}},
      {"@pop from an empty array", "@push(e)@pop(v, e)@pop(w, e)[${w}]@size(e)", "[]0", {}},
      {"@pop with one name",
       "@pop(v)",
       "",
       {"@pop takes destination and array parameters at line 1"}},
      {"@unset of an index", "@unset(list[1])@size(list)[${list[1]}]${list[2]}", "3[]c", {}},
      {"@unset with values",
       "@unset(x, 1)[${x}]",
       "[]",
       {"Warning: @unset takes only an id parameter at line 1"}},
      {"@keys of a hash, in key order",
       "@set(h.b, 1)@set(h.a, 2)@keys(k, h)${k[0]}${k[1]}",
       "ab",
       {}},
      {"@keys of a scalar",
       "@keys(k, x)@isarray(k)@size(k)",
       "10",
       {"Expected hash as second argument at line 1"}},
      {"@keys without a value", "@keys(k)", "", {"@keys takes two arguments at line 1"}},
  });
}

// A parameter hides the variable of its name during the call: x is 1 inside and 42 after it, and
// q, given no argument, is missing again afterwards, which is why @setif does nothing. The
// messages of @nope and @next raised in a body are not passed on, and that @next does not reach
// the caller's loop. In the sum, ab counts as 540, that is 49 * 10 + 50, the distances of a and b
// from '0' in ASCII.
TEST(TemplateDirectives, Macros) {
  expectCases({
      {"parameters are restored after the call",
       "@macro(m, x, q){[${x}|${q}]}@m(1)${x}@setif(q, 5)[${q}]",
       "[1|]42[]",
       {}},
      {"variables set in the body stay", "@macro(m){@set(made, 7)}@m()${made}", "7", {}},
      {"a macro may call itself", "@macro(m, n){@if(n > 0){${n}@m(n - 1)}}@m(3)", "321", {}},
      {"a call in an expression gives its output", "@macro(m){ab}@eval(@m() + 1)", "541", {}},
      {"undefined macro inside a body: messages stay in the body",
       "@macro(m){a@nope()b}@m()",
       "ab",
       {}},
      {"@next in a body is the body's own error",
       "@macro(m){@next}@foreach v (list){@m()${v}}",
       "abc",
       {}},
      {"a macro defined in a block",
       "@if(1){@macro(m){b}}",
       "(m)b",
       {"Macro may not be defined in sub-block at line 1",
        "Syntax error at line 1 near <openbrace> '{'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"a macro without a body takes the next token",
       "@macro(m) x |",
       " |",
       {"Expected macro body {} at line 1"}},
      {"a bad parameter name",
       "@macro(m, a[1]){}",
       ")",
       {"Syntax error, invalid parameter name at line 1 near <id> 'a[1]'",
        "Syntax error at line 1 near <openbrace> '{'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"undefined call at top level", "@nope(1)", "", {"Undefined macro: @nope at line 1"}},
  });
}

// `depth` loops over l nested inside each other.
std::string nest(int depth) {
  // nest(2) gives "@foreach v (l){@foreach v (l){}}". With ten values in l a level multiplies the
  // passes by ten, so nest(10) asks for 10^10 innermost passes. depth must not be negative, since
  // the cast below would turn it into a huge count of braces.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "@foreach v (l){";
  return text + std::string(static_cast<std::size_t>(depth), '}');
}

// One runaway template per case, each its own test so the slow ones (hundreds of thousands of
// passes under the sanitizers) run side by side. The loop cases lower the pass budget: the
// mechanism is the one of the default, reached sooner.
struct Runaway {
  // Ends up as the last part of the test's name, so GoogleTest accepts only letters, digits and
  // underscores here, and no two rows may share it.
  const char* what;
  std::string input;
  std::string message;
  long loopPasses;  // 0: the default budget
};

// Makes a pass write 1024 bytes, so that the output limit is met before the default pass budget
// runs out.
std::string kilobyte() { return std::string(1024, 'k'); }

class TemplateBounds : public ::testing::TestWithParam<Runaway> {};

// A row passes only if render returns at all. The comparison with a one-element vector also fails
// when the loops or calls still open at the stop add messages of their own.
TEST_P(TemplateBounds, EndTheRun) {
  const Runaway& c = GetParam();
  const test::Rendered result =
      test::render(c.input, test::sampleTable(), [&c](TemplateParser& parser) {
        // A row with 0 skips the call and so keeps the parser's own budgets; the others change the
        // passes and hand back the default for calls.
        if (c.loopPasses > 0) parser.setBudgets(c.loopPasses, kMaxCalls);
      });
  EXPECT_EQ(result.messages, std::vector<std::string>{c.message});
  EXPECT_LE(result.output.size(), kMaxOutputBytes);
}

// The rows differ in which limit is met first. In NestedLoopsMultiply no single loop makes more
// than ten passes, so the budget has to count passes over the whole run. Five copies a pass grow a
// value 1, 5, 25, 125 and meet the size limit, while @set(a, a, 1) adds one level and little else,
// and meets the nesting limit. The padding row needs no loop: one call asks for too much.
INSTANTIATE_TEST_SUITE_P(
    TemplateDirectives, TemplateBounds,
    ::testing::Values(
        Runaway{"MacroCallingItself", "@macro(m){x@m()}@m()",
                "Include or macro nesting too deep at line 1", 0},
        Runaway{"EndlessLoop", "@while(1){}", "Too many loop passes at line 1", 10000},
        Runaway{"NestedLoopsMultiply", "@set(l, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)" + nest(10),
                "Too many loop passes at line 1", 10000},
        Runaway{"EndlessLoopWriting", "@while(1){" + kilobyte() + "}", "Output too large at line 1",
                0},
        Runaway{"ValueGrowingWithoutEnd", "@set(a, 1)@while(1){@set(a, a, a, a, a)}",
                "Value too large at line 1", 0},
        Runaway{"ValueNestedWithoutEnd", "@set(a, 1)@while(1){@set(a, a, 1)}",
                "Nesting too deep at line 1", 0},
        Runaway{"ArrayPushedOntoWithoutEnd", "@while(1){@push(a, 1)}", "Value too large at line 1",
                0},
        Runaway{"PaddingWithoutEnd", "@lpad('a', 99999999999999)", "Output too large at line 1",
                0}),
    [](const ::testing::TestParamInfo<Runaway>& info) { return std::string(info.param.what); });

// Templates whose passes are few enough but each costs much: the work budget ends them. Those
// that pass the default budget in a few dozen passes run with it; the others with a lower one
// (the mechanism is the one of the default, reached sooner).
struct Costly {
  const char* what;
  std::string input;
  std::string message;
  long loopPasses;     // 0: the default budget
  std::uint64_t work;  // 0: the default budget
};

// Makes `a` an array of five copies of itself, `times` times over: 97,656 values for 7.
std::string grown(int times) {
  // After seven rounds there are 5^7 = 78,125 scalars inside 1 + 5 + ... + 5^6 = 19,531 arrays,
  // 97,656 values together. One more round makes it about five times as large.
  std::string text = "@set(a, 1)";
  for (int i = 0; i < times; ++i) text += "@set(a, a, a, a, a, a)";
  return text;
}

class TemplateWork : public ::testing::TestWithParam<Costly> {};

TEST_P(TemplateWork, EndsTheRun) {
  const Costly& c = GetParam();
  const test::Rendered result =
      test::render(c.input, test::sampleTable(), [&c](TemplateParser& parser) {
        // The three budgets are set in one call, so a 0 in the row has to be replaced by the
        // default constant here.
        parser.setBudgets(c.loopPasses > 0 ? c.loopPasses : kMaxLoopPasses, kMaxCalls,
                          c.work > 0 ? c.work : kMaxWork);
      });
  EXPECT_EQ(result.messages, std::vector<std::string>{c.message});
}

// The first two rows copy 97,656 values a pass, and the next one measures a text of a million
// characters. Splicing makes a new variable a pass, v0, v1 and so on, which is cheap, hence the
// lower work budget. The last row expects the pass message instead: a loop run while a name is
// being put together must draw on the same pass budget as one in the text.
INSTANTIATE_TEST_SUITE_P(
    TemplateDirectives, TemplateWork,
    ::testing::Values(Costly{"CopyingALargeValueEachPass", grown(7) + "@while(1){@set(b, a)}",
                             "Too much work at line 1", 0, 0},
                      Costly{"ALargeValueAsLoopVariable",
                             grown(7) + "@while(1){@foreach v (1){@set(v, a)}}",
                             "Too much work at line 1", 0, 0},
                      Costly{"ReadingALargeTextEachPass",
                             "@set(s, @repeat('x', 1000000))@while(1){@if(@length(s)){}}",
                             "Too much work at line 1", 0, 0},
                      Costly{"SplicingANewNameEachPass",
                             "@set(i, 0)@while(1){@set(v${i}, 1)@set(i, i + 1)}",
                             "Too much work at line 1", 0, 2000000},
                      Costly{"AnIndexRunEachPass", "@while(1){${list[@repeat('0', 100000)]}}",
                             "Too much work at line 1", 0, 0},
                      Costly{"ALoopInsideASplicedName", "@while(1){${a${x}[@while(1){}]}}",
                             "Too many loop passes at line 1", 10000, 0}),
    [](const ::testing::TestParamInfo<Costly>& info) { return std::string(info.param.what); });

// Unlimited, @m(40) would make 1 + 2 + 4 + ... + 2^40 = 2^41 - 1 calls while never being more than
// 41 deep, so a nesting limit alone could not end it in reasonable time.
TEST(TemplateDirectives, CallsAreCountedPerRender) {
  // Each level calls the next twice: work doubles with the depth although the depth is small.
  // The budget is lowered here to keep the test short; the mechanism is the one of the default.
  const test::Rendered result =
      test::render("@macro(m, n){@if(n > 0){@m(n - 1)@m(n - 1)}}@m(40)", test::sampleTable(),
                   [](TemplateParser& parser) { parser.setBudgets(kMaxLoopPasses, 1000); });
  // Calls still open at the stop must not repeat the message on their way out.
  EXPECT_EQ(result.messages, std::vector<std::string>{"Too many calls at line 1"});
}

}  // namespace
}  // namespace TPT
