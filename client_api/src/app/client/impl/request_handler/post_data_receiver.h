// How POST data travels with a fetched URL: the request handler hands the built-in pages a
// PostDataReceiverInterface, which a page asks whether the request is a POST and reads the data
// and its MIME type from (PostDataReceiverHelper turns them into fields).
//
//   ApiPostDataReceiver post(body, length, "application/x-www-form-urlencoded");
//   ApiRequestHandler handler(session, &post, url, &result, &resultLength, &mimeType);
//
// A receiver does not copy the caller's bytes: they must outlive it. One request's thread uses it.
#pragma once

#include <cstddef>
#include <string>

namespace tarvo {

class PostDataReceiverInterface {
 public:
  virtual ~PostDataReceiverInterface() = default;
  // 0 with a copy of the data and of the MIME type; not a POST: 7, nothing written.
  virtual int getPostData(std::string& data, std::string& mimeType) = 0;
  virtual bool isPostRequest() = 0;
  // A POST with at least one byte of data.
  virtual bool isPostDataAvailable() = 0;
};

class ApiPostDataReceiver : public PostDataReceiverInterface {
 public:
  // Status of getPostData for a request that is not a POST.
  static constexpr int kNotAPost = 7;
  // The prefix of a header line a browser may have left before the data.
  static constexpr const char* kContentTypePrefix = "Content-Type: ";

  // A GET: no data.
  ApiPostDataReceiver();
  // A POST of [data, data + length) (null data: no bytes). With an empty MIME type, data that
  // begins with "Content-Type: " and holds a CR LF pair after it gives up that line: the MIME
  // type becomes the text between the prefix and the first CR LF, the data what follows the
  // pair. Without such a pair nothing changes.
  ApiPostDataReceiver(const char* data, std::size_t length, const std::string& mimeType);

  int getPostData(std::string& data, std::string& mimeType) override;
  bool isPostRequest() override;
  bool isPostDataAvailable() override;

  // What the receiver holds after construction.
  const char* data() const { return data_; }
  std::size_t length() const { return length_; }
  const std::string& mimeType() const { return mimeType_; }

 private:
  const char* data_ = nullptr;
  std::size_t length_ = 0;
  std::string mimeType_;
  bool isPost_ = false;
};

}  // namespace tarvo
