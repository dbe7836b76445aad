// "/install_html_dd": a device page installs (or refreshes) its host's HTML device driver
// bundle on demand and gets {"success": ...} back. The page must carry the session's key;
// a wrong key produces no page at all.
#pragma once

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

class InstallHtmlDdCommand : public MagicCommand {
 public:
  InstallHtmlDdCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
