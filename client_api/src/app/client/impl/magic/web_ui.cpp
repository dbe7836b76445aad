/*
 * Answers each page URL with a MagicHandler made for that one call and turns its result into the
 * hook layer's codes. Registration keeps a page service that is already set, but registers the
 * history and device hooks either way.
 */
#include "app/client/impl/magic/web_ui.h"

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/magic/history/magic_history.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/utarvo/utarvo_controller.h"

namespace tarvo {

int serveWebUiPage(const std::string& url, std::shared_ptr<DataChunk>& response,
                   PostDataReceiverInterface* postData,
                   const std::shared_ptr<SessionInterface>& session, std::string& mimeType) {
  MagicHandler handler(url, response, postData, session);
  switch (handler.handle(mimeType)) {
    case handled:
      return WebUiHooks::kHandled;
    case noCommand:
      return WebUiHooks::kNoCommand;
    // Any result other than the two above counts as a failure.
    default:
      return WebUiHooks::kFailed;
  }
}

void registerWebUiHooks() {
  // A service a host or a test put in place first stays.
  if (!WebUiHooks::hasPageService()) WebUiHooks::setPageService(serveWebUiPage);
  registerHistoryHooks();
  registerDeviceWebUi();
}

}  // namespace tarvo
