/*
 * Sorts a URL into built-in page, login form, device page or error page and leaves producing it to
 * the derived class's handleMagicRequest and handleError. handleRequest sets host_ first, since
 * the cache lookup, the connect and the caching all use it as the device's key. A device page is
 * asked for only once the cache has given or been given a connection for that host.
 */
#include "app/client/impl/request_handler/abstract_request_handler.h"

#include <chrono>
#include <utility>

#include "app/client/impl/request_handler/page_urls.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/session_interface.h"
#include "base/configuration.h"
#include "base/error_catalogue.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/url_parts.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// Logs how long the request took when it ends, also by an exception.
class RequestTimer {
 public:
  explicit RequestTimer(const std::string& url)
      : url_(url), begin_(std::chrono::steady_clock::now()) {}
  ~RequestTimer() {
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begin_);
    // The count is in microseconds; 1500000 is logged as 1.5 seconds.
    TLOG(debug) << "Handled request for " << url_ << " in " << took.count() / 1e6 << " seconds";
  }

 private:
  // A reference, so the text must outlive the timer; handleRequest passes the handler's own url_.
  const std::string& url_;
  const std::chrono::steady_clock::time_point begin_;
};

}  // namespace

AbstractRequestHandler::AbstractRequestHandler(std::shared_ptr<SessionInterface> session,
                                               const char* url, ConnectionSource source)
    : session_(std::move(session)), url_(url != nullptr ? url : ""), source_(std::move(source)) {}

AbstractRequestHandler::~AbstractRequestHandler() = default;

// Built-in URLs branch off before the session is looked at, so they are served without a login.
bool AbstractRequestHandler::handleRequest() {
  const RequestTimer timer(url_);
  std::string host;
  if (!urlGetHost(url_, host) || host.empty()) return handleError(INVALID_URL, url_);
  host_ = host;
  // The scheme is not stored in the configuration: it travels with the URL to the pages.
  if (isLocalUrl(url_)) return handleMagicRequest(url_);
  return handleDeviceRequest();
}

bool AbstractRequestHandler::isLocalUrl(const std::string& url) {
  std::string host;
  if (!splitUrl(url, nullptr, &host)) return false;
  return isHostedPluginUrl(url) || host == Configuration::magicHostName();
}

std::string AbstractRequestHandler::loginRedirectUrl(const std::string& url) {
  std::string redirect = selfBaseUrl(url) + kLoginFormPath;
  // Encoding keeps a "?" or "&" of the original URL from being read as part of the login form's
  // own query.
  if (!url.empty()) redirect += "?url=" + urlEncode(url);
  return redirect;
}

bool AbstractRequestHandler::handleDeviceRequest() {
  // The login form is produced directly as the answer to this request. The null test also covers
  // the later uses of session_ in handleWithConnection and connectionFactory.
  if (!session_ || !session_->isActive()) return handleMagicRequest(loginRedirectUrl(url_));
  const std::shared_ptr<UTarvoConnectionManager> cache = session_->getUTarvoConnectionManager();
  if (!cache) return handleError(NOT_LOGGED_IN, url_);
  if (cache->getConnection(host_)) return handleMagicRequest(url_);

  const std::shared_ptr<ConnectionFactory> factory = connectionFactory();
  if (!factory) return handleError(NOT_LOGGED_IN, url_);
  std::shared_ptr<AbstractConnection> connection;
  std::int32_t error = OK;
  // A factory that reports success but leaves the connection null is treated as failed too.
  if (!factory->createConnection(connection, host_, error) || !connection) {
    // A factory that fails without a code must not read as success on the error page.
    return handleError(error != OK ? error : UNSPECIFIED_ERROR, url_);
  }
  return handleWithConnection(connection);
}

bool AbstractRequestHandler::handleWithConnection(
    const std::shared_ptr<AbstractConnection>& connection) {
  // Tested before caching, so a refused peer never gets into the cache, where later requests for
  // the host would find it.
  if (!connection->isOtherPeerMicroDevice()) {
    TLOG(fatal) << "Never here point reached: "
                << "Only uTarvo connections supported in 2016";
    connection->close();  // nobody else holds it
    return false;
  }
  // Fetched again because the session may have lost its cache while the connect was blocking.
  const std::shared_ptr<UTarvoConnectionManager> cache = session_->getUTarvoConnectionManager();
  if (!cache) {
    connection->close();
    return handleError(NOT_LOGGED_IN, url_);
  }
  // handleMagicRequest receives only the URL, so the connection has to be in the cache under host_
  // before the page is produced.
  cache->addConnection(host_, std::make_shared<UTarvoGspConnection>(connection));
  TLOG(trace) << "Handling authenticated user request in tarvo in-browser webserver";
  return handleMagicRequest(url_);
}

std::shared_ptr<ConnectionFactory> AbstractRequestHandler::connectionFactory() {
  if (source_.factoryOverride) return source_.factoryOverride;
  return session_->createConnectionFactory();
}

}  // namespace tarvo
