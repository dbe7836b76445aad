/*
 * Serves the account pages: the prompt commands fill page variables and render a form, and the
 * perform commands take the submitted fields, call the portal and answer with JSONP. The page
 * variables in MagicContext carry the form fields between the steps. A perform command starts a
 * reachability probe, ensures a session id, validates the form and only then contacts the portal;
 * the probe is consulted only if that fails. The return value of execute is no sign of success,
 * since true is also returned after an error has been answered.
 */
#include "app/client/impl/magic/commands/account_commands.h"

#include <cstdint>
#include <memory>

#include <json/writer.h>

#include "app/client/impl/http_client/portal_facade.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_variables.h"
#include "app/common/connection/reachability_probe.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

// Shared by the create-profile and the sign-up command, so an edit changes the description of
// both.
constexpr const char* kPerformCreateDescription =
    "Action for creating private key and profile, shows greeting and target url / login link";

// "action" and "min_password_length" of every form page.
void setFormVariables(MagicContext& ctx, const std::string& actionPath) {
  // Has to run before renderTemplate. Base URL and actionPath are joined as they are, so
  // actionPath starts with a slash.
  MagicVariables& vars = ctx.variables();
  vars.set("action", ctx.baseUrl() + actionPath);
  vars.set("min_password_length", std::to_string(Configuration::minimumPasswordLength()));
}

void answerError(MagicContext& ctx, int status, const std::string& text) {
  sendJsonp(ctx, ctx.errorJson(status, text, std::string(), std::string()));
}

// A file that is unreadable and one that yields an empty host are treated alike. `errorText` is
// then the file's name, not a sentence, and both outputs stay unchanged on success.
bool readPortalHost(MagicContext& ctx, std::string& host, int& status, std::string& errorText) {
  if (ctx.readBasestationFile(host) && !host.empty()) return true;
  TLOG(error) << "Could not read basestation.txt";
  status = INTERNAL_ERROR;
  errorText = "basestation.txt";
  return false;
}

}  // namespace

// Checks for empty parameters before the password length. `errorText` holds a bare value for the
// message: the parameter name in the first case, the required length in the second. Only the first
// case also calls showError; the caller has to answer the request in both.
bool validateAccountForm(const MagicCommand& command, MagicContext& ctx, int& status,
                         std::string& errorText) {
  std::int32_t error = 0;
  std::string name;
  if (!command.checkParametersNotEmpty(ctx, error, name)) {
    status = error;
    errorText = name;
    ctx.showError(error, name, std::string(), std::string());
    return false;
  }
  const int minimum = Configuration::minimumPasswordLength();
  const std::string password = ctx.variables().get("password");
  // The minimum > 0 test comes first because a negative setting cast to size_t would become huge
  // and reject every password. With a minimum of 8, seven bytes fail and eight pass; size() counts
  // bytes, so a non-ASCII UTF-8 character counts more than once.
  if (minimum > 0 && password.size() < static_cast<std::size_t>(minimum)) {
    status = PASSWORD_TOO_SHORT;
    errorText = std::to_string(minimum);
    return false;
  }
  return true;
}

bool createProfileFromForm(MagicContext& ctx, int& status, std::string& errorText) {
  std::string host;
  if (!readPortalHost(ctx, host, status, errorText)) return false;
  PortalFacade facade(host);
  MagicVariables& vars = ctx.variables();
  const std::string email = vars.get("email");
  const std::string password = vars.get("password");
  std::string token;
  int code = 0;
  std::string text;
  bool ok = false;
  // A token that is present but empty is treated as absent, so a form with a blank token field
  // takes the password route.
  if (vars.getIfPresent("token", token) && !token.empty()) {
    ok = facade.portalCreateTokenProfile(email, password, token, code, text);
  } else {
    // The form has one password, which is used both to protect the new key and to log in to the
    // portal.
    ok = facade.portalCreateProfile(email, password, password, code, text);
  }
  if (ok) {
    TLOG(debug) << "Profile successfully created";
    return true;
  }
  status = code;
  errorText = text;
  // Reports a portal failure through showError in addition to the outputs. A host that could not
  // be read returned earlier without this call, and signupFromForm does not make it at all.
  ctx.showError(code, text, std::string(), std::string());
  return false;
}

bool signupFromForm(MagicContext& ctx, int& status, std::string& errorText) {
  std::string host;
  if (!readPortalHost(ctx, host, status, errorText)) return false;
  PortalFacade facade(host);
  std::string sessionId;
  // Clearing drops whatever a failed call may have written. A missing session id does not stop the
  // sign-up: portalSignup leaves the field out when it is empty.
  if (!ctx.getSessionId(sessionId)) sessionId.clear();
  MagicVariables& vars = ctx.variables();
  int code = 0;
  std::string text;
  if (!facade.portalSignup(vars.get("email"), vars.get("password"), code, text, sessionId)) {
    status = code;
    errorText = text;
    return false;
  }
  TLOG(debug) << "Successfully sent signup message";
  return true;
}

PromptCreateProfileCommand::PromptCreateProfileCommand()
    : PromptCreateProfileCommand(
          "/install/form",
          "Show the form for creating a client profile (private key and certificate)",
          "prompt_create_profile.tpt") {}

// Lets a subclass supply its own path, description and template while sharing execute and the two
// required parameters.
PromptCreateProfileCommand::PromptCreateProfileCommand(std::string path, std::string description,
                                                       std::string templateName)
    : MagicCommand(std::move(path), std::move(description), std::move(templateName), true) {
  requiredParameters_.push_back("token");
  requiredParameters_.push_back("email");
}

