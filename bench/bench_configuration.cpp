// Cost of the configuration getters that hot paths call (an integer, a text and a full URL),
// alone and with several threads reading at once.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "base/configuration.h"
#include "base/log.h"

namespace {

void BM_GetterInt(benchmark::State& state) {
  benchsupport::readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::timeoutCP());
}
BENCHMARK(BM_GetterInt)->ThreadRange(1, 8);

void BM_GetterDefault(benchmark::State& state) {
  benchsupport::readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::timeoutCP(true));
}
BENCHMARK(BM_GetterDefault);

void BM_GetterString(benchmark::State& state) {
  benchsupport::readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::urlScheme());
}
BENCHMARK(BM_GetterString)->ThreadRange(1, 8);

void BM_GetterFullUrl(benchmark::State& state) {
  benchsupport::readConfiguration();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::Configuration::urlSupport());
}
BENCHMARK(BM_GetterFullUrl);

}  // namespace

BENCHMARK_MAIN();
