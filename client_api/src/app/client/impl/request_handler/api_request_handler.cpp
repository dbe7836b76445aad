/*
 * Turns the page service's answer into three C outputs, or into false. The base class's
 * handleRequest calls in here; handleError only builds an error page URL and sends it through
 * handleMagicRequest, so a delivered error page counts as a produced response. The outputs are
 * assigned last, after every step that can fail, so a caller never gets a partial result.
 */
#include "app/client/impl/request_handler/api_request_handler.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/request_handler/page_urls.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "base/log.h"
#include "util/data_chunk.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

ApiRequestHandler::ApiRequestHandler(std::shared_ptr<SessionInterface> session,
                                     PostDataReceiverInterface* postData, const char* url,
                                     char** resultData, int* resultLength, char** resultMimeType,
                                     ConnectionSource source)
    : AbstractRequestHandler(std::move(session), url, std::move(source)),
      postData_(postData),
      resultData_(resultData),
      resultLength_(resultLength),
      resultMimeType_(resultMimeType) {}

bool ApiRequestHandler::handleMagicRequest(const std::string& url) {
  if (postData_ != nullptr) {
    const bool isPost = postData_->isPostRequest();
    const bool available = postData_->isPostDataAvailable();
    TLOG(trace) << "Handling magic API request " << url << ", post method? " << isPost
                << ", post data available? " << available;
  } else {
    TLOG(trace) << "Handling magic API get request " << url;
  }
  std::shared_ptr<DataChunk> response;
  std::string mimeType;
  // Only kHandled goes on to the copying below; response and mimeType are then expected to be
  // filled.
  const int result = WebUiHooks::handlePage(url, response, postData_, session_, mimeType);
  switch (result) {
    case WebUiHooks::kNotBuiltIn:
      TLOG(warn) << "Assertion failed - should have checked if url was magic before invoke "
                    "handleMagicRequest";
      return false;
    case WebUiHooks::kHandled:
      break;
    case WebUiHooks::kNoCommand:
      TLOG(warn) << "Invalid magic URL: " << url;
      return false;
    default:
      TLOG(error) << "Handling of magic URL " << url << " failed";
      return false;
  }
  // A null response is a failure even after kHandled, while an empty one succeeds with length 0.
  const std::uint32_t length = response ? response->length() : 0;
  // The length is handed out as an int, so anything above its maximum (2147483647 for 32 bits) is
  // refused.
  if (!response || length > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    TLOG(error) << "Handling of magic URL " << url << " failed";
    return false;
  }
  // A 5 byte response takes 6 bytes and reports 5. The size is at least 1, so null can only mean
  // that the allocation failed.
  auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  char* mime = ::strdup(mimeType.c_str());
  if (data == nullptr || mime == nullptr) {
    // free ignores null, so this covers either or both allocations having failed.
    std::free(data);
    std::free(mime);
    TLOG(error) << "Handling of magic URL " << url << " failed";
    return false;
  }
  if (length != 0) std::memcpy(data, response->data(), length);
  data[length] = '\0';
  TLOG(debug) << "Successfully handled magic URL " << url
              << ", mimetype of generated response: " << mimeType;
  *resultData_ = data;
  *resultLength_ = static_cast<int>(length);
  *resultMimeType_ = mime;
  return true;
}

bool ApiRequestHandler::handleError(std::int32_t code, const std::string& url) {
  TLOG(error) << "An error occurred when handling url " << url << ": " << code;
  // This cannot loop: handleMagicRequest does not call handleError, so a failing error page just
  // gives false.
  return handleMagicRequest(makeShowErrorUrl(code, url));
}

}  // namespace tarvo
