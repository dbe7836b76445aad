// Cost of the configuration getters that hot paths call (an integer, a text and a full URL),
// alone and with several threads reading at once.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/configuration.h"
#include "base/log.h"

namespace {

// Reads a configuration from a throw-away data directory once per process.
void readConfiguration() {
  static const bool done = [] {
    tarvo::logShutdown();
    std::string pattern = "/tmp/tarvo-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) abort();
    const std::string dir = name.data();
    const bool ok = tarvo::Configuration::read(dir, true, std::string());
    std::remove((dir + "/tarvo_config.ini").c_str());
    std::remove(dir.c_str());
    return ok;
  }();
  if (!done) abort();
}

void BM_GetterInt(benchmark::State& state) {
  readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::timeoutCP());
}
BENCHMARK(BM_GetterInt)->ThreadRange(1, 8);

void BM_GetterDefault(benchmark::State& state) {
  readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::timeoutCP(true));
}
BENCHMARK(BM_GetterDefault);

void BM_GetterString(benchmark::State& state) {
  readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::urlScheme());
}
BENCHMARK(BM_GetterString)->ThreadRange(1, 8);

void BM_GetterFullUrl(benchmark::State& state) {
  readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::urlSupport());
}
BENCHMARK(BM_GetterFullUrl);

}  // namespace

BENCHMARK_MAIN();
