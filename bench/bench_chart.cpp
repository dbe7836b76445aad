// The chart and the datalog files beside plain references in the same run (offscreen):
// - a page refill (UpdateTestData) of 1,100 points x 16 channels and the curve item's paint,
//   beside drawing the same 16 polylines with QPainter::drawPolyline on an image of the same size
//   (goal: at most 3x);
// - the line that fills a page of 16 channels appended and the curve item's paint, beside the
//   same reference (goal: at most 1x: an append must not cost a refill); the undoing of the
//   append between iterations and the paint of the page before it are not timed;
// - the render of the whole unchanged scope beside the same reference (no goal: what the rest
//   of the widget costs);
// - the chart export of 100,000 lines x 16 channels beside fprintf of the same rows (goal: 2x);
// - a partial save of 50,000 lines x 60 columns beside fprintf of the same rows (goal: 1.5x);
// - the import of a 200 MB datalog file (read and drawn, 16 channels) beside std::getline and
//   strtol of every field (goal: at most 3x).
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTemporaryDir>
#include <QValueAxis>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

// A scope of 1,200 x 700 with a full page (1,100 lines) of 16 channels, laid out once.
//
// What an append or a refill costs is the chart's data and its curve item: the new points and
// the curves drawn again. So our side is the scope's call plus the curve item's paint onto an
// image of the plot area's size; the reference draws the same 16 polylines (the page's points
// placed in the plot area as the chart places them, with the channels' pens) on an image of the
// same size. The rest of the widget (frame, axes, legend, labels, scroll bar) is not redrawn for
// a new point in the program either: BM_RenderOnly gives what it costs as an extra figure.
struct ScopeBench {
  brannic::TScope scope;
  QImage widgetImage;
  QImage curveImage;
  QImage referenceImage;
  QStyleOptionGraphicsItem option;
  std::vector<std::vector<QPointF>> reference;
  std::vector<QPen> pens;
  ScopeBench() {
    scope.resize(1200, 700);
    scope.setGraphPoints(graphPoints(), {});
    scope.GraphInit(true);
    for (int i = 0; i < 1100; ++i) scope.AddDatalogLineToGraph(datalogLine(i));
    widgetImage = QImage(scope.size(), QImage::Format_ARGB32_Premultiplied);
    renderWidget();  // lays the chart out: the curve item takes the plot area's size
    const QSize area = scope.curveItem()->boundingRect().size().toSize();
    curveImage = QImage(area, QImage::Format_ARGB32_Premultiplied);
    referenceImage = QImage(area, QImage::Format_ARGB32_Premultiplied);
    const QValueAxis* x = scope.axisX();
    for (int c = 0; c < scope.channelCount(); ++c) {
      const QValueAxis* y = scope.channels()[static_cast<std::size_t>(c)].axisY;
      std::vector<QPointF> line;
      for (const QPointF& p : scope.channelPoints(c))
        line.emplace_back(
            (p.x() - x->min()) * area.width() / (x->max() - x->min()),
            area.height() - (p.y() - y->min()) * area.height() / (y->max() - y->min()));
      reference.push_back(std::move(line));
      pens.push_back(scope.channel(c)->pen());
    }
    undoAppend();
  }
  // The page less its last line, so that the next append fills it again.
  void undoAppend() {
    for (auto& values : scope.store().DataLogDataValues) values.resize(1099);
    scope.UpdateTestData(0);
  }
  void renderWidget() {
    QPainter painter(&widgetImage);
    scope.render(&painter);
  }
  void paintCurves() {
    curveImage.fill(Qt::white);
    QPainter painter(&curveImage);
    scope.curveItem()->paint(&painter, &option, nullptr);
  }
  void drawReference(QImage& image) {
    image.fill(Qt::white);
    QPainter painter(&image);
    for (std::size_t c = 0; c < reference.size(); ++c) {
      painter.setPen(pens[c]);
      painter.drawPolyline(reference[c].data(), static_cast<int>(reference[c].size()));
    }
  }
};

// Made at first use, deleted by main while the application still stands (a widget must not
// outlive it).
std::unique_ptr<ScopeBench>& scopeBenchSlot() {
  static std::unique_ptr<ScopeBench> bench;
  return bench;
}

ScopeBench& scopeBench() {
  std::unique_ptr<ScopeBench>& bench = scopeBenchSlot();
  if (!bench) bench = std::make_unique<ScopeBench>();
  return *bench;
}

void BM_PageRefill(benchmark::State& state) {
  ScopeBench& b = scopeBench();
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        b.scope.UpdateTestData(0);
        b.paintCurves();
      },
      [&] { b.drawReference(b.referenceImage); });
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
    // Not timed: the benchmark's own undoing of the last append, a refill of the page, and
    // its paint: the page before the append as the screen shows it.
    b.undoAppend();
    b.paintCurves();
    const Clock::time_point t0 = Clock::now();
    b.scope.AddDatalogLineToGraph(line);
    b.paintCurves();
    const Clock::time_point t1 = Clock::now();
    b.drawReference(b.referenceImage);
    const Clock::time_point t2 = Clock::now();
    ours += t1 - t0;
    raw += t2 - t1;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(raw).count();
}
BENCHMARK(BM_AppendToFullPage)->Unit(benchmark::kMillisecond)->Iterations(30);

// The render of the whole unchanged scope (chart frame, axes, legend, curves and the scope's own
// controls) beside the same reference on an image of the widget's size: no goal, a figure of
// what the rest of the widget costs.
void BM_RenderOnly(benchmark::State& state) {
  ScopeBench& b = scopeBench();
  QImage image(b.scope.size(), QImage::Format_ARGB32_Premultiplied);
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1, [&] { b.renderWidget(); }, [&] { b.drawReference(image); });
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
  scopeBenchSlot().reset();
  return 0;
}
