// The chart and the datalog files beside plain references in the same run (offscreen):
// - a page refill (UpdateTestData) of 1,100 points x 16 channels and a render of the scope into a
//   QImage, beside drawing the same 16 polylines with QPainter::drawPolyline (goal: at most 3x);
// - one line appended to a full page of 16 channels and a render, beside the same reference
//   (goal: at most 1x: an append must not cost a refill); the undoing of the append between
//   iterations is not timed;
// - the render alone of the unchanged scope beside the same reference (no goal: the floor under
//   the two above);
// - the chart export of 100,000 lines x 16 channels beside fprintf of the same rows (goal: 2x);
// - a partial save of 50,000 lines x 60 columns beside fprintf of the same rows (goal: 1.5x);
// - the import of a 200 MB datalog file (read and drawn, 16 channels) beside std::getline and
//   strtol of every field (goal: at most 3x).
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "core/datalog.h"
#include "ui/scope.h"

namespace {

constexpr int kChannels = 16;

QStringList graphPoints() {
  QStringList points;
  for (int c = 0; c < kChannels; ++c)
    points << QStringLiteral("C%1;%2;;%3;0;1;0;;;;;;1").arg(c).arg(1 + c % 2).arg(3 + c);
  return points;
}

QString datalogLine(int n) {
  QString line = QStringLiteral("%1;1-3-2024;10:00:00;").arg(n);
  for (int c = 0; c < kChannels; ++c) line += QString::number((n * 7 + c * 13) % 900 - 400) + ';';
  return line;
}

struct ScopeBench {
  brannic::TScope scope;
  QImage image;
  std::vector<std::vector<QPointF>> reference;
  ScopeBench() {
    scope.resize(1200, 700);
    scope.setGraphPoints(graphPoints(), {});
    scope.GraphInit(true);
    for (int i = 0; i < 1099; ++i) scope.AddDatalogLineToGraph(datalogLine(i));
    image = QImage(scope.size(), QImage::Format_ARGB32_Premultiplied);
    reference.resize(kChannels);
    for (int c = 0; c < kChannels; ++c)
      for (int i = 0; i < 1100; ++i)
        reference[c].emplace_back(i * 1200.0 / 1100, 350 + ((i * 7 + c * 13) % 900 - 400) / 3.0);
  }
  void render() {
    QPainter painter(&image);
    scope.render(&painter);
  }
  void drawReference() {
    image.fill(Qt::white);
    QPainter painter(&image);
    for (const auto& line : reference)
      painter.drawPolyline(line.data(), static_cast<int>(line.size()));
  }
};

ScopeBench& scopeBench() {
  static ScopeBench bench;
  return bench;
}

void BM_PageRefill(benchmark::State& state) {
  ScopeBench& b = scopeBench();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        b.scope.UpdateTestData(0);
        b.render();
      },
      [&] { b.drawReference(); });
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_PageRefill)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_AppendToFullPage(benchmark::State& state) {
  ScopeBench& b = scopeBench();
  const QString line = datalogLine(1099);
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration raw{};
  for (auto _ : state) {
    // The page holds 1,100 lines: drop the last one again so every append meets a full page.
    // Not timed: it is the benchmark's own undoing, a refill of the page.
    for (auto& values : b.scope.store().DataLogDataValues) values.resize(1099);
    b.scope.UpdateTestData(0);
    const Clock::time_point t0 = Clock::now();
    b.scope.AddDatalogLineToGraph(line);
    b.render();
    const Clock::time_point t1 = Clock::now();
    b.drawReference();
    const Clock::time_point t2 = Clock::now();
    ours += t1 - t0;
    raw += t2 - t1;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(raw).count();
}
BENCHMARK(BM_AppendToFullPage)->Unit(benchmark::kMillisecond)->Iterations(30);

// The render alone of the unchanged scope (chart frame, axes, legend, curves and the scope's own
// controls) beside the same reference: the floor under the two above.
void BM_RenderOnly(benchmark::State& state) {
  ScopeBench& b = scopeBench();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1, [&] { b.render(); }, [&] { b.drawReference(); });
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->Iterations(30);

brannic::DatalogStore exportStore(int lines, int columns, int channels) {
  brannic::DatalogStore store;
  store.clear(channels);
  store.DataLogRawData.assign(static_cast<std::size_t>(columns), {});
  for (int i = 0; i < lines; ++i) {
    store.GraphDataLabelsDateText << QStringLiteral("1-3-2024");
    store.GraphDataLabelsTimeText << QStringLiteral("10:%1:%2").arg(i / 60 % 60).arg(i % 60);
    for (int c = 0; c < columns; ++c) store.DataLogRawData[c].push_back((i * 31 + c) % 20000 - 500);
    for (int c = 0; c < channels; ++c)
      store.DataLogDataValues[c].push_back(((i + c) % 2000) / 10.0);
  }
  store.DatalogCount = static_cast<std::uint32_t>(lines);
  return store;
}

void BM_ChartExport(benchmark::State& state) {
  QTemporaryDir dir;
  const brannic::DatalogStore store = exportStore(100000, 0, kChannels);
  brannic::ChartExport what;
  what.logStartDate = "1-3-2024";
  what.profilePath = "/p/demo.pls";
  for (int c = 0; c < kChannels; ++c) {
    what.channels.push_back(c);
    what.channelNames << QStringLiteral("C%1:[0.00]").arg(c);
  }
  const std::string rawPath = (dir.path() + "/raw.csv").toStdString();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] { brannic::WriteChartExport(dir.path() + "/ours.csv", store, what, QLatin1Char(',')); },
      [&] {
        FILE* f = std::fopen(rawPath.c_str(), "wb");
        for (int i = 0; i < 100000; ++i) {
          std::fprintf(f, "%s", store.GraphDataLabelsTimeText[i].toLatin1().constData());
          for (int c = 0; c < kChannels; ++c)
            std::fprintf(f, ";%.2f", store.DataLogDataValues[c][i]);
          std::fprintf(f, "\r\n");
        }
        std::fclose(f);
      });
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_ChartExport)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PartialSave(benchmark::State& state) {
  QTemporaryDir dir;
  const brannic::DatalogStore store = exportStore(50000, 60, 1);
  const std::string rawPath = (dir.path() + "/raw.csv").toStdString();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        brannic::SaveDataLogFile(dir.path() + "/ours.csv", store, ";[HeaderStart][HeaderEnd]");
      },
      [&] {
        FILE* f = std::fopen(rawPath.c_str(), "wb");
        for (std::size_t i = 0; i < 50000; ++i) {
          std::fprintf(
              f, "%zu;%s;%s;", i + 1,
              store.GraphDataLabelsDateText[static_cast<qsizetype>(i)].toLatin1().constData(),
              store.GraphDataLabelsTimeText[static_cast<qsizetype>(i)].toLatin1().constData());
          for (int c = 0; c < 60; ++c) std::fprintf(f, "%d;", store.DataLogRawData[c][i]);
          std::fprintf(f, "\r\n");
        }
        std::fprintf(f, ";[HeaderStart][HeaderEnd]\r\n");
        std::fclose(f);
      });
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_PartialSave)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Import200MB(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/big.csv";
  {
    FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
    long long bytes = 0;
    for (int n = 0; bytes < 200LL * 1000 * 1000; ++n) {
      const QByteArray line = datalogLine(n).toLatin1() + "\r\n";
      bytes += line.size();
      std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), f);
    }
    std::fprintf(f, ";[HeaderStart][HeaderEnd]\r\n");
    std::fclose(f);
  }
  brannic::TScope scope;
  scope.setGraphPoints(graphPoints(), {});
  scope.GraphInit(true);
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        scope.ClearGraphPage();
        QStringList lines;
        brannic::ReadTextFileLines(path, lines);
        scope.DrawGraphDatafromList(lines, 0);
      },
      [&] {
        std::ifstream in(path.toStdString());
        std::string line;
        long long sum = 0;
        while (std::getline(in, line)) {
          const char* p = line.c_str();
          while (*p) {
            char* end = nullptr;
            sum += std::strtol(p, &end, 10);
            p = end;
            while (*p && *p != ';') ++p;
            if (*p == ';') ++p;
          }
        }
        benchmark::DoNotOptimize(sum);
      });
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_Import200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
