// The account pages: the forms for a new client profile (portal password or invitation token),
// for a profile of an existing portal user and for signing up, and the two actions those forms
// call from script. The actions always answer in JSONP: {"profile_created": true},
// {"signup": true}, or the context's error object.
#pragma once

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

// The form check of the two actions: "email" and "password" present and non-empty (else the
// error page of MISSING_PARAMETERS / EMPTY_PARAMETER with the name, and false), then the
// password at least `minimumPasswordLength` bytes (else PASSWORD_TOO_SHORT with the minimum,
// no page).
bool validateAccountForm(const MagicCommand& command, MagicContext& ctx, int& status,
                         std::string& errorText);
// The profile step of "/install/execute": a profile signed against the invitation "token" when
// one is given, else against the portal password. False with the portal's status and text (and
// its error page); INTERNAL_ERROR "basestation.txt" when the skin names no portal host.
bool createProfileFromForm(MagicContext& ctx, int& status, std::string& errorText);
// The portal step of "/install/signup/execute"; the same base-station rule.
bool signupFromForm(MagicContext& ctx, int& status, std::string& errorText);

// "/install/form" and, through the second constructor, "/invite/form".
class PromptCreateProfileCommand : public MagicCommand {
 public:
  PromptCreateProfileCommand();
  bool execute(MagicContext& ctx) override;

 protected:
  PromptCreateProfileCommand(std::string path, std::string description, std::string templateName);
};

class PromptCreateProfileInviteCommand : public PromptCreateProfileCommand {
 public:
  PromptCreateProfileInviteCommand();
};

class PromptCreateProfileExistingUserCommand : public MagicCommand {
 public:
  PromptCreateProfileExistingUserCommand();
  bool execute(MagicContext& ctx) override;
};

class PerformCreateProfileCommand : public MagicCommand {
 public:
  PerformCreateProfileCommand();
  bool execute(MagicContext& ctx) override;
};

class PromptSignupCommand : public MagicCommand {
 public:
  PromptSignupCommand();
  bool execute(MagicContext& ctx) override;
};

class PerformSignupCommand : public MagicCommand {
 public:
  PerformSignupCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
