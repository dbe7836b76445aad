/*
 * Gathers a request's page variables on construction and then builds its answer: a rendered
 * template, a redirect, an error, a file or a ready document. Each answer ends in the shared
 * response chunk together with a MIME type and a flag that one is set. The lock is recursive
 * because sendFile calls showError, and showError reaches setResponse, with it already held. Pages
 * are driven through variables, so these must be set before a template is rendered.
 */
#include "app/client/impl/magic/magic_context_impl.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include <json/writer.h>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_skin_files.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/magic/web_session_store.h"
#include "app/client/impl/request_handler/page_urls.h"
#include "app/client/impl/request_handler/post_data_receiver.h"
#include "app/client/impl/request_handler/post_data_receiver_helper.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/error_pages.h"
#include "util/http_utils.h"
#include "util/log_masking.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(BROWSER)

namespace tarvo {

namespace {

constexpr const char* kSessionIdName = "_session_id";
constexpr const char* kHostedPluginName = "_hosted_plugin";
constexpr const char* kCallbackName = "callback";

// A JSONP callback is kept only when it is a plain name (letters, digits, "_", "$", ".").
bool isSafeCallback(const std::string& callback) {
  // Fixed ASCII ranges make the test independent of the locale. "app.cb_1" passes, "a(b)" fails at
  // "(", and an empty name passes because there is no byte to refuse.
  for (const char c : callback) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && c != '$' && c != '.') return false;
  }
  return true;
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The length test must come first: for a text shorter than the tail the subtraction would wrap
  // round and compare would throw.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

MagicContextImpl::MagicContextImpl(MagicContext& owner, const std::string& url,
                                   std::shared_ptr<DataChunk>& response,
                                   PostDataReceiverInterface* postData,
                                   std::shared_ptr<SessionInterface> session, bool hostedPlugin)
    : url_(url),
      response_(response),
      postData_(postData),
      session_(std::move(session)),
      owner_(owner) {
  // Done in the body, when every member exists: it reads url_ and postData_ and fills vars_ and
  // sessionId_.
  readQueryAndPostData(hostedPlugin);
}

MagicContextImpl::~MagicContextImpl() = default;

// The order of the steps sets which value wins. With "lang=en" in the query, "lang=de" in the POST
// data and "lang=fr" saved in the web session, the page sees "de"; without the first two it sees
// "fr".
void MagicContextImpl::readQueryAndPostData(bool hostedPlugin) {
  const std::size_t question = url_.find('?');
  if (question != std::string::npos) {
    ParameterMap fields;
    parseQueryString(url_.substr(question + 1), fields);
    takeRequestFields(fields);
  }
  if (postData_ != nullptr && postData_->isPostDataAvailable()) {
    ParameterMap fields;
    // A parse failure does not end the request: it is logged, and whatever fields were filled are
    // still taken.
    if (PostDataReceiverHelper(postData_).parsePostData(fields) != PostDataReceiverHelper::kOk) {
      TLOG(warn) << "Could not read post data";
    }
    takeRequestFields(fields);
  }
  // Set after the request's own fields, so on a hosted-plugin page the value is "1" whatever the
  // request sent.
  if (hostedPlugin) vars_.set(kHostedPluginName, "1");
  std::string id;
  if (vars_.getIfPresent(kSessionIdName, id)) {
    sessionId_ = id;
    if (const auto saved = WebSessionStore::instance().find(id)) {
      for (const auto& entry : *saved) {
        // The library's own values are made anew for each page, never carried over.
        if (MagicVariables::isReserved(entry.first)) continue;
        if (!vars_.has(entry.first)) vars_.set(entry.first, entry.second);
      }
    }
  }
  std::string callback;
  // Checked last so that a callback restored from the web session is tested like one from the
  // request. A bad name becomes an empty value; the variable is not removed.
  if (vars_.getIfPresent(kCallbackName, callback) && !isSafeCallback(callback)) {
    vars_.set(kCallbackName, std::string());
  }
}

void MagicContextImpl::takeRequestFields(const std::map<std::string, std::string>& fields) {
  for (const auto& field : fields) {
    // A request naming one of the library's own variables would write into the page as HTML
    // or steer where links and redirects go.
    if (MagicVariables::isReserved(field.first)) {
      TLOG(debug) << "Ignored reserved page variable in request: " << field.first;
      continue;
    }
    // A "$" in a variable's name makes the page run the name as a template: a request's names
    // stay plain names.
    if (field.first.find('$') != std::string::npos) {
      TLOG(debug) << "Ignored page variable with a reference in its name: " << field.first;
      continue;
    }
    vars_.set(field.first, field.second);
  }
}

bool MagicContextImpl::setResponse(const std::string& document, const std::string& mimeType) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  auto chunk = std::make_shared<DataChunk>(static_cast<std::uint32_t>(document.size()));
  chunk->appendAndFinish(document.data(), document.size());
  // The new chunk is complete before it replaces the old response, so response_ never holds a
  // half-written document from here.
  response_ = std::move(chunk);
  mimeType_ = mimeType;
  mimeTypeSet_ = true;
  // Masking runs several searches over the whole document, so it is done only when this log level
  // is on.
  if (TLOG_ENABLED(user2)) {
    TLOG(user2) << "Rendered document (" << mimeType << "):\n" << maskSecrets(document);
  }
  return true;
}

