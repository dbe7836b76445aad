// The road of one fetched URL of a session: the built-in pages (the magic host, or a path below
// "/tarvo/hosted_plugin/" on any host) go straight to the pages; any other host is a device,
// which needs a logged-in session (else the login form is shown) and a connection in the
// session's device connection cache (made here when there is none, then cached). A URL without
// host, or a failed connect, becomes an error page. The derived class produces the pages.
//
// One handler serves one request on the fetching thread; several handlers may run at once on
// one session (the connection cache and the configuration lock themselves).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class AbstractConnection;
class ConnectionFactory;
class SessionInterface;

class AbstractRequestHandler {
 public:
  // Where device connects come from: the factory override when set, else a new factory of the
  // session (SessionInterface::createConnectionFactory). The extra travels with the request.
  struct ConnectionSource {
    std::shared_ptr<ConnectionFactory> factoryOverride;
    std::shared_ptr<void> requestExtra;
  };

  // `url` (null: empty) is copied.
  AbstractRequestHandler(std::shared_ptr<SessionInterface> session, const char* url,
                         ConnectionSource source);
  virtual ~AbstractRequestHandler();
  AbstractRequestHandler(const AbstractRequestHandler&) = delete;
  AbstractRequestHandler& operator=(const AbstractRequestHandler&) = delete;

  // Classifies the URL and lets the page (or error page) be produced; true when a response was
  // produced. Blocks for a device connect. Logs "Handled request for <url> in <s> seconds".
  bool handleRequest();

  // A URL of the built-in pages: its host is exactly the configured magic host name, or its
  // path lies below "/tarvo/hosted_plugin/". False for a URL that does not split.
  static bool isLocalUrl(const std::string& url);
  // The login form of the request's pages, with "?url=" and the percent-encoded URL (when not
  // empty) to return to after the login.
  static std::string loginRedirectUrl(const std::string& url);

  // The host the classification found (empty before).
  const std::string& host() const { return host_; }
  const std::string& url() const { return url_; }

 protected:
  // Produces the built-in page for `url`.
  virtual bool handleMagicRequest(const std::string& url) = 0;
  // Produces the error page for internal error `code` about `url`.
  virtual bool handleError(std::int32_t code, const std::string& url) = 0;

  bool handleDeviceRequest();
  // Caches a micro device's connection for the host and produces the page; any other peer
  // fails the request (the connection is closed).
  bool handleWithConnection(const std::shared_ptr<AbstractConnection>& connection);
  std::shared_ptr<ConnectionFactory> connectionFactory();

  const std::shared_ptr<SessionInterface> session_;

 private:
  const std::string url_;
  std::string host_;
  const ConnectionSource source_;
};

}  // namespace tarvo
