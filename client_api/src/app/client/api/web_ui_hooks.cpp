/*
 * Keeps four optional callbacks in one process-wide record and runs them for callers that need not
 * know who set them. Setters and queries work under the record's single mutex. A call copies its
 * callback under that mutex, releases it and only then runs the copy, so a slow page does not hold
 * up other threads and a callback may use these functions itself. An empty slot gives a neutral
 * result instead of an error.
 */
#include "app/client/api/web_ui_hooks.h"

#include <mutex>
#include <utility>

namespace tarvo {

namespace {

struct Hooks {
  std::mutex mutex;
  std::function<void()> browsingHistoryInit;
  WebUiHooks::HtmlDDManagerFactory htmlDDManagerFactory;
  WebUiHooks::RecentHostsProvider recentHostsProvider;
  WebUiHooks::PageService pageService;
};

// The first caller creates the record, and concurrent first calls wait until it exists. Threads
// still running at process exit therefore find the mutex intact.
Hooks& hooks() {
  static Hooks* instance = new Hooks;  // registered from static initialisers; never destroyed
  return *instance;
}

}  // namespace

void WebUiHooks::setBrowsingHistoryInit(std::function<void()> hook) {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  // An empty function clears the slot. A call that has already taken its copy still runs the old
  // hook, so what a hook captures must outlive its replacement.
  hooks().browsingHistoryInit = std::move(hook);
}

bool WebUiHooks::hasBrowsingHistoryInit() {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  return static_cast<bool>(hooks().browsingHistoryInit);
}

void WebUiHooks::initBrowsingHistory() {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> guard(hooks().mutex);
    hook = hooks().browsingHistoryInit;
  }
  if (hook) hook();
}

void WebUiHooks::setHtmlDDManagerFactory(HtmlDDManagerFactory factory) {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  hooks().htmlDDManagerFactory = std::move(factory);
}

std::shared_ptr<HtmlDDManager> WebUiHooks::makeHtmlDDManager(
    const std::string& name, const std::weak_ptr<SessionInterface>& session) {
  HtmlDDManagerFactory factory;
  {
    const std::lock_guard<std::mutex> guard(hooks().mutex);
    factory = hooks().htmlDDManagerFactory;
  }
  if (!factory) return nullptr;
  return factory(name, session);
}

void WebUiHooks::setPageService(PageService service) {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  hooks().pageService = std::move(service);
}

bool WebUiHooks::hasPageService() {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  return static_cast<bool>(hooks().pageService);
}

int WebUiHooks::handlePage(const std::string& url, std::shared_ptr<DataChunk>& response,
                           PostDataReceiverInterface* postData,
                           const std::shared_ptr<SessionInterface>& session,
                           std::string& mimeType) {
  PageService service;
  {
    const std::lock_guard<std::mutex> guard(hooks().mutex);
    service = hooks().pageService;
  }
  // Leaves `response` and `mimeType` as the caller passed them.
  if (!service) return kNotBuiltIn;
  return service(url, response, postData, session, mimeType);
}

void WebUiHooks::setRecentHostsProvider(RecentHostsProvider provider) {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  hooks().recentHostsProvider = std::move(provider);
}

bool WebUiHooks::hasRecentHostsProvider() {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  return static_cast<bool>(hooks().recentHostsProvider);
}

std::vector<std::string> WebUiHooks::recentHosts(int count) {
  RecentHostsProvider provider;
  {
    const std::lock_guard<std::mutex> guard(hooks().mutex);
    provider = hooks().recentHostsProvider;
  }
  if (!provider) return {};
  // The provider gets `count` as given; a longer list is not trimmed here.
  return provider(count);
}

}  // namespace tarvo
