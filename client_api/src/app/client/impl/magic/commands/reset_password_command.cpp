/*
 * Sends a password reset request to the portal and, when it fails, tells an unreachable host apart
 * from other failures. A reachability probe of the same host is started before the request, and
 * its result is read only after a failure, to choose the error page.
 */
#include "app/client/impl/magic/commands/reset_password_command.h"

#include <memory>
#include <string>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/common/connection/reachability_probe.h"
#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

ResetPasswordCommand::ResetPasswordCommand()
    : MagicCommand("/reset", "Reset password", "signed_up.tpt", true) {
  requiredParameters_.push_back("email");
}

bool ResetPasswordCommand::execute(MagicContext& ctx) {
  std::string host;
  // A file that is read but gives no host counts as missing, so neither the probe nor the portal
  // client gets an empty name.
  if (!ctx.readBasestationFile(host) || host.empty()) return false;
  const std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(host);
  probe->start();
  ctx.ensureSessionId();
  if (!checkParameters(ctx)) return true;

  PortalFacade facade(host);
  if (facade.portalRequestPasswordReset(ctx.variables().get("email"))) {
    return renderTemplate(ctx);
  }
  const int error = probe->isReachable() ? PORTAL_LOGIN_FAILURE : NO_INTERNET_ACCESS;
  TLOG(debug) << "Password reset request failed";
  ctx.showError(error, std::string(), std::string(), std::string());
  return true;
}

}  // namespace tarvo
