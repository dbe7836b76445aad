// Running text, plain references and braces: the parser writes stretches of text, "${key}" values
// and bare braces without making tokens. Each case pins the output and the messages (with their
// lines) and must come out the same when every token is read alone.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/test_support.h"
#include "support/temp_dir.h"

namespace TPT {
namespace {

using test::Case;
using test::render;
using test::Rendered;
using test::sampleTable;

// Renders templates with bulk text switched on and off and holds both ways of reading to the same
// output and messages. The case tables go through expectBothWays, which checks each mode against
// pinned values, so a mistake common to both modes still shows. The stop byte test pins nothing
// and compares the two modes with each other, while the chunk test reads from real files and pins
// the output alone. The switch is set in the prepare hook, after the parser is built and before it
// runs, and each run gets a fresh sample table.
Rendered renderBy(const std::string& text, bool bulk) {
  return render(text, sampleTable(), [bulk](TemplateParser& p) { p.setBulkText(bulk); });
}

void expectBothWays(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool bulk : {true, false}) {
      SCOPED_TRACE(bulk ? "bulk text" : "token by token");
      const Rendered result = renderBy(c.input, bulk);
      EXPECT_EQ(result.output, c.output);
      EXPECT_EQ(result.messages, c.messages);
    }
  }
}

TEST(TemplateTextRuns, PlainReferences) {
  expectBothWays({
      {"between words", "a ${x} b", "a 42 b", {}},
      {"one after another", "${x}${name}${x}", "42ann42", {}},
      {"at the very start and end", "${name}", "ann", {}},
      {"an empty value", "[${blank}]", "[]", {}},
      {"not found", "[${missing}]", "[]", {}},
      {"an array and a hash", "${list}|${user}", "[ARRAY]|[HASH]", {}},
      {"a built-in variable", "${VERSION}", "1.31", {}},
      {"key with digits and underscore", "${row3}|${template_version}", "r3|1.31", {}},
      {"a dotted name is walked", "${user.name}", "ann", {}},
      {"an index", "${list[1]}${grid[1][0]}", "b3", {}},
      {"a spliced name", "${row${n}}", "r3", {}},
      {"a reference as the whole name", "${${name}}", "ann", {}},
      {"a lone dollar", "$x and $", "$x and $", {}},
      {"left open at the end", "a${x", "a", {"Syntax error at line 1 near <error> '${x'"}},
      {"a blank inside",
       "${ x}",
       " x",
       {"Syntax error at line 1 near <error> '${'",
        "Syntax error at line 1 near <closebrace> '}'"}},
      {"a NUL ends the input after it", std::string("a${x}\0b", 7), "a42", {}},
      {"lines counted around references",
       "${x}\n${name}\n\n}",
       "42\nann\n\n",
       {"Syntax error at line 4 near <closebrace> '}'"}},
  });
}

TEST(TemplateTextRuns, BlockBraces) {
  expectBothWays({
      {"bare braces", "@if(1){${x}}|", "42|", {}},
      {"a skipped block", "@if(0){${x}}|", "|", {}},
      {"blanks after the braces are taken along", "@if(1){ ${x} } |", "42 |", {}},
      {"line breaks after the braces are taken along and counted",
       "@if(1){\n${x}\n}\n}",
       "42\n",
       {"Syntax error at line 4 near <closebrace> '}'"}},
      {"a comment after the opening brace",
       "@if(1){@# note\n${x}}\n}",
       "42",
       {"Syntax error at line 3 near <closebrace> '}'"}},
      {"a call right after the opening brace", "@if(1){@eval(1)}", "1", {}},
      {"a brace at the end of the input",
       "@if(1){${x}",
       "42",
       {"Unexpected end of file at line 1"}},
      {"a brace before a NUL", std::string("@if(1){${x}}\0}", 14), "42", {}},
      {"a loop body", "@foreach v (list){${v},}", "a,b,c,", {}},
      {"a loop body over lines",
       "@foreach v (list){\n${v}\n}\n}",
       "a\nb\nc\n",
       {"Syntax error at line 4 near <closebrace> '}'"}},
      {"nested blocks in a loop", "@foreach v (list){@if(1){[${v}]}}", "[a][b][c]", {}},
      {"@next and @last in a loop",
       "@set(i, 0)@foreach v (list){@set(i, i + 1)@if(i == 2){@next}${v}@if(i == 3){@last}}|",
       "ac|",
       {}},
  });
}

TEST(TemplateTextRuns, TextBesideEveryStopByte) {
  // Each byte that ends a stretch of text, at every place of a window of the scan and beside a
  // blank: the output and the messages are those of the token path.
  const std::string stops[] = {"\t", "\n",  "\r",     "\r\n", "$",  "@",    "\\",
                               "{",  "}",   " ",      "\v",   "\f", "\v\n", " \f\n",
                               "  ", " \n", " @#c\n", " @<",  "@>", "${x}", "\\\n"};
  // The text has 50 characters, so at the last place, 40, ten still follow the stop.
  const std::string prose = "The quick brown fox jumps over the lazy dog and on";
  for (const std::string& stop : stops) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const char* around : {"", " "}) {
        // The stray brace on the last line is there for its message: it carries a line number, so
        // a line break counted wrongly near the stop shows even when the output agrees.
        const std::string text =
            prose.substr(0, at) + around + stop + around + prose.substr(at) + "\n}";
        SCOPED_TRACE(testing::PrintToString(text));
        const Rendered bulk = renderBy(text, true);
        const Rendered tokens = renderBy(text, false);
        EXPECT_EQ(bulk.output, tokens.output);
        EXPECT_EQ(bulk.messages, tokens.messages);
      }
    }
  }
}

TEST(TemplateTextRuns, ReferencesAndBracesAcrossFileChunks) {
  // A reference or a brace that a chunk of a file cuts reads as one held whole.
  tarvo::test::TempDir dir;
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (const std::string& piece :
         {std::string("${name}"), std::string("@if(1){${x}}"), std::string("@if(1){ ${x} }")}) {
      // Shifts 0 to 3 put the chunk's end inside the piece: at shift 0 "${na" lies before it and
      // "me}" after it. Shift 4 starts the piece exactly on the boundary, and higher shifts start
      // it just past that.
      const std::string lead(SourceBuffer::kChunk - 4 + shift, 'a');
      const std::string path = dir.path() + "/chunk.tpt";
      // The unnamed stream is closed at the end of this statement, so the whole file is on disk
      // before the parser opens it.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << lead << piece << "|" << piece;
      const std::string expected = piece == "${name}"        ? "ann|ann"
                                   : piece == "@if(1){${x}}" ? "42|42"
                                                             : "42 |42 ";
      for (bool bulk : {true, false}) {
        SCOPED_TRACE(piece + (bulk ? " bulk" : " tokens") + " shift " + std::to_string(shift));
        TemplateParser parser(path, sampleTable());
        parser.setBulkText(bulk);
        std::string out;
        TemplateOutput output(out);
        // run() returns true on failure, so false is the good result here.
        EXPECT_FALSE(parser.run(output));
        EXPECT_EQ(out, lead + expected);
      }
    }
  }
}

}  // namespace
}  // namespace TPT
