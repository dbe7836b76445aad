// The C interface's own cost: each working export called through its dlsym pointer in the
// shared library beside the same work called directly in C++ (the static library in this
// program), in alternating batches, trace off; the added nanoseconds per call are the trace
// scope, the API lock and the facade accessor. Then tarvoVersion from 1 and 8 threads (the
// API lock must not collapse under readers), and the allocations of one call.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "app/client/api/tarvo_client_facade.h"
#include "base/version.h"
#include "bench_compare.h"
#include "bench_support.h"
#include "scratch_folder.h"
#include "tarvo_client_api.h"

namespace {

constexpr int kBatch = 1000;

// The shared library, loaded and started once for the process (its own copy of everything,
// beside the static copy this program links).
struct Shared {
  void* library = nullptr;
  decltype(&tarvoVersion) version = nullptr;
  decltype(&tarvoStatusStr) statusStr = nullptr;
  decltype(&tarvoCloseSession) closeSession = nullptr;
  decltype(&tarvoFree) free = nullptr;
  std::string home;

  Shared() {
    library = dlopen(TARVO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      benchsupport::fail(std::string("dlopen: ") + dlerror());
    }
    version = reinterpret_cast<decltype(version)>(dlsym(library, "tarvoVersion"));
    statusStr = reinterpret_cast<decltype(statusStr)>(dlsym(library, "tarvoStatusStr"));
    closeSession = reinterpret_cast<decltype(closeSession)>(dlsym(library, "tarvoCloseSession"));
    free = reinterpret_cast<decltype(free)>(dlsym(library, "tarvoFree"));
    home = benchsupport::scratchFolder("tarvo-bench-api-");
    auto startup = reinterpret_cast<decltype(&tarvoStartup)>(dlsym(library, "tarvoStartup"));
    if (startup((home + "/shared").c_str()) != TARVO_OK) benchsupport::fail("tarvoStartup");
    // The static copy is started as well, so that its facade answers as the library's does.
    if (tarvoStartup((home + "/static").c_str()) != TARVO_OK) benchsupport::fail("tarvoStartup");
  }
  ~Shared() {
    reinterpret_cast<decltype(&tarvoShutdown)>(dlsym(library, "tarvoShutdown"))();
    tarvoShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

template <class Export, class Direct>
void compare(benchmark::State& state, Export viaExport, Direct direct) {
  const auto [exportSeconds, directSeconds] =
      benchsupport::alternateBatches(state, kBatch, viaExport, direct);
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["export_ns"] = exportSeconds / calls * 1e9;
  state.counters["cpp_ns"] = directSeconds / calls * 1e9;
  state.counters["added_ns"] = (exportSeconds - directSeconds) / calls * 1e9;
  state.counters["vs_cpp"] = exportSeconds / directSeconds;
}

void BM_Overhead_tarvoVersion(benchmark::State& state) {
  Shared& s = shared();
  int major = 0;
  int minor = 0;
  static const tarvo::Version current = tarvo::Version::current();
  compare(
      state, [&] { benchmark::DoNotOptimize(s.version(&major, &minor)); },
      [&] {
        major = static_cast<int>(current.major);
        minor = static_cast<int>(current.minor);
        benchmark::DoNotOptimize(major);
        benchmark::DoNotOptimize(minor);
      });
}
BENCHMARK(BM_Overhead_tarvoVersion);

void BM_Overhead_tarvoStatusStr(benchmark::State& state) {
  Shared& s = shared();
  int code = 0;
  compare(
      state,
      [&] {
        benchmark::DoNotOptimize(s.statusStr(code));
        code = (code + 1) % 28;
      },
      [&] {
        benchmark::DoNotOptimize(tarvoStatusStr(code));
        code = (code + 1) % 28;
      });
}
BENCHMARK(BM_Overhead_tarvoStatusStr);

// An unknown handle: the export's whole frame around the facade's look-up.
void BM_Overhead_tarvoCloseSession(benchmark::State& state) {
  Shared& s = shared();
  const std::shared_ptr<tarvo::TarvoClientFacade> facade = tarvo::clientFacade();
  compare(
      state, [&] { benchmark::DoNotOptimize(s.closeSession(7)); },
      [&] { benchmark::DoNotOptimize(facade->closeSession(7)); });
}
BENCHMARK(BM_Overhead_tarvoCloseSession);

void BM_tarvoVersionCallsPerSecond(benchmark::State& state) {
  Shared& s = shared();
  int major = 0;
  int minor = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(s.version(&major, &minor));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_tarvoVersionCallsPerSecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_AllocationsPerCall(benchmark::State& state) {
  Shared& s = shared();
  int major = 0;
  int minor = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = benchsupport::allocationCount();
    for (int i = 0; i < kBatch; ++i) {
      s.version(&major, &minor);
      s.statusStr(i % 30);
      s.closeSession(7);
      s.free(nullptr);
    }
    allocations += benchsupport::allocationCount() - before;
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kBatch * 4);
}
BENCHMARK(BM_AllocationsPerCall);

}  // namespace

BENCHMARK_MAIN();
