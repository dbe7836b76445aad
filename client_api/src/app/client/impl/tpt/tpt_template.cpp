/*
 * Renders a template file to HTML and replaces the result with an error page when the file is
 * missing or the parser reports errors. render checks the file, gives the parser its include
 * paths, runs it into a local string and hands that string over only after a run without errors.
 * Error texts are built in two forms, escaped for the page and plain for the log.
 */
#include "app/client/impl/tpt/tpt_template.h"

#include <filesystem>
#include <vector>

#include "app/client/impl/tpt/builtin_functions.h"
#include "app/client/impl/tpt/template_parser.h"
#include "base/configuration.h"
#include "base/file_state.h"
#include "base/log.h"
#include "util/http_utils.h"

TARVO_LOG_MODULE(BROWSER)

namespace TPT {
namespace {

namespace fs = std::filesystem;

// The error page; `logMessage` is the message as the log gets it (unescaped).
void fail(std::string& output, const std::string& htmlMessage, const std::string& logMessage) {
  // The assignment drops whatever the caller's string held, and it comes first because the log
  // line prints the finished page.
  output = errorPage(htmlMessage);
  TLOG(error) << "Template error: " << logMessage << " - document was:\n" << output;
}

}  // namespace

// The message goes in as markup, so callers escape file names and engine texts before they pass
// them.
std::string errorPage(const std::string& htmlMessage) {
  return "<html><body><h1>An error occurred</h1><p>" + htmlMessage +
         "</p><p>Please contact your device vendor for support and report this error. <a "
         "href=\"javascript:history.back()\">Go back</a> or <a href=\"tarvo://self/discover\">"
         "check for local devices</a>.";
}

std::string makeSupportLink(int errorCode, const std::string& details) {
  const std::string base = std::string(tarvo::Configuration::urlScheme()) + "://" +
                           std::string(tarvo::Configuration::magicHostName());
  // Encoding keeps a character such as "&" in the details from starting another query parameter.
  return "<a href=\"" + base + "/prompt_submit_report?error_code=" + std::to_string(errorCode) +
         "&details=" + tarvo::urlEncode(details) + "\">Support</a>";
}

void TptTemplate::render(const SymbolTable& symbols, std::string& output,
                         const std::string& includeDirectory) const {
  const tarvo::FileState state = tarvo::FileState::of(path_);
  if (!state.exists) {
    const std::string message = "Could not find template: " + path_;
    fail(output, "Could not find template: " + htmlEscape(path_), message);
    return;
  }
  TemplateParser parser(SourceBuffer::fromFile(path_, state), symbols);
  if (!includeDirectory.empty()) parser.addIncludePath(includeDirectory);
  const fs::path directory = fs::path(path_).parent_path();
  // A bare file name has an empty parent path. For "page.tpt" this gives "." and below
  // "../static"; for "web/tpt/page.tpt" it gives "web/tpt" and "web/static".
  const std::string own = directory.empty() ? std::string(".") : directory.string();
  parser.addIncludePath(own);
  const fs::path statics =
      (directory.empty() ? fs::path("..") : directory.parent_path()) / "static";
  // Looked at only when an include is not found before it.
  parser.addIncludePath(statics.string(), true);
  if (TLOG_ENABLED(debug)) {
    TLOG(debug) << "Rendering TPT document: " << path_ << ", include path: [" << includeDirectory
                << "], [" << own << "]";
  }
  // Kept apart from the caller's string so that the partial text of a failed run is dropped.
  std::string text;
  TemplateOutput out(text);
  parser.run(out);
  std::vector<std::string> errors;
  if (!parser.getErrors(errors)) {
    output = std::move(text);
    return;
  }
  // Both texts must grow in step: html has the path and entries escaped, raw has them as reported.
  std::string html = "Error(s) when patching template " + htmlEscape(path_) + ": <p><ul>";
  std::string raw = "Error(s) when patching template " + path_ + ": <p><ul>";
  for (const std::string& entry : errors) {
    TLOG(error) << "Error when patching TPT template: " << entry;
    html += "<li>" + htmlEscape(entry) + "</li>";
    raw += "<li>" + entry + "</li>";
  }
  html += "</ul></p>";
  raw += "</ul></p>";
  fail(output, html, raw);
}

}  // namespace TPT
