// Turns one template file of the web UI into the HTML text of a page: runs the engine over it
// with the caller's page variables and include directory, or gives an HTML error page when the
// template is missing or the run reported anything.
#pragma once

#include <string>

#include "app/client/impl/tpt/symbol_table.h"

namespace TPT {

class TptTemplate {
 public:
  explicit TptTemplate(std::string path) : path_(std::move(path)) {}

  // Fills `output` with the page. The include paths are `includeDirectory` (when not empty), the
  // template's own directory and the "static" folder beside it (when it exists). A missing
  // template and every engine message give the error page, whose inserted texts are
  // HTML-escaped; the log gets them unescaped.
  void render(const SymbolTable& symbols, std::string& output,
              const std::string& includeDirectory) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The "Support" link of the error pages: to "<scheme>://<host>/prompt_submit_report" with the
// code and the details (percent-encoded) as query parameters.
std::string makeSupportLink(int errorCode, const std::string& details);

// The error page around an HTML message.
std::string errorPage(const std::string& htmlMessage);

}  // namespace TPT
