// What a caller hands the library's HTTP(S) client and what it gets back (see
// util/http_client/curl/curl_client.h). Plain values; no network code here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace tarvo {

struct HttpBasicAuth {
  std::string user;
  std::string password;
};

struct HttpRequest {
  HttpRequest(std::string method, std::string url);

  // Stores the form body and sets "Content-Type" to "application/x-www-form-urlencoded"
  // (replacing a value already there).
  void setFormBody(const std::string& formBody);

  std::string url;
  // Carried for the caller only: the transfer is a POST exactly when the body is not empty.
  std::string method;
  std::string body;
  // Sent in name order, one value per name.
  std::map<std::string, std::string> headers;
  std::optional<HttpBasicAuth> basicAuth;
  std::optional<std::int64_t> maxFileSize;      // bytes
  std::optional<std::int64_t> maxReceiveSpeed;  // bytes per second
  // When set, the body goes here and the response's body stays empty.
  std::shared_ptr<std::ostream> outputStream;
  std::optional<int> timeLimitMs;  // whole transfer
  // False: a redirect is the response (its 3xx status), not followed.
  bool followRedirects = true;
};

struct HttpResponse {
  int status = 0;  // of the final response, after redirects
  // Seconds since 1970 as the server reports it, -1 when it sent none; absent when it could not
  // be queried.
  std::optional<std::int64_t> modificationTime;
  std::string contentType;  // empty when unknown
  std::string body;
  double downloadSpeed = 0;  // bytes per second
};

}  // namespace tarvo
