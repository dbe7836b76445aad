// The library's one-shot HTTP(S) client over libcurl's easy interface: portal form posts and
// bundle downloads. A client belongs to one thread while it submits; requests block the calling
// thread. Certificates are verified against the CA bundle "roots/cacert.pem" (user data
// directory, then the static-resource directory; the built-in bundle is installed when neither
// has it). Redirects are followed to https URLs only, at most kMaxRedirects of them; a request
// with a body follows a redirect only to its own scheme, host and port (a form with a password
// never goes to another host). CancelScope cuts every request in progress.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/http_client/http_request.h"

namespace tarvo {

class CurlClient {
 public:
  // The transfer limits every request gets. The defaults are the library's; tests shorten them.
  struct Limits {
    long connectTimeoutSeconds = 15;
    // A transfer below lowSpeedBytesPerSecond for lowSpeedSeconds is aborted.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 15;
  };

  static constexpr long kMaxRedirects = 5;

  // While one exists (tarvoShutdown), every request in progress ends without a response within
  // about a second, and new requests fail at once. Nests; any thread.
  class CancelScope {
   public:
    CancelScope();
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
  };

  // Global libcurl set-up (once per process), the easy handle and the CA bundle look-up.
  CurlClient();
  explicit CurlClient(const Limits& limits);
  virtual ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Performs the request (blocking). Nothing when the transfer failed (resolution, connection,
  // certificate verification, time limits, the low-speed rule, the size limit, a write error,
  // a redirect to anything but https, too many redirects, a body's redirect to another host,
  // a CancelScope) or no status could be read; the reason is logged. A body beyond
  // maxFileSize ends the transfer also when the server announced no length. HTTP error
  // statuses come back as responses.
  std::optional<HttpResponse> submit(const HttpRequest& request);

  // The CA bundle in use; empty means the TLS library's default trust store.
  const std::string& caBundlePath() const { return caBundlePath_; }

 private:
  void findCaBundle();
  // One transfer of `url` with the request's settings; `follow` lets libcurl follow redirects.
  std::optional<HttpResponse> transfer(const HttpRequest& request, const std::string& url,
                                       bool withBody, bool follow, std::string* redirect);

  Limits limits_;
  std::string caBundlePath_;
  void* handle_ = nullptr;  // CURL*
  char errorBuffer_[256] = {};
};

// libcurl's body writer: writes size * count bytes to `stream` (an std::ostream*) and returns
// that number; 0 without a stream, which ends the transfer with a write error.
std::size_t curlWriteToStream(char* data, std::size_t size, std::size_t count, void* stream);

}  // namespace tarvo