bool MagicContextImpl::getMimeType(std::string& mimeType) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  // Without a type `mimeType` is left as it was. The flag is separate from the text, so sendFile
  // can withdraw an earlier type after a failed read.
  if (!mimeTypeSet_) return false;
  mimeType = mimeType_;
  return true;
}

void MagicContextImpl::setMimeType(const std::string& mimeType) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  mimeType_ = mimeType;
  mimeTypeSet_ = true;
}

std::string MagicContextImpl::url() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  return url_;
}

// Only the URL changes. The page variables and the session id stay as gathered from the first URL,
// while the skin, the base URL and the own-page test follow the new one.
void MagicContextImpl::forceUrl(const std::string& newUrl) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  TLOG(trace) << "New URL forced (from " << maskSecrets(url_) << " to " << maskSecrets(newUrl)
              << ")";
  url_ = newUrl;
}

bool MagicContextImpl::getSessionId(std::string& id) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sessionId_.empty()) return false;
  id = sessionId_;
  return true;
}

// A new id goes into sessionId_, for the links built here, and into the page variables, for
// templates. When none can be made, both stay unchanged. Nothing is written to the session store
// here.
bool MagicContextImpl::ensureSessionId() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!sessionId_.empty()) return true;
  std::string id;
  if (!WebSessionStore::newSessionId(id)) return false;
  sessionId_ = id;
  vars_.set(kSessionIdName, id);
  return true;
}

std::string MagicContextImpl::queryString() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sessionId_.empty()) return std::string();
  return std::string("?") + kSessionIdName + "=" + sessionId_;
}

std::string MagicContextImpl::urlWithSession() {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sessionId_.empty()) return url_;
  return url_.substr(0, url_.find('?')) + "?" + kSessionIdName + "=" + sessionId_;
}

std::string MagicContextImpl::baseUrl() {
  return magicBaseUrl(url(), vars_.has(kHostedPluginName));
}