bool PromptCreateProfileCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  setFormVariables(ctx, "/install/execute");
  // A failed parameter check ends the command before the template is rendered, yet still returns
  // true.
  if (!checkParameters(ctx)) return true;
  // Keeps the query string, so going back to this form restores the parameters it was opened with.
  ctx.variables().set("prev_url", path() + ctx.queryString());
  return renderTemplate(ctx);
}

PromptCreateProfileInviteCommand::PromptCreateProfileInviteCommand()
    : PromptCreateProfileCommand(
          "/invite/form",
          "Show the form for creating an invited client's profile (private key and certificate)",
          "prompt_create_profile_invite.tpt") {}

// Adds no required parameters, so unlike the two forms above it can be opened without a token or
// e-mail. It posts to the same action as they do.
PromptCreateProfileExistingUserCommand::PromptCreateProfileExistingUserCommand()
    : MagicCommand("/install/existing/form", "Create key/cert for existing user",
                   "prompt_create_profile_existing_user.tpt", false) {}

bool PromptCreateProfileExistingUserCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  setFormVariables(ctx, "/install/execute");
  ctx.variables().set("prev_url", ctx.baseUrl() + "/install/existing/form");
  return renderTemplate(ctx);
}

PerformCreateProfileCommand::PerformCreateProfileCommand()
    : MagicCommand("/install/execute", kPerformCreateDescription, "perform_create_profile.tpt",
                   true) {
  requiredParameters_.push_back("email");
  requiredParameters_.push_back("password");
}

bool PerformCreateProfileCommand::execute(MagicContext& ctx) {
  std::string host;
  // The one exit that returns false and sends no JSONP answer; it comes before the session id and
  // the probe are touched.
  if (!ctx.readBasestationFile(host) || host.empty()) return false;
  const std::shared_ptr<ReachabilityProbe> probe = ReachabilityProbe::create(host);
  probe->start();
  ctx.ensureSessionId();

  MagicVariables& vars = ctx.variables();
  if (!vars.has("url")) {
    std::string scheme;
    if (!urlGetScheme(ctx.urlWithSession(), scheme) || scheme.empty()) {
      scheme = Configuration::urlScheme();
    }
    vars.set("url", scheme + "://self/show_home_page");
  }

  int status = 0;
  std::string errorText;
  if (!validateAccountForm(*this, ctx, status, errorText)) {
    answerError(ctx, status, errorText);
    return true;
  }
  if (createProfileFromForm(ctx, status, errorText)) {
    const std::string email = vars.get("email");
    std::int32_t loginError = 0;
    const std::shared_ptr<SessionInterface> session = ctx.session();
    // The login is a convenience after the profile has been stored. Without a session, or when the
    // login fails, a warning is logged and the answer still says profile_created.
    if (session && session->login(email, vars.get("password"), loginError, false, nullptr, 0)) {
      TLOG(debug) << "Successfully logged in using profile " << email;
    } else {
      TLOG(warn) << "Could not log in using newly created profile";
    }
    TLOG(debug) << "PerformCreateProfileCommand succeeded";
    Json::Value answer(Json::objectValue);
    answer["profile_created"] = true;
    sendJsonp(ctx, answer);
    return true;
  }
  // Asked only after a failure, to tell a missing connection from a refusal. If the host is
  // unreachable, NO_INTERNET_ACCESS replaces the status and text collected above.
  if (!probe->isReachable()) {
    answerError(ctx, NO_INTERNET_ACCESS, std::string());
  } else {
    TLOG(debug) << "Signup/create profile failed";
    answerError(ctx, status, errorText);
  }
  return true;
}

PromptSignupCommand::PromptSignupCommand()
    : MagicCommand("/install/signup", "New user signup", "prompt_signup.tpt", false) {}

bool PromptSignupCommand::execute(MagicContext& ctx) {
  ctx.ensureSessionId();
  setFormVariables(ctx, "/install/signup/execute");
  ctx.variables().set("prev_url", ctx.baseUrl() + "/install/signup");
  return renderTemplate(ctx);
}

PerformSignupCommand::PerformSignupCommand()
    : MagicCommand("/install/signup/execute", kPerformCreateDescription, "signed_up.tpt", true) {
  requiredParameters_.push_back("email");
  requiredParameters_.push_back("password");
}

bool PerformSignupCommand::execute(MagicContext& ctx) {
  // The probe takes its host from the configuration, so it starts without the basestation file. If
  // that file cannot be read, signupFromForm fails later with INTERNAL_ERROR, which is answered
  // when the probe reports the host reachable.
  const std::shared_ptr<ReachabilityProbe> probe =
      ReachabilityProbe::create(Configuration::urlPortalHost());
  probe->start();
  ctx.ensureSessionId();
  int status = 0;
  std::string errorText;
  if (!validateAccountForm(*this, ctx, status, errorText)) {
    answerError(ctx, status, errorText);
    return true;
  }
  // Sign-up only submits the request to the portal: no key is made and no login follows, unlike in
  // PerformCreateProfileCommand.
  if (signupFromForm(ctx, status, errorText)) {
    Json::Value answer(Json::objectValue);
    answer["signup"] = true;
    sendJsonp(ctx, answer);
    TLOG(debug) << "Sent signup mail";
    return true;
  }
  if (!probe->isReachable()) {
    answerError(ctx, NO_INTERNET_ACCESS, std::string());
  } else {
    TLOG(debug) << "Signup failed";
    answerError(ctx, status, errorText);
  }
  return true;
}

}  // namespace tarvo
