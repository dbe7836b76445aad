// "/show_home_page": sends the browser to the user's home page (the data directory's
// "homepage.txt", else the skin's), or to the discovery page when there is none.
#pragma once

#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class ShowHomePageCommand : public MagicCommand {
 public:
  ShowHomePageCommand();
  // Always true.
  bool execute(MagicContext& ctx) override;
};

// Whether the page variable "session_key" may travel to `target`: only to the web UI itself
// (the magic host or the request's own host) or to a URL of the configured scheme, never to
// another web host.
bool mayCarrySessionKey(MagicContext& ctx, const std::string& target);

}  // namespace tarvo
