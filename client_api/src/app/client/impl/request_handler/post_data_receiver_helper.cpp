/*
 * Fetches a request's data and MIME type from the receiver, cuts off a leading header block and
 * passes the body to the parser for that type. The steps run in that order and the first that
 * fails decides the returned status, so the map is touched only by the last one.
 */
#include "app/client/impl/request_handler/post_data_receiver_helper.h"

#include <string>

#include "app/client/impl/request_handler/post_data_receiver.h"
#include "base/log.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

bool PostDataReceiverHelper::stripHttpHeader(const std::string& data, std::string& body) {
  // A multipart body begins with its first delimiter ("--" and the boundary); the headers of
  // its parts are no HTTP header block.
  if (data.find_first_of("\r\n") == std::string::npos || data.compare(0, 2, "--") == 0) {
    body = data;
    return true;
  }
  // Counts LFs since the last byte that was neither CR nor LF. For "A: b", CR LF CR LF, "x=1" the
  // second CR keeps the count at 1, the second LF makes it 2 and the body is "x=1".
  int lineFeeds = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (++lineFeeds == 2) {
        body = data.substr(i + 1);
        return true;
      }
    } else if (c != '\r') {
      lineFeeds = 0;
    }
  }
  return false;
}

int PostDataReceiverHelper::parsePostData(ParameterMap& params) {
  std::string data;
  std::string mimeType;
  const int status = receiver_ != nullptr ? receiver_->getPostData(data, mimeType)
                                          : ApiPostDataReceiver::kNotAPost;
  if (status != 0) {
    TLOG(error) << "Failure when receiving post data from browser, status=" << status;
    return status;
  }
  if (mimeType.empty()) {
    TLOG(error) << "MIME type was empty";
    return kNoMimeType;
  }
  TLOG(debug) << "Got POST request of size " << data.size() << " and MIME type " << mimeType
              << ", parsing it";
  std::string body;
  if (!stripHttpHeader(data, body)) {
    TLOG(error) << "Could not strip HTTP header from form data";
    return kNotParsable;
  }
  const bool ok = parsePostBody(body, mimeType, params);  // params unchanged on failure
  TLOG(trace) << "Parsed post data into map with " << params.size() << " entries";
  return ok ? kOk : kNotParsable;
}

}  // namespace tarvo
