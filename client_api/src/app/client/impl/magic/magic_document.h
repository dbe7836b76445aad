// One rendering of a web-UI template: saves the request's page variables for its web session,
// fills the template engine's symbol table with them and the library's own "_" variables, runs
// the template and sends the text to the context as "text/html". Made on the stack by
// MagicContext::renderTemplate.
#pragma once

#include <string>

#include "app/client/impl/tpt/tpt_template.h"

namespace TPT {
class SymbolTable;
}

namespace tarvo {

class MagicContext;

class MagicDocument {
 public:
  MagicDocument(MagicContext& context, const std::string& templatePath, std::string includeDir);

  // Renders into the context's response (the template wrapper's error page when the template
  // is missing or faulty).
  void render();
  // Every scalar page variable, then the library-defined variables, then the tables and lists.
  void fillSymbols(TPT::SymbolTable& symbols);

 private:
  MagicContext& context_;
  TPT::TptTemplate template_;
  std::string includeDir_;
};

}  // namespace tarvo