// Decides whether redirect may go to `target`. The tests run from narrow to wide: the UI's base
// URL, then the surrounding site for a hosted-plugin page, or else the request's own scheme. A
// hosted-plugin page never reaches the scheme rule.
bool MagicContextImpl::isOwnPage(const std::string& target) {
  // A browser drops blanks and control bytes from a URL and reads "\" as "/": it might then
  // see another host than the checks below.
  for (const char c : target) {
    // Unsigned, so that bytes from 0x80 up are not taken for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  const std::string base = baseUrl();
  if (target == base || target.compare(0, base.size() + 1, base + "/") == 0) return true;
  // A hosted-plugin page lives inside another site: that site (scheme, host and port) is its
  // own, no other.
  if (vars_.has(kHostedPluginName)) {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string targetScheme;
    std::string targetHost;
    std::uint16_t targetPort = 0;
    // Scheme, host and port must all agree, and either URL failing to split means no. The test for
    // an empty scheme keeps two URLs without one from matching each other.
    return splitUrl(url(), &scheme, &host, &port) &&
           splitUrl(target, &targetScheme, &targetHost, &targetPort) && !targetScheme.empty() &&
           targetScheme == scheme && targetHost == host && targetPort == port;
  }
  // Every URL of the request's own scheme is answered by the library (built-in or device
  // pages); the web's schemes are not, whatever the request came in with.
  std::string scheme;
  // A request URL without a scheme is judged by the configured one.
  if (!urlGetScheme(url(), scheme)) scheme = Configuration::urlScheme();
  std::string targetScheme;
  // Equal schemes are not enough for the web's: a request that came in over "http" may not
  // redirect to another "http" host by this rule, only to pages under the base URL accepted above.
  return urlGetScheme(target, targetScheme) && targetScheme == scheme && scheme != "http" &&
         scheme != "https";
}

// A refused target is no failure to the caller: it gets a redirect page either way, with only the
// destination changed.
void MagicContextImpl::redirect(const std::string& target) {
  std::string to = target;
  if (!isOwnPage(to)) {
    TLOG(warn) << "Refused to redirect off this UI's pages to " << maskSecrets(to)
               << ", showing discover page";
    to = baseUrl() + kDiscoverPath;
  }
  vars_.set("_url", to);
  renderTemplate("redirect.tpt");
}

bool MagicContextImpl::renderTemplate(const std::string& templateName) {
  const MagicSkinFiles& skins = owner_.skinFiles();
  const std::string prefix = MagicSkinFiles::prefixOfUrl(url());
  std::string path;
  // A failed skin installation does not stop the rendering. The MIME type is set at once, so the
  // request counts as answered with a page even if the rendering sets none.
  if (!skins.prepareSkinFile(prefix, "templates/" + templateName, path)) {
    TLOG(warn) << "Could not install skin - see log above for details";
    setMimeType("text/html");
  }
  std::string includeDir;
  if (skins.skinInstallDir(prefix, includeDir)) {
    includeDir += "/templates";
  } else {
    // Cleared so that nothing a failed look-up may have left is used as a directory.
    includeDir.clear();
  }
  MagicDocument document(owner_, path, includeDir);
  document.render();
  return true;
}

void MagicContextImpl::errorTexts(std::int32_t error, const std::string& detail,
                                  const std::string& email, std::string& title, std::string& body) {
  const std::string support = TPT::makeSupportLink(error, detail);
  // An address given by the caller wins; the session's is used only while the session is active,
  // and without either the texts are made with an empty one.
  std::string user = email;
  if (user.empty() && session_ && session_->isActive()) user = session_->getEmail();
  errorPageTexts(error, title, body, user, support, detail);
  // Logged here because showError and errorJson both get their texts from this method, so each
  // error they report leaves one line.
  TLOG(error) << "An error occurred when handling magic url: " << errorCodeName(error)
              << ", returning error document to client";
}

void MagicContextImpl::showError(std::int32_t error, const std::string& detail,
                                 const std::string& email, const std::string& prevUrl) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  // Tested before the ".json" rule, so a JSON request without a login is also answered by the
  // redirect. The login link is built on the base of the URL in `detail`, not of the current
  // request, and still has to pass redirect's own-page test.
  if (error == NOT_LOGGED_IN) {
    // The detail is a URL with a query of its own: encoded, so that its "&" and "#" stay in it.
    redirect(magicBaseUrl(detail, isHostedPluginUrl(detail)) + kLoginFormPath +
             "?url=" + urlEncode(detail));
    return;
  }
  std::string title;
  std::string body;
  errorTexts(error, detail, email, title, body);
  std::string path;
  // The path in `detail` decides the form of the answer; the request's URL is asked only when
  // `detail` yields none. If both fail the path is empty and the HTML page is shown.
  if (!urlGetPath(detail, path, false) && !urlGetPath(url_, path, false)) path.clear();
  // "/a.json" gets the JSON error, while "/a.jsonp" and "/a.JSON" get the page.
  if (endsWith(path, ".json")) {
    sendJsonError(error, title, body, detail);
    return;
  }
  vars_.set("_error_header", title);
  vars_.set("_error_body", body);
  // Set even when empty, so a "prev_url" sent by the request does not show up on the error page.
  vars_.set("prev_url", prevUrl);
  renderTemplate("error.tpt");
}

// Sent through the owner, not this object's setResponse, so an override in a derived context sees
// the document too. That call also takes the lock, which is not held here when a command calls
// directly.
void MagicContextImpl::sendJsonError(std::int32_t error, const std::string& title,
                                     const std::string& body, const std::string& detail) {
  Json::Value root;
  // A reference into `root`: filling it fills the nested object.
  Json::Value& object = root["error"];
  object["event"] = error;
  object["header"] = title;
  object["detail"] = detail;
  object["body"] = body;
  // Never "text/html": the detail is the failed URL, and a browser would run markup in it.
  owner_.setResponse(Json::writeString(Json::StreamWriterBuilder(), root), kJsonMimeType);
}

