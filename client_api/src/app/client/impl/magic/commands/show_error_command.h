// "/show_error": the error page of a failed fetch. The request handler of the client layer
// fetches makeShowErrorUrl (code, failed URL) in place of a failed URL; this command turns the
// query ("event", "details", "retryUrl") back into MagicContext::showError.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class ShowErrorCommand : public MagicCommand {
 public:
  ShowErrorCommand();
  // Always true (a missing "event" gives the "Parameter Missing" page).
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
