// Shared set-up of the template engine tests: a table with a few variables of every kind, and a
// run of a template text that gives its output and messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_parser.h"

namespace TPT {
namespace test {

// x = 42, name = ann, i = 2, n = 3, row3 = r3, blank = "", list = [a, b, c],
// user = {name: ann}, grid = [[1, 2], [3, 4]], people = [{name: bo}].
inline SymbolTable sampleTable() {
  SymbolTable table;
  table.set("x", "42");
  table.set("name", "ann");
  table.set("i", "2");
  table.set("n", "3");
  table.set("row3", "r3");
  table.set("blank", "");
  table.set("list", std::vector<std::string>{"a", "b", "c"});
  table.set("user", std::map<std::string, std::string>{{"name", "ann"}});
  table.set("grid[0]", std::vector<std::string>{"1", "2"});
  table.set("grid[1]", std::vector<std::string>{"3", "4"});
  table.set("people[0].name", "bo");
  return table;
}

struct Rendered {
  std::string output;
  std::vector<std::string> messages;
  bool failed = false;
};

// Runs `text` as a template over a copy of `table`; `prepare` may register hooks or functions.
template <class Prepare>
Rendered render(const std::string& text, const SymbolTable& table, Prepare&& prepare) {
  auto buffer = SourceBuffer::fromMemory(text);
  TemplateParser parser(*buffer, table);
  prepare(parser);
  Rendered result;
  TemplateOutput out(result.output);
  result.failed = parser.run(out);
  parser.getErrors(result.messages);
  return result;
}

inline Rendered render(const std::string& text, const SymbolTable& table = sampleTable()) {
  return render(text, table, [](TemplateParser&) {});
}

// One row of a table of templates: what it shows, the template, its output and its messages.
struct Case {
  const char* what;
  std::string input;
  std::string output;
  std::vector<std::string> messages;
};

// Runs each case over the sample table and compares output and messages.
inline void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rendered result = render(c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.messages, c.messages);
  }
}

}  // namespace test
}  // namespace TPT
