// "/login/form" and "/login/execute": the login page with the profiles stored on this machine,
// and the action its script calls, answered in JSONP. An e-mail without a local profile gets
// one made through the portal of the skin's "basestation.txt". The "guest" profile (also
// reached through the configured `guestEmail`) logs in without a password.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

// The callback + "(" + the JSON text of value + ")" as "text/html" (the callback is the page
// variable "callback", already cleaned by the context; empty when absent).
void sendJsonp(MagicContext& ctx, const Json::Value& value);

class PromptLoginCommand : public MagicCommand {
 public:
  PromptLoginCommand();
  // Always true.
  bool execute(MagicContext& ctx) override;
};

class PerformLoginCommand : public MagicCommand {
 public:
  PerformLoginCommand();
  // Always true: success and failure are told in the JSONP answer.
  bool execute(MagicContext& ctx) override;
  // Logs the session in with "email" and "password" (a logged-in session first logs out);
  // without a local profile, createProfileAndLogin.
  bool performLogin(MagicContext& ctx, std::int32_t& error, std::string& message);
  bool createProfileAndLogin(MagicContext& ctx, std::int32_t& error, std::string& message);
};

}  // namespace tarvo
