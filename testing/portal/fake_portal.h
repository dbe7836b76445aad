// A fake of the maker's portal for tests and benchmarks: an HTTPS server on 127.0.0.1 (port
// chosen by the system) over Beast and Asio's OpenSSL stream, with its own thread. By default
// it answers POST "/service/register" by signing the form's "csr" with its CA ("0", a message
// line, the PEM), POST "/service/signup" with "0\nAccount created" and "/reset/" with 200;
// other paths get 404. Any path can be given a handler that answers anything: a status line,
// a malformed reply, a redirect, a stall in the middle of the body, no Content-Type, any HTTP
// status. Every request is recorded (method, path, headers, body); one that does not parse is
// answered 400 and recorded with an empty method. A plain TCP listener beside it only counts
// the connections it gets (the target of redirects to http). Stopped by its destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portal/portal_pki.h"

namespace tarvo::testing {

struct PortalRequest {
  std::string method;                          // empty for a request that did not parse
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "" (name in any case).
  std::string header(const std::string& name) const;
  // The body's form field, percent-decoded, or nothing.
  std::optional<std::string> formField(const std::string& name) const;
};

struct PortalAnswer {
  int status = 200;
  std::string body;
  // Sent as "Content-Type" when not empty.
  std::string contentType = "text/plain";
  std::string location;  // "Location" when not empty
  // Further header lines (name, value), sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Send only this many bytes of the body (Content-Length still announces all of it), then
  // hold the connection until the portal stops.
  std::optional<std::size_t> stallAfter;
  // Send the body this many bytes a second (Content-Length announces all of it): a server
  // that is slow but never stalls.
  std::size_t tricklePerSecond = 0;
  // Send this many bytes of 'z' as the body instead of `body`, with no Content-Length (the end
  // of the connection ends the body), as fast as the client takes them: a huge reply that
  // costs the portal no memory.
  std::uint64_t streamBytes = 0;
};

class FakePortal {
 public:
  struct Options {
    PortalPki::ServerCertificate certificate = PortalPki::ServerCertificate::Trusted;
  };
  using Handler = std::function<PortalAnswer(const PortalRequest&)>;

  FakePortal();
  explicit FakePortal(const Options& options);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t plainPort() const { return plainPort_; }
  // "https://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;
  // "http://127.0.0.1:<plain port>" + path
  std::string plainUrl(const std::string& path) const;
  // The CA that the portal's certificate and the signed user certificates chain to.
  const std::string& caPem() const { return pki_.caPem(); }
  // Points the library's portal host at this portal: host name "127.0.0" and domain
  // "1:<port>", which the configuration joins into "127.0.0.1:<port>".
  void becomeConfiguredPortal() const;
  // Writes caPem() as "<dataDir>/roots/cacert.pem" (folders made). False on failure.
  bool writeCaBundle(const std::string& dataDir) const;
  const PortalPki& pki() const { return pki_; }

  // Answers requests for `path` (the target without its query) with `handler`; replaces the
  // default answer of that path.
  void setHandler(const std::string& path, Handler handler);
  // Answers requests whose path begins with `prefix` and has no handler of its own; the
  // longest matching prefix wins.
  void setPrefixHandler(const std::string& prefix, Handler handler);
  // A registration answer: the status line, the message line, then the certificate.
  static std::string registerReply(const std::string& certificatePem,
                                   const std::string& status = "0",
                                   const std::string& message = "Certificate signed");

  std::vector<PortalRequest> requests() const;
  std::size_t plainConnections() const;

 private:
  class Server;
  void record(const PortalRequest& request);
  PortalAnswer answer(const PortalRequest& request);
  PortalAnswer defaultAnswer(const PortalRequest& request) const;

  PortalPki pki_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, Handler> prefixHandlers_;
  std::vector<PortalRequest> requests_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::uint16_t plainPort_ = 0;
};

}  // namespace tarvo::testing
