// URL splitting and query parsing throughput (URLs per second).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "util/http_utils.h"

namespace {

void BM_SplitUrl(benchmark::State& state) {
  // Three different shapes: a long query with raw JSON, an explicit port without a query, and a
  // percent-encoded value that itself contains a URL.
  const std::string urls[] = {
      "tarvo://123456789012/datapointReadValue.json?json={\"request\":{\"address\":4096,"
      "\"length\":2,\"object\":\"dp\"}}",
      "https://portal.example:4161/api/v1.2/login",
      "tarvo://self/show_error?event=1000023&details=tarvo%3A%2F%2F123456789012%2Fping.json",
  };
  std::string scheme, host, path, query;
  std::uint16_t port = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const bool ok = tarvo::splitUrl(urls[i], &scheme, &host, &port, &path, &query);
    if (!ok) state.SkipWithError("URL refused");
    benchmark::DoNotOptimize(port);
    // Steps through 0, 1, 2 and back to 0. The 2 is the last index of urls and has to change with
    // the array.
    i = i == 2 ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitUrl);

void BM_SplitUrlHostOnly(benchmark::State& state) {
  const std::string url = "tarvo://123456789012/ping.json?json={}";
  std::string host;
  for (auto _ : state) {
    // A null pointer stands for a part the caller does not want; the later outputs are left to
    // their defaults.
    tarvo::splitUrl(url, nullptr, &host);
    benchmark::DoNotOptimize(host.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitUrlHostOnly);

void BM_ParseQueryString(benchmark::State& state) {
  const std::string query = "json=%7B%22request%22%3A%7B%22address%22%3A4096%7D%7D&lang=en&x=1";
  for (auto _ : state) {
    // Created inside the loop so that each parse starts from an empty map, which puts its
    // construction and destruction into the measured time.
    tarvo::ParameterMap params;
    tarvo::parseQueryString(query, params);
    benchmark::DoNotOptimize(params.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseQueryString);

}  // namespace

BENCHMARK_MAIN();
