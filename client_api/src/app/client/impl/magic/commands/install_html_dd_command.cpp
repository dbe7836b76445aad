/*
 * Installs a host's HTML device driver bundle on request and answers with a JSONP page telling
 * whether it worked. The session key from the page variables is checked before anything is
 * installed. A descriptor made from the host, together with the user data directory, then goes to
 * GuiRepManager, whose result becomes the "success" variable of the template.
 */
#include "app/client/impl/magic/commands/install_html_dd_command.h"

#include <memory>
#include <string>

#include "app/client/impl/guirep/guirep_manager.h"
#include "app/client/impl/html_dd/html_dd_descriptor.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

InstallHtmlDdCommand::InstallHtmlDdCommand()
    : MagicCommand("/install_html_dd", "Installs html dd", "install_html_dd.tpt", true) {
  requiredParameters_.push_back("host");
  requiredParameters_.push_back("session_key");
}

bool InstallHtmlDdCommand::execute(MagicContext& ctx) {
  if (!checkParameters(ctx)) return true;
  MagicVariables& vars = ctx.variables();
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (!session || !session->checkSessionKey(vars.get("session_key"))) {
    TLOG(warn) << "Refused to install html dd: session key not accepted";
    return false;
  }
  const auto descriptor =
      createHtmlDeviceDriverDescriptor("ignore://" + vars.get("host"), std::string());
  std::string base;
  // The directory is asked for only when there is a descriptor; without either, nothing is
  // installed and the command returns false.
  if (!descriptor ||
      !CommonEnvironment::instance()->getUserDataDir(base, Configuration::dataDirName())) {
    return false;
  }
  int status = 0;
  std::string errorText;
  bool downloaded = false;
  const bool ok = GuiRepManager::instance().installBundle(base, descriptor, status, errorText,
                                                          downloaded, false);
  // A failed install still gives a page: it carries "false" and execute returns true.
  vars.set("success", ok ? "true" : "false");
  vars.get("callback");
  renderTemplate(ctx);
  ctx.setMimeType(kJsonpMimeType);
  return true;
}

}  // namespace tarvo
