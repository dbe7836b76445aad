// HtmlDDManager::getDriver for a cached host (background checks off) beside what it costs at
// least: a std::map lookup of the host and the two file-system checks of the installed test
// (the driver's "tarvo" folder is a folder, its query document exists), done by hand.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/client/impl/html_dd/html_dd_manager.h"
#include "app/client/impl/html_dd/html_device_driver.h"
#include "bench_compare.h"
#include "scratch_folder.h"
#include "throwaway_configuration.h"

namespace {

namespace fs = std::filesystem;

void BM_CachedDriver(benchmark::State& state) {
  const std::string root = benchsupport::scratchFolder("tarvo-bench-htmldd-");
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  // "never": nothing is downloaded and no background check runs.
  if (!tarvo::testing::readThrowawayConfiguration({"deviceDriverInstallation=never"})) {
    benchsupport::fail("configuration");
  }
  const std::string tarvoDir = root + "/Tarvo/html_dd/dev1/tarvo";
  const std::string document = tarvoDir + "/utarvo_queries.xml";
  fs::create_directories(tarvoDir);
  std::ofstream(document) << "<utarvo_queries><query id=\"1\" name=\"ping.json\"><request/>"
                             "<response/></query></utarvo_queries>";

  tarvo::HtmlDDManager manager("HtmlDDManager-bench", std::weak_ptr<tarvo::SessionInterface>());
  const std::string url = "tarvo://dev1/ping.json?json={}";
  int status = 0;
  std::string error;
  const std::shared_ptr<tarvo::HtmlDeviceDriver> driver = manager.getDriver(url, status, error);
  if (!driver) benchsupport::fail("no driver");
  std::map<std::string, std::shared_ptr<tarvo::HtmlDeviceDriver>> byHost = {{"dev1", driver}};
  const std::string host = "dev1";

  const auto times = benchsupport::alternateBatches(
      state, 1000, [&] { benchmark::DoNotOptimize(manager.getDriver(url, status, error)); },
      [&] {
        const auto it = byHost.find(host);
        struct stat info;
        const bool installed = ::stat(tarvoDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                               ::stat(document.c_str(), &info) == 0;
        benchmark::DoNotOptimize(installed ? it->second : nullptr);
      });
  state.counters["ours_us"] = times.first * 1e6 / (state.iterations() * 1000.0);
  state.counters["raw_us"] = times.second * 1e6 / (state.iterations() * 1000.0);
  state.counters["ratio"] = times.first / times.second;
  fs::remove_all(root);
}
BENCHMARK(BM_CachedDriver)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
