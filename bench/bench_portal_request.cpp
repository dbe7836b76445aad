// One-shot HTTPS requests to the fake portal on loopback: submitHttpRequest (a fresh client,
// CA bundle look-up and logging per request) beside a fresh libcurl easy handle with the same
// options doing the same GET. Both pay a TLS handshake per request, so "vs_raw" shows what the
// library adds around the transfer (goal: our time at most 1.2 times the raw time).
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/environment_common.h"
#include "bench_compare.h"
#include "bench_support.h"
#include "portal/fake_portal.h"
#include "scratch_folder.h"
#include "util/http_utils.h"

namespace {

using tarvo::testing::FakePortal;
using tarvo::testing::PortalAnswer;
using tarvo::testing::PortalRequest;

constexpr int kBatch = 4;

// A data directory of its own (XDG_DATA_HOME) that trusts the portal's CA.
struct PortalSetup {
  PortalSetup() {
    root = benchsupport::scratchFolder("tarvo-bench-");
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    benchsupport::readConfiguration();
    if (!portal.writeCaBundle(root + "/Tarvo")) benchsupport::fail("CA bundle");
    portal.setHandler("/page", [](const PortalRequest&) {
      PortalAnswer answer;
      answer.body = std::string(2048, 'p');
      return answer;
    });
    url = portal.url("/page");
    caFile = root + "/Tarvo/roots/cacert.pem";
    userAgent = "Tarvo " + tarvo::CommonEnvironment::instance()->osProductName();
  }

  std::string root;
  FakePortal portal;
  std::string url;
  std::string caFile;
  std::string userAgent;
};

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same GET with a fresh easy handle and the client's options.
bool rawGet(const PortalSetup& setup, std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, setup.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_CAINFO, setup.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, setup.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 15L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const CURLcode result = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return result == CURLE_OK && code == 200;
}

void BM_SubmitHttpRequestGet(benchmark::State& state) {
  static PortalSetup setup;
  bool ok = true;
  const auto [oursSeconds, rawSeconds] = benchsupport::alternateBatches(
      state, kBatch,
      [&] {
        const auto response = tarvo::submitHttpRequest(tarvo::HttpRequest("GET", setup.url));
        ok = ok && response && response->status == 200 && response->body.size() == 2048;
      },
      [&] {
        std::string body;
        ok = ok && rawGet(setup, body) && body.size() == 2048;
      });
  if (!ok) state.SkipWithError("a request failed");
  const double requests = static_cast<double>(state.iterations()) * kBatch;
  state.counters["requests_per_s"] = requests / oursSeconds;
  state.counters["raw_per_s"] = requests / rawSeconds;
  state.counters["vs_raw"] = oursSeconds / rawSeconds;
}
BENCHMARK(BM_SubmitHttpRequestGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
