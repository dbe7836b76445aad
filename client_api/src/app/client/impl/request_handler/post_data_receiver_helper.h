// Turns the POST data of a request into fields for a built-in page: reads data and MIME type
// from the request's receiver, drops an HTTP header block a browser may have sent before the
// body, and parses the body by its MIME type (parsePostBody, util/http_utils.h). The data is
// never logged.
#pragma once

#include "util/http_utils.h"

namespace tarvo {

class PostDataReceiverInterface;

class PostDataReceiverHelper {
 public:
  // parsePostData's results besides the receiver's own statuses.
  static constexpr int kOk = 0;
  static constexpr int kNoMimeType = 4;
  static constexpr int kNotParsable = 5;

  // `receiver` (not owned) must outlive the helper; null reads as a request without POST.
  explicit PostDataReceiverHelper(PostDataReceiverInterface* receiver) : receiver_(receiver) {}

  // 0 with the body's fields added to `params` (a field replaces a value of the same name);
  // the receiver's status when it has no data (7 for a GET); 4 for an empty MIME type; 5 when
  // the data has line breaks but no blank line ending a header block, or the body does not
  // parse (params unchanged then).
  int parsePostData(ParameterMap& params);

  // The body of `data`: all of it when it holds neither CR nor LF or begins with "--" (a
  // multipart body's first delimiter), else what follows the first blank line (two LFs with only
  // CRs between them). False when there is no blank line.
  static bool stripHttpHeader(const std::string& data, std::string& body);

 private:
  PostDataReceiverInterface* receiver_;
};

}  // namespace tarvo
