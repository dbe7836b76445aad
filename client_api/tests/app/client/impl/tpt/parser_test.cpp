/*
 * Renders small templates through TemplateParser and compares the written text, the reported
 * messages and the error state with fixed expectations. Cases sit in tables and run through
 * render, which takes an optional setup callback that receives the parser. Tests that need working
 * blocks, loops, assignments or macros go through renderWithHooks, whose hooks send directive
 * tokens to testDirective; that function calls back into the parser to read parameters and to run,
 * skip or capture blocks. Tests of state beyond output and messages, such as the macro table or
 * include paths, build a parser directly.
 */
#include "app/client/impl/tpt/template_parser.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"
#include "support/temp_dir.h"

namespace TPT {
namespace {

using K = TokenKind;
using test::render;
using test::Rendered;
using test::sampleTable;
using Messages = std::vector<std::string>;

// Directives as small as a test needs, built on the parser's block operations: @if(c) executes or
// skips its block, @while(c) runs loop bodies, @set(name, v) assigns, @pop(names) lists its
// names into "popped", @macro(name) captures its body into the macro table.
bool truthy(const std::vector<Object>& values) {
  // Only the first value counts, so (1, 0) is true. An empty list and a non-scalar are false, and
  // the size test must come first because it guards values[0]. Text goes through integerValue, so
  // 'abc' is true with 5451.
  return !values.empty() && values[0].isScalar() && integerValue(values[0].scalarText()) != 0;
}

// Called with the directive token already read, so the lexer stands at the parameter list and each
// case has to consume the rest of its form. Where a read helper returns false, the case just
// returns: the parser has already reported the message, and a second report would break the exact
// message lists in BlockMessages.
void testDirective(TemplateParser& parser, const TemplateToken& token) {
  switch (token.kind) {
    case K::If: {
      std::vector<Object> values;
      if (!parser.readParams(values)) return;
      if (truthy(values)) {
        parser.executeBlock();
      } else {
        // The block has to be consumed even when the condition is false, otherwise its text would
        // be rendered as what follows the directive.
        parser.skipBlock();
      }
      return;
    }
    case K::While: {
      // The mark lies before the parameter list, not before the body, so that each pass evaluates
      // the condition anew.
      const TemplateLexer::Mark start = parser.lexer().mark();
      // The bound keeps a condition that stays true from hanging the test. A loop that needs
      // exactly 50 passes still runs them all; it then leaves through the bound, without a final
      // false condition.
      for (int pass = 0; pass < 50; ++pass) {
        parser.lexer().reset(start);
        std::vector<Object> values;
        if (!parser.readParams(values)) return;
        // The parameters are read by now, so the lexer stands at the block; skipping it puts the
        // lexer behind the loop, and no second reading is needed.
        if (!truthy(values)) {
          parser.skipBlock();
          return;
        }
        // A false result means the loop must end. @next gives true, and the reset at the top of
        // the next pass drops whatever part of the body was left unread.
        if (!parser.executeLoopBody()) break;
      }
      // Ended by @last: read the form again without acting on it.
      parser.lexer().reset(start);
      // Leaving the loop early can put the lexer in the middle of the body. Reading the whole form
      // once more from the mark moves it behind the closing brace, so that "@while(@more()){x@last
      // y}z" continues with z. Running out of passes also leads here.
      quietDirectiveHooks()->directive(parser, token);
      return;
    }
    case K::Set: {
      std::string name;
      std::vector<Object> values;
      if (!parser.readParamsWithName(name, values)) return;
      // lookupOrCreate gives null for a name that cannot be made, hence the test before the
      // assignment. A form with a name but no value still creates the variable and leaves it
      // unassigned.
      const Object::Ptr target = parser.symbols().lookupOrCreate(name);
      if (target && !values.empty()) *target = values[0];
      return;
    }
    case K::Pop: {
      std::vector<std::string> names;
      if (!parser.readNameList(names)) return;
      parser.symbols().set("popped", names);
      return;
    }
    case K::Macro: {
      std::vector<std::string> names;
      // The emptiness test protects names[0] further down.
      if (!parser.readNameList(names) || names.empty()) return;
      Macro macro;
      if (!parser.captureBlock(macro.body, macro.line)) {
        parser.report("Expected macro body {}");
        return;
      }
      // The first name is the macro's key, and a later macro of the same name replaces the earlier
      // one. Further names in the list are read but not stored.
      parser.macros()[names[0]] = macro;
      return;
    }
    default:
      // The remaining directives are read whole and ignored, so they leave neither text nor
      // messages behind.
      quietDirectiveHooks()->directive(parser, token);
  }
}

// Changes a copy, because testDirective itself falls back on the directive handler of the quiet
// set.
std::shared_ptr<const DirectiveHooks> testHooks() {
  auto hooks = std::make_shared<DirectiveHooks>(*quietDirectiveHooks());
  hooks->directive = testDirective;
  return hooks;
}

// A counter function: "@more()" writes 1 while passes remain, then 0.
struct Counter {
  // Tested before it is decremented, so 3 gives 1, 1, 1, 0. It may drop below zero, and later
  // calls keep writing 0.
  int remaining = 0;
  int calls = 0;
};

// The counter is held by pointer inside the registered function, so it must outlive the call.
// Without one, "more" is not registered at all.
Rendered renderWithHooks(const std::string& text, Counter* counter = nullptr,
                         const SymbolTable& table = sampleTable()) {
  return render(text, table, [&](TemplateParser& parser) {
    parser.setHooks(testHooks());
    if (!counter) return;
    // The text a function writes to out becomes its value in the surrounding expression, which is
    // how @while sees the 1 or 0. Returning false means no error; true would add an "Error
    // reported by function" message.
    parser.registerFunction("more", [counter](TemplateOutput& out, std::vector<Object>&) {
      ++counter->calls;
      out.write(counter->remaining-- > 0 ? "1" : "0");
      return false;
    });
  });
}

// The message list is compared as a whole, so order and number matter too; an empty list demands a
// silent run.
struct MessageCase {
  const char* what;
  std::string input;
  std::string output;
  Messages messages;
};

TEST(TemplateParser, MessagesOfMinimalTemplates) {
  // A parameter list that meets an unexpected token reports it, having consumed it, and stops
  // there; what follows is rendered as plain text. In "@eval(1 2)" the 2 is the reported token, so
  // only ")" is written. Division by zero reports and still yields 0, hence "00" for the two
  // calls.
  const MessageCase cases[] = {
      {"stray closing brace", "a}", "a", {"Syntax error at line 1 near <closebrace> '}'"}},
      {"stray closing brace at the end of line 12",
       std::string(11, '\n') + "}",
       std::string(11, '\n'),
       {"Syntax error at line 12 near <closebrace> '}'"}},
      {"a brace token shows what it took along",
       "{  \nx",
       "x",
       {"Syntax error at line 1 near <openbrace> '{  \n'"}},
      {"reference followed by a blank",
       "${ x}",
       " x",
       {"Syntax error at line 1 near <error> '${'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"@ in an address starts a call",
       "mail@host",
       "mail",
       {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <eof> ''"}},
      {"escaped @ in an address", "mail\\@host", "mail@host", {}},
      {"@next outside a loop", "\n@next", "\n", {"Syntax error at line 2 near <next> '@next'"}},
      {"@last outside a loop", "@last", "", {"Syntax error at line 1 near <last> '@last'"}},
      {"@else without @if", "@else", "", {"Syntax error at line 1 near <else> '@else'"}},
      {"@elsif without @if", "@elsif", "", {"Syntax error at line 1 near <elsif> '@elsif'"}},
      {"single ampersand",
       "@eval(x & x)",
       " x)",
       {"Syntax error, expected comma or close parenthesis at line 1 near <error> '&'"}},
      {"two values without a comma",
       "@eval(1 2)",
       ")",
       {"Syntax error, expected comma or close parenthesis at line 1 near <integer> '2'"}},
      {"list left open at the end", "@eval((1)", "1", {}},
      {"sub-expression not closed",
       "@eval((1 2)",
       ")",
       {"Syntax error, expected ) at line 1",
        "Syntax error, expected comma or close parenthesis at line 1 near <integer> '2'"}},
      {"end of input at the start of an expression",
       "@eval((",
       "",
       {"Unexpected end of file at line 1", "Syntax error, expected ) at line 1",
        "Error reported by function @eval() at line 1"}},
      {"unary operator before a non-scalar",
       "@eval(-@if)",
       "",
       {"Syntax error, expected comma or close parenthesis at line 1 near <closeparen> ')'"}},
      {"function reporting failure",
       "\n\n@eval(list)",
       "\n\n",
       {"Error reported by function @eval() at line 3"}},
      {"division by zero",
       "@eval(5 / 0)@eval(5 % 0)",
       "00",
       {"Division by zero at line 1 near <operator> '/'",
        "Division by zero at line 1 near <operator> '%'"}},
      {"unknown variable writes nothing", "[${nobody}]", "[]", {}},
      {"a call of an unknown word reads its list and reports it",
       "@nosuch(1, 2)x",
       "x",
       {"Undefined macro: @nosuch at line 1"}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered result = render(c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, c.messages);
    // The error flag has to agree with the messages: set when something was reported, clear
    // otherwise.
    EXPECT_EQ(result.failed, !c.messages.empty());
  }
}

TEST(TemplateParser, BlockMessages) {
  const MessageCase cases[] = {
      {"missing block to execute",
       "@if(1) x}",
       "",
       {"Expected open brace '{' at line 1 near <id> 'x'"}},
      {"block cut by the end", "@if(1){ab", "ab", {"Unexpected end of file at line 1"}},
      {"missing block to skip", "@if(0) x", "", {"Error, expected { block } at line 1"}},
      {"block to skip cut by the end",
       "@if(0){a{b}\n",
       "",
       {"Error, expected { block } at line 2"}},
      {"leading name must be an identifier",
       "@set(1, 2)",
       ", 2)",
       {"Syntax error, expected id at line 1 near <integer> '1'"}},
      {"name list", "@pop(a, 1)", ")", {"Syntax error, expected id at line 1 near <integer> '1'"}},
      {"name list separator",
       "@pop(a b)",
       ")",
       {"Syntax error, expected comma or close parenthesis at line 1 near <id> 'b'"}},
      {"parameters without parentheses",
       "@set x",
       "",
       {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <id> 'x'"}},
      {"macro body missing", "@macro(m) x", "", {"Expected macro body {} at line 1"}},
      {"@next in a block outside a loop",
       "@if(1){@next}",
       "",
       {"Syntax error at line 1 near <next> '@next'"}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered result = renderWithHooks(c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, c.messages);
  }
}

TEST(TemplateParser, FunctionExceptionsBecomeMessages) {
  // Both calls stand in one template to show that the run goes on after the first exception.
  const Rendered result = render("@boom(1)@oops()", sampleTable(), [](TemplateParser& parser) {
    parser.registerFunction("boom", [](TemplateOutput& out, std::vector<Object>&) -> bool {
      out.write("partial");
      throw std::out_of_range("invalid string position");
    });
    // The explicit bool is needed, since a lambda that only throws would otherwise return void.
    // The thrown int is no std::exception, so its message ends after the function name with no
    // reason text.
    parser.registerFunction("oops", [](TemplateOutput&, std::vector<Object>&) -> bool { throw 7; });
  });
  EXPECT_EQ(result.output, "partial");  // nothing written is withdrawn
  EXPECT_EQ(result.messages,
            (Messages{"EXCEPTION caused by function @boom():invalid string position at line 1",
                      "EXCEPTION caused by function @oops() at line 1"}));
}

TEST(TemplateParser, ExecutedSkippedAndNestedBlocks) {
  // A brace token takes the line break after it along. In the first case the breaks behind "{" and
  // "}" vanish, and only the one after A, which belongs to the text, is written.
  const MessageCase cases[] = {
      {"block shape: braces carry the line breaks", "@if(1){\n  A\n}\n", "  A\n", {}},
      {"skipped block with nested braces", "@if(0) {a{b}c} d", "d", {}},
      {"escaped braces are not counted", "@if(0){\\}}x@if(1){\\{}", "x{", {}},
      {"nested executed blocks", "@if(1){a@if(1){b}c}", "abc", {}},
      {"a skipped block's switches still act", "@if(0){@ignoreindent}\n    x\n  y", "x\ny", {}},
      {"values and references in blocks", "@if(x){${name}}@if(blank){no}", "ann", {}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered result = renderWithHooks(c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, c.messages);
  }
}

TEST(TemplateParser, LoopBodies) {
  struct LoopCase {
    const char* what;
    std::string input;
    int passes;
    std::string output;
  };
  // Inside a nested block, @next and @last let that block finish and only then leave the loop
  // body. With "a@if(1){b@next c}d" a pass writes "ab c" and loses the d; two passes give "ab cab
  // c".
  const LoopCase cases[] = {
      {"plain body", "@while(@more()){a}", 3, "aaa"},
      {"@next in the body leaves the rest unread", "@while(@more()){x@next y}", 2, "xx"},
      {"@last in the body ends the loop", "@while(@more()){x@last y}z", 5, "xz"},
      {"@next in a nested block finishes that block", "@while(@more()){a@if(1){b@next c}d}", 2,
       "ab cab c"},
      {"@last in a nested block ends the loop after it", "@while(@more()){a@if(1){b@last c}d}e", 3,
       "ab ce"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    Counter counter;
    counter.remaining = c.passes;
    const Rendered result = renderWithHooks(c.input, &counter);
    EXPECT_EQ(result.output, c.output);
    // The streamed front() is evaluated only when the check fails, which means the list has an
    // element; on an empty list it would be undefined.
    EXPECT_TRUE(result.messages.empty()) << result.messages.front();
  }
  // A body cut by the end of the input stops its loop instead of reading it forever.
  Counter counter;
  // Far more passes than the loop could use, so the single "a" shows that the cut body ended it,
  // not the counter.
  counter.remaining = 1000;
  const Rendered cut = renderWithHooks("@while(@more()){a", &counter);
  EXPECT_EQ(cut.output, "a");
  EXPECT_EQ(cut.messages, Messages{"Unexpected end of file at line 1"});
}

TEST(TemplateParser, CapturedMacroBody) {
  auto buffer =
      SourceBuffer::fromMemory("\n@macro(m) {\n  a \\@ b @<c\\\n{d}@ignoreindent\n}after");
  TemplateParser parser(*buffer);
  parser.setHooks(testHooks());
  EXPECT_EQ(parser.run(), "\nafter");
  // Has to be an assertion that leaves the test, because at("m") would throw on a missing entry.
  ASSERT_EQ(parser.macros().count("m"), 1u);
  const Macro& macro = parser.macros().at("m");
  // Escapes and continuations get their backslash back; what "@<" consumed is gone.
  EXPECT_EQ(macro.body, "{\n  a \\@ bc\\\n{d}@ignoreindent\n}");
  EXPECT_EQ(macro.line, 2);
  EXPECT_FALSE(parser.hasErrors());
}

// The value is the written text, not a number, so the 64-bit extremes are compared digit by digit.
struct ExprCase {
  std::string expression;
  std::string value;
};

TEST(TemplateParser, ExpressionValues) {
  // Text counts as digits by character code minus 48: 'abc' is 49*100 + 50*10 + 51 = 5451, and 'a'
  // + 'b' is 49 + 50 = 99. The logical operators share one level and group from the left, so "1 ||
  // 0 && 0" is (1 || 0) && 0 = 0, unlike in C++. Division truncates toward zero and a remainder
  // takes the sign of the dividend. Overflow wraps: 3037000500 squared is 9223372037000250000,
  // which less 2^64 gives -9223372036709301616.
  const ExprCase cases[] = {
      {"2+3*4", "14"},
      {"(2 + 3) * 4", "20"},
      {"1 || 0 && 0", "0"},
      {"1 ^^ 1", "0"},
      {"0 ^^ 1", "1"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"7 % -2", "1"},
      {"'abc' < 'abd'", "1"},
      {"'abc' == 5451", "1"},
      {"+'007'", "7"},
      {"-'x'", "-72"},
      {"!0", "1"},
      {"!'abc'", "0"},
      {"x = 5", "42"},
      {"x == 42 && name != 0", "1"},
      {"3 >= 3", "1"},
      {"3 <= 2", "0"},
      {"missing + 1", "1"},
      {"list[1]", "b"},
      {"list[i]", "c"},
      {"${x}", "42"},
      {"'a' + 'b'", "99"},
      {"\"x\\ty\"", "x\ty"},
      {"@eval(1 + 1) * 3", "6"},
      {"1 - 2 - 3", "-4"},
      {"100 / 10 / 5", "2"},
      // 64-bit wrap, no trap
      {"9223372036854775807 + 1", "-9223372036854775808"},
      {"-9223372036854775807 - 2", "9223372036854775807"},
      {"3037000500 * 3037000500", "-9223372036709301616"},
      {"-9223372036854775808 / -1", "-9223372036854775808"},
      {"-9223372036854775808 % -1", "0"},
      {"-(0 - 9223372036854775807 - 1)", "-9223372036854775808"},
  };
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const Rendered result = render("@eval(" + c.expression + ")");
    EXPECT_EQ(result.output, c.value);
    EXPECT_TRUE(result.messages.empty()) << result.messages.front();
  }
}

TEST(TemplateParser, BothOperandsOfLogicalOperatorsRun) {
  // In the first two expressions the left operand already decides the result, so a tick there
  // shows that the right one ran all the same.
  for (const char* expression : {"0 && @tick()", "1 || @tick()", "@tick() && @tick()"}) {
    SCOPED_TRACE(expression);
    int ticks = 0;
    const Rendered result =
        render(std::string("@eval(") + expression + ")", sampleTable(), [&](TemplateParser& p) {
          p.registerFunction("tick", [&ticks](TemplateOutput& out, std::vector<Object>&) {
            ++ticks;
            out.write("1");
            return false;
          });
        });
    EXPECT_GE(ticks, 1);
    EXPECT_TRUE(result.messages.empty());
  }
}

// The "|end" tail shows where reading stopped: it is written only if the form was consumed exactly
// up to there. Forms left open, such as "@if(|end", swallow the tail as part of themselves and
// still report nothing.
TEST(TemplateParser, DirectivesWithoutHandlersWriteAndReportNothing) {
  // With the quiet hooks, each form is read whole without acting on it.
  const std::pair<const char*, const char*> forms[] = {
      {"@if(1){A}@elsif(0){B}@else{C}|end", "|end"},
      {"@if (x) \n { A { nested } }\n@else\n{C}|end", "|end"},
      {"@if(0){A}|end", "|end"},
      {"@foreach item (list) {A}|end", "|end"},
      {"@foreach (1, 2) {A}|end", "|end"},
      {"@while(1){A@next}|end", "|end"},
      {"@set(x, 1, 2)|end", "|end"},
      {"@setif(x)|end", "|end"},
      {"@push(list, 'd')|end", "|end"},
      {"@pop(v, list)|end", "|end"},
      {"@unset(x)|end", "|end"},
      {"@keys(k, user)|end", "|end"},
      {"@macro(m, p, q){body ${p}}|end", "|end"},
      {"@include('x.tpt')|end", "|end"},
      {"@includetext('x.tpt')|end", "|end"},
      {"@using('x')|end", "|end"},
      {"@compare('a', 'b')|end", "|end"},
      {"@empty(x)@size(list)@rand(10)@isscalar(x)@isarray(x)@ishash(x)|end", "|end"},
      {"@if|end", "|end"},
      {"@foreach|end", "|end"},
      {"@if(|end", ""},
      {"@if(1){|end", ""},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.first);
    const Rendered result = render(form.first, sampleTable(), [](TemplateParser& parser) {
      parser.setHooks(quietDirectiveHooks());
    });
    EXPECT_EQ(result.output, form.second);
    EXPECT_TRUE(result.messages.empty()) << result.messages.front();
  }
}

TEST(TemplateParser, NestingIsBounded) {
  // Far beyond the bound, while the 20 levels at the end of the test stay within it; the exact
  // limit is deliberately not fixed here.
  const int deep = 10000;
  std::string parens = "@eval(";
  parens.append(deep, '(');
  parens += "1";
  parens.append(deep, ')');
  parens += ")";
  std::string blocks;
  for (int i = 0; i < deep; ++i) blocks += "@if(1){";
  blocks.append(deep, '}');
  std::string indexes = "${a";
  for (int i = 0; i < deep; ++i) indexes += "[a";
  indexes.append(deep, ']');
  indexes += "}";
  std::string references;
  for (int i = 0; i < deep; ++i) references += "${";
  references += "x";
  references.append(deep, '}');
  std::string calls;
  for (int i = 0; i < deep; ++i) calls += "@eval(";
  calls.append(deep, ')');

  for (const std::string* input : {&parens, &blocks, &indexes, &references, &calls}) {
    // The inputs run to tens of thousands of characters, so the trace shows just enough to tell
    // the five shapes apart.
    SCOPED_TRACE(input->substr(0, 12));
    const Rendered result = renderWithHooks("before\n" + *input + "after");
    EXPECT_EQ(result.output, "before\n");  // the run ends there
    EXPECT_EQ(result.messages, Messages{"Nesting too deep at line 2"});
  }
  // Within the bound nothing is reported.
  std::string shallow = "@eval(";
  shallow.append(20, '(');
  shallow += "7";
  shallow.append(20, ')');
  EXPECT_EQ(render(shallow + ")").output, "7");
}

TEST(TemplateParser, RunInterfaces) {
  tarvo::test::TempDir dir;
  const std::string path = dir.file("page.tpt");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the parser opens it. Binary mode keeps the line break as the two characters
  // expected in the output.
  std::ofstream(path, std::ios::binary) << "Hi ${name}\r\n}";
  SymbolTable table;
  table.set("name", "ann");
  TemplateParser parser(path, table);
  std::ostringstream out;
  // True means that errors were reported, as with getErrors, and not that the run succeeded.
  EXPECT_TRUE(parser.run(out));
  EXPECT_EQ(out.str(), "Hi ann\r\n");
  // The old entry shows that getErrors replaces the list instead of appending to it; the
  // error-free parser further down must empty it.
  std::vector<std::string> errors{"stale"};
  EXPECT_TRUE(parser.getErrors(errors));
  EXPECT_EQ(errors, Messages{"Syntax error at line 2 near <closebrace> '}'"});

  // A missing file is an empty template; the table has the built-in variables.
  TemplateParser missing(dir.file("none.tpt"), SymbolTable());
  EXPECT_EQ(missing.run(), "");
  EXPECT_FALSE(missing.getErrors(errors));
  EXPECT_TRUE(errors.empty());
  // No table is passed here, so the values come from the parser's own built-in variables; a plain
  // SymbolTable() holds none.
  auto buffer = SourceBuffer::fromMemory("${template_version} ${VERSION} ${PML}");
  EXPECT_EQ(TemplateParser(*buffer).run(), "1.31 1.31 TarvoTPT Template Processor Version 1.31");

  // Include paths are kept in order.
  auto empty = SourceBuffer::fromMemory("");
  TemplateParser withPaths(*empty);
  withPaths.addIncludePath("a");
  withPaths.addIncludePath("b");
  EXPECT_EQ(withPaths.includePaths(), (std::vector<std::string>{"a", "b"}));

  // A table whose root is not a hash cannot be copied.
  SymbolTable broken;
  // Asking the root for its text turns it from a hash into a scalar.
  broken.root()->text() = "not a hash";
  try {
    TemplateParser refused(*empty, broken);
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Tried to copy non-hash symbols table");
  }
}

}  // namespace
}  // namespace TPT
