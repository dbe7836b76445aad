// What the client layer calls in the built-in web UI, a layer above it. The web UI registers
// its hooks when it is linked in; with none registered the client layer does without.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DataChunk;

namespace tarvo {

class HtmlDDManager;
class PostDataReceiverInterface;
class SessionInterface;

class WebUiHooks {
 public:
  // Start-up: makes the browsing history (it then records every host connected to).
  static void setBrowsingHistoryInit(std::function<void()> hook);
  // Runs the registered hook; nothing when none is.
  static void initBrowsingHistory();
  // Whether a start-up hook is registered.
  static bool hasBrowsingHistoryInit();

  // Makes a session's HTML device-driver manager from its name and the session (held weakly:
  // the session owns the manager).
  using HtmlDDManagerFactory = std::function<std::shared_ptr<HtmlDDManager>(
      const std::string& name, const std::weak_ptr<SessionInterface>& session)>;
  static void setHtmlDDManagerFactory(HtmlDDManagerFactory factory);
  // The registered factory's manager; empty when none is registered.
  static std::shared_ptr<HtmlDDManager> makeHtmlDDManager(
      const std::string& name, const std::weak_ptr<SessionInterface>& session);

  // The built-in page service: produces the response to one fetched URL of a session. It gets
  // the URL, the slot for the response, the request's POST data (never null; a GET has none)
  // and the session, and answers a PageResult; on kHandled the slot holds the document and
  // `mimeType` its MIME type. Runs on the fetching thread, several at once.
  enum PageResult : int {
    kNotBuiltIn = 0,  // not a URL of the built-in pages
    kHandled = 1,     // a response was produced
    kNoCommand = 2,   // no command answers the URL
    kFailed = 3,      // the command or its rendering failed
  };
  using PageService =
      std::function<int(const std::string& url, std::shared_ptr<DataChunk>& response,
                        PostDataReceiverInterface* postData,
                        const std::shared_ptr<SessionInterface>& session, std::string& mimeType)>;
  static void setPageService(PageService service);
  // Whether a page service is registered.
  static bool hasPageService();
  // The registered service's answer; kNotBuiltIn when none is registered.
  static int handlePage(const std::string& url, std::shared_ptr<DataChunk>& response,
                        PostDataReceiverInterface* postData,
                        const std::shared_ptr<SessionInterface>& session, std::string& mimeType);

  // The browsing history's newest `count` hosts, newest first (the DNS pre-cacher warms them).
  using RecentHostsProvider = std::function<std::vector<std::string>(int count)>;
  static void setRecentHostsProvider(RecentHostsProvider provider);
  // Whether a provider is registered.
  static bool hasRecentHostsProvider();
  // The registered provider's hosts; none when no provider is registered.
  static std::vector<std::string> recentHosts(int count);
};

// Registers the web UI's hooks (its page service, and the other web-UI services as they come)
// where none is registered yet. Defined by the web UI (app/client/impl/magic/web_ui.cpp);
// tarvoStartup calls it, and tests that use the web UI call it in their set-up. Hooks are not
// registered from static initialisers: the linker drops unreferenced objects of a static
// library.
void registerWebUiHooks();

}  // namespace tarvo
