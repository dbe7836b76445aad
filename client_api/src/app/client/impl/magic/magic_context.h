// The rendering context of one web-UI request: the command's whole view of the request (URL,
// page variables, login session, POST data) and its only way to answer it (a rendered template,
// a redirect, an error page or JSON error, a file, or a document of its own). It keeps the web
// session id that ties the pages of one browser together and reads the skin's files.
//
// A thin public class: every operation forwards to the MagicContextImpl it owns, those on skin
// files to MagicSkinFiles with the request's skin. The page variables are used by the request's
// thread only; the rest is guarded by the implementation's recursive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "app/client/impl/magic/magic_skin_files.h"

class DataChunk;

namespace tarvo {

class MagicContextImpl;
class MagicVariables;
class PostDataReceiverInterface;
class SessionInterface;

class MagicContext {
 public:
  // Gathers the page variables: the URL's query, then the POST data (a field replaces a query
  // value), "_hosted_plugin" = "1" for a hosted-plugin page, the web session's saved variables
  // for a "_session_id" (request values win), then the callback rule. `response` and
  // `postData` (may be null) must outlive the context.
  MagicContext(const std::string& url, std::shared_ptr<DataChunk>& response,
               PostDataReceiverInterface* postData, std::shared_ptr<SessionInterface> session,
               bool hostedPlugin);
  virtual ~MagicContext();
  MagicContext(const MagicContext&) = delete;
  MagicContext& operator=(const MagicContext&) = delete;

  // The response becomes a copy of `document` with `mimeType`; always true.
  virtual bool setResponse(const std::string& document, const std::string& mimeType);
  // An error page ("error.tpt"), a JSON error (when detail's path ends with ".json") or, for
  // 2000014 (NOT_LOGGED_IN), a redirect to the login form that returns to `detail`. An empty
  // `email` takes the session's.
  virtual void showError(std::int32_t error, const std::string& detail, const std::string& email,
                         const std::string& prevUrl);
  // "_url" = target, rendered through "redirect.tpt"; a target off this UI's pages (another
  // site, another scheme) is replaced by the discover page.
  virtual void redirect(const std::string& target);
  // Answers with the file dir + "/" + relativePath and the MIME type of its extension. False
  // for an empty dir, an unsafe path, a directory, an unreadable or empty file or a read error;
  // true with an error page for a missing file or an unsupported type; true when sent.
  virtual bool sendFile(const std::string& dir, const std::string& relativePath);
  virtual MagicVariables& variables();

  bool getMimeType(std::string& mimeType);
  void setMimeType(const std::string& mimeType);
  std::shared_ptr<SessionInterface> session();
  PostDataReceiverInterface* postData();
  // The request URL (replaced only by forceUrl).
  std::string url();
  void forceUrl(const std::string& newUrl);

  // The web session id, when there is one.
  bool getSessionId(std::string& id);
  // Makes a web session id when there is none (also sets "_session_id"); false when that fails.
  bool ensureSessionId();
  // "?_session_id=" + id, or "" without an id: appended to a command path, keeps the session.
  std::string queryString();
  // The URL without its query, + "?_session_id=" + id; the URL unchanged without an id.
  std::string urlWithSession();
  // The prefix of links to other web-UI pages (magicBaseUrl of the URL; hosted-plugin form
  // when "_hosted_plugin" is set).
  std::string baseUrl();

  // Renders the template `templateName` of the request's skin into the response ("text/html");
  // always true.
  bool renderTemplate(const std::string& templateName);
  // Sends {"error": {"event", "header", "detail", "body"}} as "text/html".
  void sendJsonError(std::int32_t error, const std::string& title, const std::string& body,
                     const std::string& detail);
  // The error object showError would send for a JSON request (prevUrl ignored).
  Json::Value errorJson(std::int32_t error, const std::string& detail, const std::string& email,
                        const std::string& prevUrl);

  // The skin files; the request's skin is skinPrefix().
  const MagicSkinFiles& skinFiles() const { return skinFiles_; }
  // The URL's scheme (the configured `urlScheme` when it has none or one that is no skin name).
  std::string skinPrefix();
  // The trimmed text of the request skin's file "templates/" + name.
  bool readSkinFile(const std::string& name, std::string& text);
  bool readBasestationFile(std::string& text);
  // Answers with the request skin's file "images/" + name.
  bool sendSkinImage(const std::string& name);

  // False when path is empty, contains ":", ".." or a control byte, or begins with "\".
  static bool isSafeRelativePath(const std::string& path);

  MagicContextImpl& impl() { return *impl_; }

 private:
  MagicSkinFiles skinFiles_;
  std::unique_ptr<MagicContextImpl> impl_;
};

}  // namespace tarvo
