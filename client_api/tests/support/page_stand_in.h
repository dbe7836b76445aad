// A stand-in for the built-in page service: registered with WebUiHooks while it lives, it
// records every request it gets (a POST's data, MIME type and parsed fields included) and
// answers each with the result set for it (a page of its own making for 1).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/api/web_ui_hooks.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/request_handler/post_data_receiver_helper.h"
#include "util/data_chunk.h"

namespace tarvo::test {

class PageStandIn {
 public:
  struct Request {
    std::string url;
    PostDataReceiverInterface* postData = nullptr;
    bool isPost = false;
    std::shared_ptr<SessionInterface> session;
    // A POST's data and MIME type as the page read them (copies taken while the request ran),
    // whether data was available, and its fields as the pages parse them
    // (PostDataReceiverHelper) with that parse's status.
    std::string postBody;
    std::string postMimeType;
    bool hadPostData = false;  // isPostDataAvailable()
    ParameterMap fields;
    int parseStatus = -1;
  };

  PageStandIn() {
    WebUiHooks::setPageService([this](const std::string& url, std::shared_ptr<DataChunk>& response,
                                      PostDataReceiverInterface* postData,
                                      const std::shared_ptr<SessionInterface>& session,
                                      std::string& mimeType) {
      return answer(url, response, postData, session, mimeType);
    });
  }
  ~PageStandIn() { WebUiHooks::setPageService(nullptr); }
  PageStandIn(const PageStandIn&) = delete;
  PageStandIn& operator=(const PageStandIn&) = delete;

  // What every later request is answered with.
  void answerWith(int result, std::string body = "<p>page</p>",
                  std::string mimeType = "text/html") {
    const std::lock_guard<std::mutex> guard(mutex_);
    result_ = result;
    body_ = std::move(body);
    mimeType_ = std::move(mimeType);
  }
  // Requests wait, recorded, until release(): a long fetch.
  void hold() {
    const std::lock_guard<std::mutex> guard(mutex_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Requests waiting in hold().
  int waiting() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
  }
  std::vector<Request> requests() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> urls;
    for (const Request& r : requests()) urls.push_back(r.url);
    return urls;
  }

 private:
  int answer(const std::string& url, std::shared_ptr<DataChunk>& response,
             PostDataReceiverInterface* postData, const std::shared_ptr<SessionInterface>& session,
             std::string& mimeType) {
    Request request;
    request.url = url;
    request.postData = postData;
    request.isPost = postData != nullptr && postData->isPostRequest();
    request.session = session;
    if (request.isPost) {
      request.hadPostData = postData->isPostDataAvailable();
      postData->getPostData(request.postBody, request.postMimeType);
      request.parseStatus = PostDataReceiverHelper(postData).parsePostData(request.fields);
    }
    std::unique_lock<std::mutex> guard(mutex_);
    requests_.push_back(request);
    ++waiting_;
    released_.wait(guard, [this] { return !held_; });
    --waiting_;
    if (result_ == WebUiHooks::kHandled) {
      response = std::make_shared<DataChunk>(static_cast<std::uint32_t>(body_.size()));
      response->appendAndFinish(body_.data(), body_.size());
      mimeType = mimeType_;
    }
    return result_;
  }

  mutable std::mutex mutex_;
  int result_ = WebUiHooks::kHandled;
  std::string body_ = "<p>page</p>";
  std::string mimeType_ = "text/html";
  std::vector<Request> requests_;
  bool held_ = false;
  int waiting_ = 0;
  std::condition_variable released_;
};

}  // namespace tarvo::test
