// The web UI's page service: every fetched URL that reaches the built-in pages is answered by
// one MagicHandler. registerWebUiHooks (declared in app/client/api/web_ui_hooks.h, called by
// tarvoStartup) registers it with the client layer.
#pragma once

#include <memory>
#include <string>

class DataChunk;

namespace tarvo {

class PostDataReceiverInterface;
class SessionInterface;

// The page service: a MagicHandler's result for the URL (WebUiHooks::PageResult values).
int serveWebUiPage(const std::string& url, std::shared_ptr<DataChunk>& response,
                   PostDataReceiverInterface* postData,
                   const std::shared_ptr<SessionInterface>& session, std::string& mimeType);

}  // namespace tarvo
