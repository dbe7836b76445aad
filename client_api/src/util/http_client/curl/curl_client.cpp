/*
 * Runs blocking HTTP(S) requests on one reusable libcurl handle. submit passes a request without a
 * body straight to transfer and lets libcurl follow redirects; one with a body goes through a loop
 * of single transfers that checks where each redirect leads before going on. transfer sets the
 * handle up from scratch, counts the reply's bytes while writing them out, and turns the outcome
 * into a response, or into nothing on failure. Two process-wide atomics let a CancelScope on
 * another thread end running transfers through the progress callback.
 */
#include "util/http_client/curl/curl_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

#include "base/configuration.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "util/log_masking.h"

TARVO_LOG_MODULE(APP)

namespace tarvo {

namespace {

// Must run before the first easy handle is made. call_once makes clients constructed in parallel
// wait until the set-up is done.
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

// The count refuses work while a scope lives; the generation also catches a scope that came and
// went between two progress calls. A transfer started at generation 7 then reads 8 and is cut,
// while one started afterwards takes 8 as its own and runs.
std::atomic<unsigned> g_cancelScopes{0};
std::atomic<std::uint64_t> g_cancelGeneration{0};

// A request made at `generation` is cut while a CancelScope exists or once one was made since.
bool cancelled(std::uint64_t generation) {
  return g_cancelScopes.load() != 0 || g_cancelGeneration.load() != generation;
}

// libcurl calls it about once a second even while nothing moves; non-zero ends the transfer.
int onProgress(void* generation, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled(*static_cast<const std::uint64_t*>(generation)) ? 1 : 0;
}

// The body writer with the request's size limit, counted as the bytes arrive (a server need not
// announce a length).
struct Sink {
  std::ostream* stream = nullptr;
  std::optional<std::int64_t> limit;
  std::int64_t written = 0;
  bool overflow = false;
};

// Returning less than it was given makes libcurl fail the transfer with a write error. With a
// limit of 100 and 90 bytes written, a chunk of 10 still passes, but one of 16 makes 106 and is
// dropped whole; overflow lets transfer log the real cause. Earlier chunks are already in the
// stream by then.
std::size_t writeLimited(char* data, std::size_t size, std::size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->limit && static_cast<std::uint64_t>(sink->written) + bytes >
                         static_cast<std::uint64_t>(*sink->limit)) {
    sink->overflow = true;
    return 0;
  }
  sink->written += static_cast<std::int64_t>(bytes);
  return curlWriteToStream(data, size, count, sink->stream);
}

// "scheme://host:port" of an absolute URL in lower case (the port filled in), or "" when it
// cannot be parsed.
std::string origin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::string();
  std::string result;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    result = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The pointers start as null and curl_free accepts null, so this also holds when the chain above
  // stopped early.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return result;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

CurlClient::CancelScope::CancelScope() {
  g_cancelScopes.fetch_add(1);
  g_cancelGeneration.fetch_add(1);
}

// The generation stays raised, so a transfer that has not polled since the scope began still ends.
CurlClient::CancelScope::~CancelScope() { g_cancelScopes.fetch_sub(1); }

HttpRequest::HttpRequest(std::string method, std::string url)
    : url(std::move(url)), method(std::move(method)) {}

// An empty form leaves the request without a body, and submit then sends it as a GET.
void HttpRequest::setFormBody(const std::string& formBody) {
  body = formBody;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
}

// The void pointer must have been made from a std::ostream*, as Sink's member is; one made from a
// derived stream's pointer need not survive the cast back.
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
  // This can be null; transfer checks for it and returns nothing, so the constructor need not
  // report it.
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
  // Installing comes only after a failed look-up, so a bundle that is already there takes
  // precedence. The second look-up fetches the path of the installed one.
  StaticResources::installCaBundle();
  if (environment->findResourceFile(caBundlePath_, relative)) return;
  // An empty path makes transfer leave CURLOPT_CAINFO alone; the peer check stays on, against the
  // TLS library's default store.
  caBundlePath_.clear();
  TLOG(error) << "Cert bundle missing: " << relative << " using system default path";
}

std::optional<HttpResponse> CurlClient::submit(const HttpRequest& request) {
  const bool withBody = !request.body.empty();
  if (!withBody) return transfer(request, request.url, false, true, nullptr);
  // With a body (a form with a password, a certificate request) redirects are followed here,
  // so that none takes the body to another host.
  const std::string home = origin(request.url);
  std::string url = request.url;
  bool sendBody = true;
  // The time limit is for the whole request, redirects included.
  HttpRequest step = request;
  const auto start = std::chrono::steady_clock::now();
  for (long redirects = 0;; ++redirects) {
    if (request.timeLimitMs) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      // With a limit of 5000 ms and 1200 spent, the next step gets 3800. The floor of 1 matters
      // because libcurl reads 0 as no limit at all.
      step.timeLimitMs = static_cast<int>(std::max<long long>(1, *request.timeLimitMs - spent));
    }
    std::string next;
    std::optional<HttpResponse> response =
        transfer(step, url, sendBody, false, request.followRedirects ? &next : nullptr);
    // next stays empty when the caller wants no redirects followed or the server named no target;
    // the 3xx reply is then the result.
    if (!response || next.empty() || !isRedirect(response->status)) return response;
    // redirects counts those already followed, so five redirects mean up to six transfers, and a
    // sixth redirect ends the request.
    if (redirects == kMaxRedirects) {
      TLOG(error) << "More than " << kMaxRedirects << " redirects for " << maskSecrets(request.url);
      return std::nullopt;
    }
    // Two URLs that cannot be parsed would both give an empty origin and compare equal, hence the
    // separate test for an empty home.
    if (home.empty() || origin(next) != home) {
      TLOG(error) << "Redirect of " << maskSecrets(request.url)
                  << " to another host refused: " << maskSecrets(next);
      return std::nullopt;
    }
    // As libcurl does for a POST: 301, 302 and 303 go on as a GET without the body.
    if (response->status != 307 && response->status != 308) sendBody = false;
    // sendBody is not set back to true: after a 303 the body stays dropped even if a 307 follows.
    url = next;
  }
}

