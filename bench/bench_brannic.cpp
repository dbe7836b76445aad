// The desktop program's hot readers beside a plain reference in the same run:
// - reading a 2,000-line profile with IniFile and looking up every key once, beside reading the
//   same file with std::getline into a vector (goal: at most 3x);
// - Crc16Update over 1 MiB beside zlib's crc32 of the same bytes (goal: at most 4x).
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "core/ini_file.h"
#include "core/vexhal.h"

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

}  // namespace

BENCHMARK_MAIN();
