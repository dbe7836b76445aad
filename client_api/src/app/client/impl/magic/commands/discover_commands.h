// The start page and the small settings of the web UI: "/discover" (devices found on the local
// network, the home page and the newest hosts of the browsing history), "/discover_acl" (the
// same behind a login), "/set_lang", "/set_home_page", "/show_template", and three commands
// that answer with a skin image: "/show_image", "/feature_enabled" and "/history_add".
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command.h"

namespace tarvo {

// Where the start page gets its device ids: local discovery, or a test's list. Set an empty
// function to return to local discovery.
using DeviceDiscoverySeam = std::function<std::vector<std::string>()>;
void setDeviceDiscoverySeamForTesting(DeviceDiscoverySeam seam);

class DiscoverCommand : public MagicCommand {
 public:
  DiscoverCommand();
  bool execute(MagicContext& ctx) override;
};

class DiscoverWithAclCommand : public MagicCommand {
 public:
  // The marker the page gets in "acl".
  static constexpr const char* kAclMarker = "mirv";
  DiscoverWithAclCommand();
  bool execute(MagicContext& ctx) override;
};

class SetLanguageCommand : public MagicCommand {
 public:
  SetLanguageCommand();
  bool execute(MagicContext& ctx) override;
};

class SetHomePageCommand : public MagicCommand {
 public:
  SetHomePageCommand();
  bool execute(MagicContext& ctx) override;
};

class ShowTemplateMagicCommand : public MagicCommand {
 public:
  ShowTemplateMagicCommand();
  bool execute(MagicContext& ctx) override;
};

class ShowImageCommand : public MagicCommand {
 public:
  ShowImageCommand();
  bool execute(MagicContext& ctx) override;
};

class FeatureEnabledCommand : public MagicCommand {
 public:
  // The feature set is fixed here ("sso" when single sign-on is configured, "foo" always).
  FeatureEnabledCommand();
  bool execute(MagicContext& ctx) override;

 private:
  std::set<std::string> enabledFeatures_;
};

class HistoryAddCommand : public MagicCommand {
 public:
  HistoryAddCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace tarvo
