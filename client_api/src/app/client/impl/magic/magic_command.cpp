/*
 * Keeps a web-UI command's fixed texts and checks a request's page variables against the names the
 * command requires. The checks build on one another: presence first, then, in the stricter form, a
 * value for each name. On failure the error code and the offending name are left in the caller's
 * variables.
 */
#include "app/client/impl/magic/magic_command.h"

#include <utility>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "base/error_catalogue.h"

namespace tarvo {

MagicCommand::MagicCommand(std::string path, std::string description, std::string templateName,
                           bool hidden)
    : path_(std::move(path)),
      description_(std::move(description)),
      templateName_(std::move(templateName)),
      hidden_(hidden) {}

bool MagicCommand::renderTemplate(MagicContext& ctx) const {
  ctx.renderTemplate(templateName_);
  return true;
}

bool MagicCommand::hasParameters(MagicContext& ctx, std::int32_t& error, std::string& name) const {
  if (ctx.variables().firstMissing(requiredParameters_, name)) return true;
  error = MISSING_PARAMETERS;
  return false;
}

bool MagicCommand::checkParameters(MagicContext& ctx) const {
  std::int32_t error = 0;
  std::string name;
  if (hasParameters(ctx, error, name)) return true;
  ctx.showError(error, name, std::string(), std::string());
  return false;
}

// Presence is settled for the whole list before any value is looked at. With "a" and "b" required,
// "a" sent empty and "b" absent, the result is MISSING_PARAMETERS for "b", not EMPTY_PARAMETER for
// "a".
bool MagicCommand::checkParametersNotEmpty(MagicContext& ctx, std::int32_t& error,
                                           std::string& name) const {
  if (!hasParameters(ctx, error, name)) return false;
  if (ctx.variables().firstEmpty(requiredParameters_, name)) return true;
  error = EMPTY_PARAMETER;
  return false;
}

}  // namespace tarvo
