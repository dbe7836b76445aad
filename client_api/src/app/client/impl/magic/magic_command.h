// The base of every web-UI command: one instance per path lives in the command registry and
// answers every request for that path through the request's MagicContext. Commands hold no
// per-request state, so one instance serves several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

class MagicContext;

// What MagicHandler::handle reports.
enum MagicResult : int {
  handled = 1,    // a command ran, succeeded and set the MIME type of its response
  noCommand = 2,  // no command answers the path, not even the default page
  failed = 3,     // the command reported failure, or succeeded without a MIME type
};

class MagicCommand {
 public:
  // Empty texts, visible, no required parameters (the device request controller's form).
  MagicCommand() = default;
  MagicCommand(std::string path, std::string description, std::string templateName, bool hidden);
  virtual ~MagicCommand() = default;
  MagicCommand(const MagicCommand&) = delete;
  MagicCommand& operator=(const MagicCommand&) = delete;

  // Answers the request through `ctx`. True when a response (page, error page or JSON) was
  // produced; false when the request is to be reported as failed.
  virtual bool execute(MagicContext& ctx) = 0;

  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }
  const std::string& templateName() const { return templateName_; }
  bool isHidden() const { return hidden_; }
  const std::vector<std::string>& requiredParameters() const { return requiredParameters_; }

  // Renders the command's own template into the response; always true.
  bool renderTemplate(MagicContext& ctx) const;
  // True when every required parameter is a page variable; else error 2000002
  // (MISSING_PARAMETERS) and the first missing name, in list order.
  bool hasParameters(MagicContext& ctx, std::int32_t& error, std::string& name) const;
  // hasParameters; when it fails the error page for the error and the name is the answer and
  // the result is false (the command then returns true: a page was produced).
  bool checkParameters(MagicContext& ctx) const;
  // hasParameters, then every required value must be non-empty: the first empty one gives
  // error 2000064 (EMPTY_PARAMETER) and its name. Shows no page.
  bool checkParametersNotEmpty(MagicContext& ctx, std::int32_t& error, std::string& name) const;

 protected:
  const std::string path_;
  const std::string description_;
  const std::string templateName_;
  const bool hidden_ = false;
  // Filled by the derived class's constructor, in a fixed order.
  std::vector<std::string> requiredParameters_;
};

}  // namespace tarvo
