#include "app/client/api/web_ui_hooks.h"

#include <mutex>
#include <utility>

namespace tarvo {

namespace {

struct Hooks {
  std::mutex mutex;
  std::function<void()> browsingHistoryInit;
};

Hooks& hooks() {
  static Hooks* instance = new Hooks;  // registered from static initialisers; never destroyed
  return *instance;
}

}  // namespace

void WebUiHooks::setBrowsingHistoryInit(std::function<void()> hook) {
  const std::lock_guard<std::mutex> guard(hooks().mutex);
  hooks().browsingHistoryInit = std::move(hook);
}

void WebUiHooks::initBrowsingHistory() {
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> guard(hooks().mutex);
    hook = hooks().browsingHistoryInit;
  }
  if (hook) hook();
}

}  // namespace tarvo
