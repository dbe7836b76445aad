// What the client layer calls in the built-in web UI, a layer above it. The web UI registers
// its hooks when it is linked in; with none registered the client layer does without.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

class HtmlDDManager;
class SessionInterface;

class WebUiHooks {
 public:
  // Start-up: makes the browsing history (it then records every host connected to).
  static void setBrowsingHistoryInit(std::function<void()> hook);
  // Runs the registered hook; nothing when none is.
  static void initBrowsingHistory();

  // Makes a session's HTML device-driver manager from its name and the session (held weakly:
  // the session owns the manager).
  using HtmlDDManagerFactory = std::function<std::shared_ptr<HtmlDDManager>(
      const std::string& name, const std::weak_ptr<SessionInterface>& session)>;
  static void setHtmlDDManagerFactory(HtmlDDManagerFactory factory);
  // The registered factory's manager; empty when none is registered.
  static std::shared_ptr<HtmlDDManager> makeHtmlDDManager(
      const std::string& name, const std::weak_ptr<SessionInterface>& session);

  // The browsing history's newest `count` hosts, newest first (the DNS pre-cacher warms them).
  using RecentHostsProvider = std::function<std::vector<std::string>(int count)>;
  static void setRecentHostsProvider(RecentHostsProvider provider);
  // The registered provider's hosts; none when no provider is registered.
  static std::vector<std::string> recentHosts(int count);
};

}  // namespace tarvo
