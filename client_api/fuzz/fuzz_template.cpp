// Fuzzes the template lexer and parser: random bytes run as a template over a table with a few
// scalars, an array and a hash. No crash, leak, read past the buffer or unbounded recursion on any
// input. Small directive handlers drive the parser's block operations (execute, skip, capture,
// loop bodies with a bounded number of passes) so that they are reached too. Each input runs
// twice, with runs of text read in one piece and token by token: both must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/tpt/source_buffer.h"
#include "app/client/impl/tpt/symbol_table.h"
#include "app/client/impl/tpt/template_parser.h"

namespace {

using TPT::Object;
using TPT::TemplateParser;
using TPT::TemplateToken;
using TPT::TokenKind;

int loopPasses = 0;

bool truthy(const std::vector<Object>& values) {
  return !values.empty() && values[0].isScalar() && TPT::integerValue(values[0].scalarText()) != 0;
}

void directive(TemplateParser& parser, const TemplateToken& token) {
  switch (token.kind) {
    case TokenKind::If: {
      std::vector<Object> values;
      if (!parser.readParams(values)) return;
      if (truthy(values)) {
        parser.executeBlock();
      } else {
        parser.skipBlock();
      }
      return;
    }
    case TokenKind::While: {
      const auto start = parser.lexer().mark();
      // Nested loops would multiply their passes: the whole input gets a budget.
      for (int pass = 0; pass < 3 && loopPasses > 0; ++pass, --loopPasses) {
        parser.lexer().reset(start);
        std::vector<Object> values;
        if (!parser.readParams(values)) return;
        if (!truthy(values) || !parser.executeLoopBody()) break;
      }
      parser.lexer().reset(start);
      TPT::quietDirectiveHooks()->directive(parser, token);
      return;
    }
    case TokenKind::Set: {
      std::string name;
      std::vector<Object> values;
      if (!parser.readParamsWithName(name, values)) return;
      const Object::Ptr target = parser.symbols().lookupOrCreate(name);
      if (target && !values.empty()) *target = values[0];
      return;
    }
    case TokenKind::Pop: {
      std::vector<std::string> names;
      parser.readNameList(names);
      return;
    }
    case TokenKind::Macro: {
      std::vector<std::string> names;
      std::string body;
      int line = 0;
      if (parser.readNameList(names) && !parser.captureBlock(body, line)) {
        parser.report("Expected macro body {}");
      }
      return;
    }
    default:
      TPT::quietDirectiveHooks()->directive(parser, token);
  }
}

// A fresh table per input: the parser shares its values, which templates may change.
TPT::SymbolTable table() {
  TPT::SymbolTable t;
  t.set("x", "42");
  t.set("name", "ann");
  t.set("i", "1");
  t.set("list", std::vector<std::string>{"a", "b", "c"});
  t.set("user", std::map<std::string, std::string>{{"name", "ann"}, {"age", "7"}});
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto hooks = [] {
    auto made = std::make_shared<TPT::DirectiveHooks>(*TPT::quietDirectiveHooks());
    made->directive = directive;
    return std::shared_ptr<const TPT::DirectiveHooks>(made);
  }();
  // The same template read token by token must give the same output and messages.
  std::string outputs[2];
  std::vector<std::string> errors[2];
  for (int bulk = 0; bulk < 2; ++bulk) {
    loopPasses = 64;
    auto buffer = TPT::SourceBuffer::fromMemory(reinterpret_cast<const char*>(data), size);
    TemplateParser parser(*buffer, table());
    parser.setHooks(hooks);
    parser.setBulkText(bulk == 1);
    outputs[bulk] = parser.run();
    // The error list and the run's result agree, and every message names its line.
    if (parser.getErrors(errors[bulk]) != !errors[bulk].empty()) std::abort();
    for (const std::string& message : errors[bulk]) {
      if (message.find(" at line ") == std::string::npos) std::abort();
    }
  }
  if (outputs[0] != outputs[1] || errors[0] != errors[1]) std::abort();
  return 0;
}
