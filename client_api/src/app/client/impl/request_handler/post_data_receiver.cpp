/*
 * Holds the bytes and MIME type of one request for the page that reads them; whether it is a POST
 * is fixed by the constructor used. The three query methods only read that state, so they may be
 * called repeatedly and in any order.
 */
#include "app/client/impl/request_handler/post_data_receiver.h"

#include <cstring>

#include "base/log.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

ApiPostDataReceiver::ApiPostDataReceiver() = default;

ApiPostDataReceiver::ApiPostDataReceiver(const char* data, std::size_t length,
                                         const std::string& mimeType)
    : data_(data), length_(data != nullptr ? length : 0), mimeType_(mimeType), isPost_(true) {
  const std::size_t prefixLength = std::strlen(kContentTypePrefix);
  if (!mimeType_.empty() || length_ < prefixLength ||
      std::memcmp(data_, kContentTypePrefix, prefixLength) != 0) {
    return;
  }
  // Example: "Content-Type: a/b", CR LF, "x=1" is 22 bytes. The scan starts at 14 and finds the CR
  // at 17, so the type becomes "a/b", the data moves on by 19 and 3 bytes remain.
  for (std::size_t i = prefixLength; i + 1 < length_; ++i) {
    if (data_[i] == '\r' && data_[i + 1] == '\n') {
      mimeType_.assign(data_ + prefixLength, i - prefixLength);
      data_ += i + 2;
      length_ -= i + 2;
      return;
    }
  }
}

int ApiPostDataReceiver::getPostData(std::string& data, std::string& mimeType) {
  if (!isPost_) return kNotAPost;
  data.assign(data_ != nullptr ? data_ : "", length_);
  mimeType = mimeType_;
  return 0;
}

bool ApiPostDataReceiver::isPostRequest() {
  TLOG(trace) << "API post data receiver - isPostRquest?" << (isPost_ ? "yes" : "no");
  return isPost_;
}

bool ApiPostDataReceiver::isPostDataAvailable() {
  TLOG(trace) << "API post data receiver - isPostRquest?" << (isPost_ ? "yes" : "no")
              << ", len=" << length_;
  return isPost_ && length_ != 0;
}

}  // namespace tarvo