// Returns the object and leaves the response and MIME type alone, so the caller has to send it.
// Unlike showError it makes no exception for NOT_LOGGED_IN, which gives an ordinary error object
// here.
Json::Value MagicContextImpl::errorJson(std::int32_t error, const std::string& detail,
                                        const std::string& email, const std::string&) {
  std::string title;
  std::string body;
  errorTexts(error, detail, email, title, body);
  Json::Value root;
  Json::Value& object = root["error"];
  object["event"] = error;
  object["header"] = title;
  object["detail"] = detail;
  object["body"] = body;
  return root;
}

// The checks run before response_ is touched, so a refusal with false leaves an earlier response
// and its MIME type in place. Only a failed read, at the end, replaces the chunk and still returns
// false.
bool MagicContextImpl::sendFile(const std::string& dir, const std::string& relativePath) {
  const std::lock_guard<std::recursive_mutex> guard(lock_);
  if (dir.empty()) {
    TLOG(error) << "Cannot send mime object to browser, invalid path to source: " << dir;
    return false;
  }
  // Only the relative part is tested, before the join: `dir` comes from the caller and may rightly
  // hold characters that are refused here.
  if (!MagicContext::isSafeRelativePath(relativePath)) {
    TLOG(error) << "Cannot send mime object to browser, invalid path to source: '" << relativePath
                << "'";
    return false;
  }
  const std::string path = dir + "/" + relativePath;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, as in "a.png/b.png". Such a file
    // cannot exist either, so it gets the same error page.
    if (errno == ENOENT || errno == ENOTDIR) {
      TLOG(error) << "File not found: " << path;
      showError(FILE_NOT_FOUND, urlWithSession(), std::string(), std::string());
      return true;
    }
    TLOG(warn) << "Could not get file size on file " << path << ": system:" << errno;
    return false;
  }
  // stat succeeds for a directory and reports a size, which would otherwise be taken for a file's
  // length.
  if (S_ISDIR(info.st_mode)) {
    TLOG(warn) << "Not an image file: " << path;
    return false;
  }
  // The chunk's size has 32 bits. Without this limit a file of 4294967297 bytes would be cut to a
  // size of 1 by the cast below.
  if (info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > std::numeric_limits<std::uint32_t>::max()) {
    TLOG(warn) << "Could not get file size on file " << path << ": system:" << EFBIG;
    return false;
  }
  const auto size = static_cast<std::uint32_t>(info.st_size);
  if (size == 0) {
    TLOG(warn) << "Empty file: " << path;
    return false;
  }
  // The dot is looked for in the last segment only: "v1.2/readme" has no extension, where a search
  // of the whole path would give ".2/readme".
  const std::size_t slash = relativePath.rfind('/');
  const std::string last =
      slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos) {
    TLOG(error) << "Could not read file extension from " << relativePath;
    return false;
  }
  const std::string extension = last.substr(dot);
  std::string mimeType;
  // "logo.min.png" gives ".png" and is looked up as "png". The extension holds at least its dot,
  // so substr(1) is valid even for a name that ends in one.
  if (!MimeTypes::instance().lookup(mimeType, extension.substr(1))) {
    const std::string message = "Object of unsupported mime type requested: " + relativePath;
    TLOG(error) << message;
    showError(UNSUPPORTED_OBJECT_TYPE, message, std::string(), std::string());
    return true;
  }
  TLOG(trace) << "Got mimetype for " << extension << ": " << mimeType;
  bool result = false;
  std::ifstream in(path, std::ios::binary);
  auto chunk = std::make_shared<DataChunk>(size);
  response_ = chunk;
  // The file may have changed since stat. If it is now shorter, the read falls short and fails; if
  // it has grown, only the first `size` bytes are sent.
  if (in && chunk->capacity() == size &&
      in.read(reinterpret_cast<char*>(chunk->data()), static_cast<std::streamsize>(size))) {
    // The bytes went straight into the chunk's buffer, so its fill level and end mark have to be
    // set by hand.
    chunk->advance(size);
    chunk->commit();
    chunk->setLastBit(true);
    result = true;
  } else {
    TLOG(error) << "Error reading content of file " << path;
  }
  if (result) {
    TLOG(trace) << "Successfully read file " << path << ", mimetype " << mimeType << ", size "
                << size;
    mimeType_ = mimeType;
  } else {
    TLOG(error) << "Error reading file " << path;
  }
  // Also cleared on failure: response_ already holds the unfinished chunk, and the type of an
  // earlier response must not make it look like an answer.
  mimeTypeSet_ = result;
  return result;
}

}  // namespace tarvo