std::optional<HttpResponse> CurlClient::transfer(const HttpRequest& request, const std::string& url,
                                                 bool withBody, bool follow,
                                                 std::string* redirect) {
  CURL* curl = static_cast<CURL*>(handle_);
  const std::string logged = maskSecrets(url);
  if (curl == nullptr) {
    TLOG(error) << "No curl handle for request: " << logged;
    return std::nullopt;
  }
  // Read the generation before testing it: a scope made after this line shows up either in the
  // test or in a later progress call.
  const std::uint64_t generation = g_cancelGeneration.load();
  if (cancelled(generation)) {
    TLOG(error) << "Request cancelled by the shutdown: " << logged;
    return std::nullopt;
  }
  // Drops the previous request's options, such as its credentials and body, since several below
  // are set only when needed. It also drops pointers to that call's locals (sink, headers,
  // generation), so the handle must not be used between a return from here and this reset. Open
  // connections are kept.
  curl_easy_reset(curl);
  errorBuffer_[0] = '\0';

  std::ostringstream internalSink;
  Sink sink;
  sink.stream = request.outputStream ? request.outputStream.get() : &internalSink;
  sink.limit = request.maxFileSize;
  HeaderList headers;

  // errorBuffer_ is a member because libcurl keeps the pointer and writes to it during the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow && request.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A 307 or 308 re-sends the body (a password, a certificate request) to wherever it points.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeLimited);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  // libcurl leaves the progress callback uncalled unless this is 0, and cancelling depends on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<const void*>(&generation));
  if (!caBundlePath_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundlePath_.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  const std::string agent = userAgent();
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits_.connectTimeoutSeconds);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // This ends a stalled transfer without limiting a slow one: by default less than 1 byte per
  // second for 15 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedSeconds);
  if (request.maxReceiveSpeed) {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(*request.maxReceiveSpeed));
  }
  // This stops a reply whose announced length is too large before its body is read; writeLimited
  // covers the ones without a length.
  if (request.maxFileSize) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.maxFileSize));
  }
  if (!request.headers.empty()) {
    for (const auto& header : request.headers) {
      const std::string line = header.first + ": " + header.second;
      curl_slist* longer = curl_slist_append(headers.list, line.c_str());
      // On failure the old list is still intact and still owned by headers, so it is assigned only
      // after this check.
      if (longer == nullptr) {
        TLOG(error) << "Could not build the request headers for " << logged;
        return std::nullopt;
      }
      headers.list = longer;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  }
  if (withBody) {
    // libcurl does not copy this text, so request.body must stay unchanged until the transfer
    // ends. Setting it is also what makes the request a POST. The explicit size lets the body
    // contain 0 bytes.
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
  // The peer check covers the certificate chain only; 2 also demands that the certificate names
  // the URL's host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

  TLOG(trace) << "Submitting curl http(s) request for url " << logged;
  // A 404 or 500 is still CURLE_OK here, because libcurl is not told to fail on HTTP errors.
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    TLOG(error) << "Curl returned error " << static_cast<int>(result)
                << " when handling request: " << logged << " error: " << errorBuffer_;
    if (sink.overflow) {
      TLOG(error) << "The reply of " << logged << " is longer than " << *sink.limit << " bytes";
    }
    return std::nullopt;
  }
  TLOG(trace) << "CURLE_OK";

  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    TLOG(error) << "Could not extract HTTP status for " << logged;
    return std::nullopt;
  }
  TLOG(debug) << "Successfully submitted data to " << logged
              << " using libcurl, HTTP response code " << code;
  HttpResponse response;
  response.status = static_cast<int>(code);
  if (!request.outputStream) response.body = internalSink.str();
  if (redirect != nullptr && isRedirect(response.status)) {
    const char* target = nullptr;
    // With following switched off, libcurl gives the target as an absolute URL, which origin
    // needs. The text belongs to the handle and is copied before the next reset.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      *redirect = target;
    }
  }

  long unmet = 0;
  if (curl_easy_getinfo(curl, CURLINFO_CONDITION_UNMET, &unmet) != CURLE_OK) {
    TLOG(trace) << "Time condition unmet not set";
  } else if (unmet != 0) {
    TLOG(trace) << "Time condition unmet";
    // Replaces the status received, so a caller needs to test only for 304.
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
    TLOG(debug) << "Could not get remote modification time for " << logged << ", no biggie";
  } else {
    TLOG(debug) << "Got remote modification time for " << logged << ": " << fileTime;
    response.modificationTime = static_cast<std::int64_t>(fileTime);
  }

  const char* contentType = nullptr;
  // A reply without the header gives null with CURLE_OK. That is logged but does not fail the
  // request.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) != CURLE_OK ||
      contentType == nullptr) {
    TLOG(error) << "Could not get Content-Type for " << logged;
  } else {
    response.contentType = contentType;
    TLOG(debug) << "Got Content-Type for " << logged << ": " << response.contentType;
  }
  return response;
}

}  // namespace tarvo
