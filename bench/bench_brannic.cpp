// The desktop program's hot paths beside a plain reference in the same run:
// - SendQuery with a datapoint read (body, call, JsonToValue) beside a bare tarvoRpcInvoke of
//   the same URL with tarvoFree, through the shared library against the simulated logger over
//   loopback (goal: median at most 1.2x);
// - reading a 2,000-line profile with IniFile and looking up every key once, beside reading the
//   same file with std::getline into a vector (goal: at most 3x);
// - Crc16Update over 1 MiB beside zlib's crc32 of the same bytes (goal: at most 4x);
// - SearchPurgeFiles over a folder of 10,000 files beside a std::filesystem::directory_iterator
//   walk with one stat per entry (goal: at most 1.5x).
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/stat.h>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "bench_compare.h"
#include "core/ini_file.h"
#include "core/program_folder.h"
#include "core/purge_files.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "logger_world_suite.h"

namespace {

struct ProfileFile {
  QTemporaryDir dir;
  QString path;
  QStringList sections;
  std::vector<QStringList> keys;
  ProfileFile() {
    path = dir.path() + "/profile.pls";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    int lines = 0;
    for (int s = 0; lines < 2000; ++s) {
      sections << QStringLiteral("Section%1").arg(s);
      keys.emplace_back();
      f.write(QStringLiteral("[Section%1]\r\n").arg(s).toLatin1());
      ++lines;
      for (int k = 0; k < 49 && lines < 2000; ++k, ++lines) {
        keys.back() << QStringLiteral("Key%1").arg(k);
        f.write(
            QStringLiteral("Key%1=0;4;%2;6;Temperature %1;C\r\n").arg(k).arg(100 + k).toLatin1());
      }
    }
  }
};

void BM_IniFileProfile(benchmark::State& state) {
  static ProfileFile profile;
  const std::string path = profile.path.toStdString();
  std::size_t sink = 0;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 4,
      [&] {
        brannic::IniFile ini(profile.path);
        for (std::size_t s = 0; s < profile.keys.size(); ++s)
          for (const QString& key : profile.keys[s])
            sink += static_cast<std::size_t>(ini.readString(profile.sections[int(s)], key).size());
      },
      [&] {
        std::ifstream in(path);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        sink += lines.size();
      });
  benchmark::DoNotOptimize(sink);
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_IniFileProfile)->Unit(benchmark::kMillisecond);

void BM_Crc16OneMiB(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(1 << 20);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  std::uint32_t sink = 0;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 2, [&] { sink += brannic::Crc16Update(0xFFFF, bytes.data(), bytes.size(), 1); },
      [&] { sink += crc32(0, bytes.data(), static_cast<uInt>(bytes.size())); });
  benchmark::DoNotOptimize(sink);
  state.counters["ratio"] = ours / raw;
  state.counters["MBps"] =
      static_cast<double>(bytes.size()) * 2 * static_cast<double>(state.iterations()) / ours / 1e6;
}
BENCHMARK(BM_Crc16OneMiB)->Unit(benchmark::kMillisecond);

// SendQuery with a datapoint read (body, call, JsonToValue) beside a bare tarvoRpcInvoke of the
// same URL with tarvoFree, through the real library against the simulated logger over loopback.
void BM_SendQueryDatapointRead(benchmark::State& state) {
  brannic::test::LoggerWorldSuite* suite = brannic::test::benchmarkSuite();
  if (!suite) {
    state.SkipWithError("the logger world or its session did not start");
    return;
  }
  brannic::TUTarvo* tarvo = suite->tarvo.get();
  const QString device = suite->world.spId;
  const QString request = QStringLiteral("datapointReadValue.json");
  const QByteArray url = (QStringLiteral("tarvo://") + device + '/' + request +
                          "?json=" + brannic::TUTarvo::ValueToJson("120", "3", "0"))
                             .toLatin1();
  auto& fn = tarvo->functions();
  std::size_t sink = 0;
  auto ours = [&] {
    sink += static_cast<std::size_t>(
        tarvo
            ->JsonToValue(
                tarvo->SendQuery(device, request, brannic::TUTarvo::ValueToJson("120", "3", "0")))
            .size());
  };
  auto raw = [&] {
    char* json = nullptr;
    fn.TarvoRpcInvoke(tarvo->SessionHandle(), url.constData(), &json);
    if (json) sink += std::strlen(json);
    fn.TarvoFree(json);
  };
  // Every call timed on its own, the two sides in turn and each first every other time; the
  // medians leave out the occasional slow exchange, wherever it falls.
  using Clock = std::chrono::steady_clock;
  std::vector<double> oursTimes, rawTimes;
  auto timed = [](auto&& call, std::vector<double>& into) {
    const Clock::time_point t0 = Clock::now();
    call();
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      timed(ours, oursTimes);
      timed(raw, rawTimes);
    } else {
      timed(raw, rawTimes);
      timed(ours, oursTimes);
    }
    oursFirst = !oursFirst;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  benchmark::DoNotOptimize(sink);
  const double oursMedian = median(oursTimes);
  const double rawMedian = median(rawTimes);
  state.counters["median_us"] = oursMedian;
  state.counters["raw_median_us"] = rawMedian;
  state.counters["ratio"] = oursMedian / rawMedian;
}
BENCHMARK(BM_SendQueryDatapointRead)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

// 10,000 files of which half are 40 days old.
struct LogFolder {
  QTemporaryDir dir;
  LogFolder() {
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 40);
    for (int i = 0; i < 10000; ++i) {
      const std::string path = dir.path().toStdString() + "/log" + std::to_string(i) + ".txt";
      std::ofstream(path) << 'x';
      if (i % 2 == 0) {
        const std::filesystem::file_time_type t = std::filesystem::file_time_type::clock::now() -
                                                  (std::chrono::system_clock::now() - old);
        std::filesystem::last_write_time(path, t);
      }
    }
  }
};

LogFolder& logFolder() {
  static LogFolder folder;
  return folder;
}

void BM_SearchPurgeFiles10k(benchmark::State& state) {
  const QString mask = logFolder().dir.path() + "/*.*";
  for (auto _ : state) benchmark::DoNotOptimize(brannic::SearchPurgeFiles(mask, 30, false));
}
BENCHMARK(BM_SearchPurgeFiles10k)->Unit(benchmark::kMillisecond);

void BM_DirectoryIteratorStat10k(benchmark::State& state) {
  const std::string folder = logFolder().dir.path().toStdString();
  for (auto _ : state) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DirectoryIteratorStat10k)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
