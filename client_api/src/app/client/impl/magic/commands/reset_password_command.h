// "/reset": asks the portal named by the skin's "basestation.txt" to reset an account's
// password. The portal removes nothing here: the local profile of the e-mail is removed by the
// portal client only once the portal accepted the request.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class ResetPasswordCommand : public MagicCommand {
 public:
  ResetPasswordCommand();
  // False without a base-station host (nothing checked); otherwise true with "signed_up.tpt",
  // the missing-parameter page, or the error page of PORTAL_LOGIN_FAILURE (host reachable) or
  // NO_INTERNET_ACCESS.
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
