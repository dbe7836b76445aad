/*
 * Turns the query of an error URL into the error page. The code, the details and the retry address
 * come from the page variables and the e-mail from an active session, and all of them go to
 * showError.
 */
#include "app/client/impl/magic/commands/show_error_command.h"

#include <cstdint>
#include <string>

#include <boost/lexical_cast.hpp>

#include "app/client/impl/magic/homepage.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/common/connection/session_interface.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

ShowErrorCommand::ShowErrorCommand()
    : MagicCommand("/show_error", "Show the error page of a failed request", "", true) {
  requiredParameters_.push_back("event");
}

bool ShowErrorCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  std::string email;
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (session && session->isActive()) email = session->getEmail();
  if (email.empty()) email = "(not logged in)";

  MagicVariables& vars = ctx.variables();
  std::int32_t error = -1;
  // The whole text must be a number that fits 32 bits: "12" gives 12, while "12x" or an empty
  // value throws and leaves -1, and the page is still shown.
  try {
    error = boost::lexical_cast<std::int32_t>(vars.get("event"));
  } catch (const boost::bad_lexical_cast& e) {
    error = -1;
    TLOG(error) << "Invalid error code specified: " << e.what();
  }
  const std::string details = vars.getDecoded("details");
  const std::string retry = vars.getDecoded("retryUrl");
  std::string homepage;
  // Set before showError, so that the variable is there when the page is made.
  if (readHomepageFile(ctx, homepage)) vars.set("homepage", homepage);
  ctx.showError(error, details, email, retry);
  return true;
}

}  // namespace tarvo
