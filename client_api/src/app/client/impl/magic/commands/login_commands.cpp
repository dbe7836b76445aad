/*
 * Serves the login form and carries out the login its script asks for.
 * PerformLoginCommand::execute settles whether the guest is meant, checks the parameters of
 * everyone else, and calls performLogin, which tries the local profile first. When that fails with
 * CERT_ID_NOT_FOUND, createProfileAndLogin has the portal create a profile and logs in again. The
 * error code and message are handed up by reference, and execute turns them into the JSONP answer;
 * a success answers with the session token.
 */
#include "app/client/impl/magic/commands/login_commands.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <json/writer.h>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/profile_operations.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kGuest = "guest";

}  // namespace

void sendJsonp(MagicContext& ctx, const Json::Value& value) {
  std::string callback;
  ctx.variables().getIfPresent("callback", callback);
  ctx.setResponse(callback + "(" + Json::writeString(Json::StreamWriterBuilder(), value) + ")",
                  kJsonpMimeType);
}

PromptLoginCommand::PromptLoginCommand()
    : MagicCommand("/login/form", "Show the login form", "prompt_login.tpt", false) {}

bool PromptLoginCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  MagicVariables& vars = ctx.variables();
  vars.set("prev_url", path() + ctx.queryString());
  std::vector<std::string> emails = ProfileOperations::getCertificates();
  std::sort(emails.begin(), emails.end());
  if (Configuration::enablePrivateMode()) {
    // In private mode the form offers the guest profile or nothing; its presence must be looked up
    // before the list is cleared.
    const bool hasGuest = std::find(emails.begin(), emails.end(), kGuest) != emails.end();
    emails.clear();
    if (hasGuest) emails.push_back(kGuest);
  }
  vars.setList("emails", emails);
  vars.set("action", ctx.baseUrl() + "/login/execute");
  return renderTemplate(ctx);
}

PerformLoginCommand::PerformLoginCommand()
    : MagicCommand("/login/execute", "Action for logging into tarvo network", "perform_login.tpt",
                   true) {
  requiredParameters_.push_back("email");
  requiredParameters_.push_back("password");
}

bool PerformLoginCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  MagicVariables& vars = ctx.variables();
  std::string email;
  bool guest = false;
  if (vars.getIfPresent("email", email)) {
    if (email == Configuration::guestEmail()) {
      // performLogin reads the e-mail from the variables again, so the configured guest address
      // has to be replaced there and not just in the local copy.
      vars.set("email", kGuest);
      guest = true;
    } else {
      guest = email == kGuest;
    }
  }
  std::int32_t error = 0;
  std::string message;
  // The guest logs in without a password, so the check for empty parameters would turn it away.
  if (!guest) {
    std::string name;
    if (!checkParametersNotEmpty(ctx, error, name)) {
      sendJsonp(ctx, ctx.errorJson(error, name, std::string(), std::string()));
      return true;
    }
    // Zero means that no step gave a reason; a value left by the parameter check would otherwise
    // hide the generic code chosen below.
    error = 0;
  }
  if (performLogin(ctx, error, message)) {
    TLOG(trace) << "Logged in, redirecting to " << vars.get("redirect_url");
    Json::Value answer;
    answer["session_key"] = ctx.session()->getSessionToken();
    sendJsonp(ctx, answer);
    return true;
  }
  if (error == 0) error = GENERIC_LOGIN_FAIL;
  sendJsonp(ctx, ctx.errorJson(error, message, std::string(), std::string()));
  return true;
}

bool PerformLoginCommand::performLogin(MagicContext& ctx, std::int32_t& error,
                                       std::string& message) {
  MagicVariables& vars = ctx.variables();
  const std::string email = vars.get("email");
  const std::string password = vars.get("password");
  const std::shared_ptr<SessionInterface> session = ctx.session();
  if (!session) return false;
  if (session->login(email, password, error, true, nullptr, 0)) {
    TLOG(debug) << "Successfully logged in using profile " << email;
    renderTemplate(ctx);
    return true;
  }
  // Only a missing profile leads on to the portal; any other login error goes back to execute
  // unchanged.
  if (error != CERT_ID_NOT_FOUND) return false;
  // The guest profile comes with the installation, not from the portal: asking the portal to
  // sign one for "guest" with an empty password can only fail, and sends the name to the portal.
  if (email == kGuest) {
    message = "The guest profile is not installed on this computer";
    TLOG(error) << message;
    return false;
  }
  return createProfileAndLogin(ctx, error, message);
}

bool PerformLoginCommand::createProfileAndLogin(MagicContext& ctx, std::int32_t& error,
                                                std::string& message) {
  std::string host;
  if (!ctx.readBasestationFile(host)) {
    TLOG(error) << "Could not get basestation from context";
    // Here error still holds CERT_ID_NOT_FOUND from the first login, and that is what the page is
    // told.
    return false;
  }
  MagicVariables& vars = ctx.variables();
  const std::string email = vars.get("email");
  const std::string password = vars.get("password");
  PortalFacade portal(host);
  int code = 0;
  if (portal.portalCreateProfile(email, password, password, code, message)) {
    // The portal call does not log the session in, so a second login follows, and error then takes
    // the result of this try.
    if (ctx.session()->login(email, password, error, true, nullptr, 0)) return true;
    TLOG(error) << "Could not login after account creation, ec=" << error;
    return false;
  }
  // The portal reports in an int of its own; copying it lets its code, and not the earlier
  // CERT_ID_NOT_FOUND, reach the answer.
  error = code;
  TLOG(error) << "Could not create profile for existing user " << email << ", ec=" << error;
  return false;
}

}  // namespace tarvo
