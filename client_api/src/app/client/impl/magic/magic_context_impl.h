// The state and behaviour behind MagicContext (see magic_context.h for each operation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "app/client/impl/magic/magic_variables.h"

class DataChunk;

namespace tarvo {

class MagicContext;
class PostDataReceiverInterface;
class SessionInterface;

class MagicContextImpl {
 public:
  MagicContextImpl(MagicContext& owner, const std::string& url,
                   std::shared_ptr<DataChunk>& response, PostDataReceiverInterface* postData,
                   std::shared_ptr<SessionInterface> session, bool hostedPlugin);
  virtual ~MagicContextImpl();

  virtual bool setResponse(const std::string& document, const std::string& mimeType);
  virtual void showError(std::int32_t error, const std::string& detail, const std::string& email,
                         const std::string& prevUrl);
  virtual void sendJsonError(std::int32_t error, const std::string& title, const std::string& body,
                             const std::string& detail);
  virtual void redirect(const std::string& target);
  virtual bool sendFile(const std::string& dir, const std::string& relativePath);
  virtual MagicVariables& variables() { return vars_; }

  bool getMimeType(std::string& mimeType);
  void setMimeType(const std::string& mimeType);
  std::shared_ptr<SessionInterface> session() { return session_; }
  PostDataReceiverInterface* postData() { return postData_; }
  std::string url();
  void forceUrl(const std::string& newUrl);
  bool getSessionId(std::string& id);
  bool ensureSessionId();
  std::string queryString();
  std::string urlWithSession();
  std::string baseUrl();
  bool renderTemplate(const std::string& templateName);
  Json::Value errorJson(std::int32_t error, const std::string& detail, const std::string& email,
                        const std::string& prevUrl);

 private:
  void readQueryAndPostData(bool hostedPlugin);
  // True when a redirect to `target` stays on this UI's pages.
  bool isOwnPage(const std::string& target);
  // Stores request fields as page variables, leaving out the reserved names.
  void takeRequestFields(const std::map<std::string, std::string>& fields);
  // Title and body of an error page, with the support link and the e-mail (steps shared by
  // showError and errorJson).
  void errorTexts(std::int32_t error, const std::string& detail, const std::string& email,
                  std::string& title, std::string& body);

  std::recursive_mutex lock_;
  std::string url_;
  std::shared_ptr<DataChunk>& response_;
  PostDataReceiverInterface* const postData_;
  MagicVariables vars_;
  std::string mimeType_;
  bool mimeTypeSet_ = false;
  const std::shared_ptr<SessionInterface> session_;
  MagicContext& owner_;
  std::string sessionId_;
};

}  // namespace tarvo
