// The web UI's answer to one fetched URL: classifies it (a built-in page on the magic host, a
// page of a web UI hosted below "/tarvo/hosted_plugin/" on any host, or a device URL), finds
// the command (the registry's, the "/discover" page for an unknown path, or the device request
// controller), builds the request's MagicContext and runs the command.
//
//   std::shared_ptr<DataChunk> response;
//   std::string mimeType;
//   MagicHandler handler(url, response, postData, session);
//   if (handler.handle(mimeType) == handled) ...  // response holds the document
//
// One handler serves one request on the fetching thread; several run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/request_handler/page_urls.h"  // isHostedPluginUrl

class DataChunk;

namespace tarvo {

class PostDataReceiverInterface;
class SessionInterface;

class MagicHandler {
 public:
  // Makes the command that answers a device URL for a session (the device request
  // controller); it lives for one request.
  using DeviceControllerFactory =
      std::function<std::unique_ptr<MagicCommand>(const std::shared_ptr<SessionInterface>&)>;

  // `response` and `postData` (may be null) are the caller's and must outlive the handler.
  MagicHandler(std::string url, std::shared_ptr<DataChunk>& response,
               PostDataReceiverInterface* postData, std::shared_ptr<SessionInterface> session);
  virtual ~MagicHandler();

  // Runs the request; on `handled` the response holds the document and `mimeType` its type.
  MagicResult handle(std::string& mimeType);

  // The device request controller's maker (registered by the web UI's set-up); without one a
  // device URL fails.
  static void setDeviceControllerFactory(DeviceControllerFactory factory);

 private:
  const std::string url_;
  std::shared_ptr<DataChunk>& response_;
  PostDataReceiverInterface* const postData_;
  const std::shared_ptr<SessionInterface> session_;
};

// True when the host of `url` is exactly (case-sensitive) the configured `magicHostName`;
// false when the URL does not split.
bool isSelfUrl(const std::string& url);

// The prefix of web-UI links for the page of `url`: for a URL that does not split the
// configured `urlScheme` + "://" + `magicHostName`; with `hostedPlugin` scheme + "://" + host +
// ":" + port (443/80 for https/http, else 0 when none) + "/tarvo/hosted_plugin"; otherwise the
// URL's scheme + "://" + `magicHostName`.
std::string magicBaseUrl(const std::string& url, bool hostedPlugin);
// magicBaseUrl (url, isHostedPluginUrl (url)).
std::string magicBaseUrlOf(const std::string& url);

}  // namespace tarvo
