#include "util/http_client/curl/curl_client.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/static_resources.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit(curl_global_cleanup);
  });
}

// Frees the header list on every path out of a request.
struct HeaderList {
  ~HeaderList() {
    if (list != nullptr) curl_slist_free_all(list);
  }
  curl_slist* list = nullptr;
};

std::string userAgent() { return "Tarvo " + CommonEnvironment::instance()->osProductName(); }

}  // namespace

HttpRequest::HttpRequest(std::string method, std::string url)
    : url(std::move(url)), method(std::move(method)) {}

void HttpRequest::setFormBody(const std::string& formBody) {
  body = formBody;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
}

std::size_t curlWriteToStream(char* data, std::size_t size, std::size_t count, void* stream) {
  if (stream == nullptr) return 0;
  const std::size_t bytes = size * count;
  static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(bytes));
  return bytes;
}

CurlClient::CurlClient() : CurlClient(Limits()) {}

CurlClient::CurlClient(const Limits& limits) : limits_(limits) {
  static_assert(sizeof(errorBuffer_) >= CURL_ERROR_SIZE, "libcurl's error text must fit");
  globalInit();
  handle_ = curl_easy_init();
  findCaBundle();
}

CurlClient::~CurlClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void CurlClient::findCaBundle() {
  const std::string relative = Configuration::caBundleDir() + "/" + Configuration::caBundleFile();
  CommonEnvironment* environment = CommonEnvironment::instance();
  if (environment->findResourceFile(caBundlePath_, relative)) return;
  StaticResources::installCaBundle();
  if (environment->findResourceFile(caBundlePath_, relative)) return;
  caBundlePath_.clear();
  TLOG(error) << "Cert bundle missing: " << relative << " using system default path";
}

std::optional<HttpResponse> CurlClient::submit(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) {
    TLOG(error) << "No curl handle for request: " << request.url;
    return std::nullopt;
  }
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';

  std::ostringstream internalSink;
  std::ostream* sink = request.outputStream ? request.outputStream.get() : &internalSink;
  HeaderList headers;

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // A 307 or 308 re-sends the body (a password, a certificate request) to wherever it points.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWriteToStream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(sink));
  if (!caBundlePath_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundlePath_.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  const std::string agent = userAgent();
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits_.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedSeconds);
  if (request.maxReceiveSpeed) {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(*request.maxReceiveSpeed));
  }
  if (request.maxFileSize) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.maxFileSize));
  }
  if (!request.headers.empty()) {
    for (const auto& header : request.headers) {
      const std::string line = header.first + ": " + header.second;
      curl_slist* longer = curl_slist_append(headers.list, line.c_str());
      if (longer == nullptr) {
        TLOG(error) << "Could not build the request headers for " << request.url;
        return std::nullopt;
      }
      headers.list = longer;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  }
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (request.basicAuth) {
    if (!request.basicAuth->user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, request.basicAuth->user.c_str());
    }
    if (!request.basicAuth->password.empty()) {
      curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basicAuth->password.c_str());
    }
  }
  if (request.timeLimitMs) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(*request.timeLimitMs));
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  TLOG(trace) << "Submitting curl http(s) request for url " << request.url;
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    TLOG(error) << "Curl returned error " << static_cast<int>(result)
                << " when handling request: " << request.url << " error: " << errorBuffer_;
    return std::nullopt;
  }
  TLOG(trace) << "CURLE_OK";

  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    TLOG(error) << "Could not extract HTTP status for " << request.url;
    return std::nullopt;
  }
  TLOG(debug) << "Successfully submitted data to " << request.url
              << " using libcurl, HTTP response code " << code;
  HttpResponse response;
  response.status = static_cast<int>(code);
  if (!request.outputStream) response.body = internalSink.str();

  long unmet = 0;
  if (curl_easy_getinfo(curl, CURLINFO_CONDITION_UNMET, &unmet) != CURLE_OK) {
    TLOG(trace) << "Time condition unmet not set";
  } else if (unmet != 0) {
    TLOG(trace) << "Time condition unmet";
    response.status = 304;
  } else {
    TLOG(trace) << "Time condition met";
  }

  curl_off_t speed = 0;
  if (curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK) {
    response.downloadSpeed = static_cast<double>(speed);
  }

  curl_off_t fileTime = -1;
  if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime) != CURLE_OK) {
    TLOG(debug) << "Could not get remote modification time for " << request.url << ", no biggie";
  } else {
    TLOG(debug) << "Got remote modification time for " << request.url << ": " << fileTime;
    response.modificationTime = static_cast<std::int64_t>(fileTime);
  }

  const char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) != CURLE_OK ||
      contentType == nullptr) {
    TLOG(error) << "Could not get Content-Type for " << request.url;
  } else {
    response.contentType = contentType;
    TLOG(debug) << "Got Content-Type for " << request.url << ": " << response.contentType;
  }
  return response;
}

}  // namespace tarvo
