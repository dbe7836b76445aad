// The request handler of the client API's URL fetches: the built-in page service (WebUiHooks)
// produces every page, device pages and error pages included, and a produced response is
// handed to the caller as C heap blocks.
//
//   ApiPostDataReceiver get;
//   char* data = nullptr; int length = 0; char* mime = nullptr;
//   ApiRequestHandler handler(session, &get, url, &data, &length, &mime);
//   if (handler.handleRequest()) ...  // free(data), free(mime)
//
// The three outputs are written only when a response was produced: the document's bytes in a
// malloc'ed block (with one zero byte after them, not counted), their count, and the MIME type
// as a malloc'ed text. On failure they are left as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/client/impl/request_handler/abstract_request_handler.h"

namespace tarvo {

class PostDataReceiverInterface;

class ApiRequestHandler : public AbstractRequestHandler {
 public:
  // `postData` (not owned, never null: a GET passes a receiver without data) must outlive the
  // handler; so must the three outputs.
  ApiRequestHandler(std::shared_ptr<SessionInterface> session, PostDataReceiverInterface* postData,
                    const char* url, char** resultData, int* resultLength, char** resultMimeType,
                    ConnectionSource source = {});

  // Asks the page service for `url`; true when it produced a response (outputs written).
  bool handleMagicRequest(const std::string& url) override;
  // Logs the error and produces the error page (makeShowErrorUrl) instead.
  bool handleError(std::int32_t code, const std::string& url) override;

 private:
  PostDataReceiverInterface* const postData_;
  char** const resultData_;
  int* const resultLength_;
  char** const resultMimeType_;
};

}  // namespace tarvo
