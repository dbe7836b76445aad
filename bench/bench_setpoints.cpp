// Setpoints beside plain references in the same run:
// - writing a setpoint file of 2,000 setpoints as the setpoint page saves it (the file's bytes
//   built from the register rows and the collected values, then written) beside writing the same
//   lines with fprintf (goal: at most 2x), and the writing of built lines alone beside the same
//   fprintf;
// - filling the setpoint grid with 2,000 rows (FormatListValues and the page's table) beside
//   setting the same strings into a QTableWidget directly (goal: at most 2x).
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "core/message_sink.h"
#include "core/setpoint_file.h"
#include "core/setpoint_values.h"
#include "ui/setpoint_page.h"

namespace {

constexpr int kSetpoints = 2000;

// One device with one setpoint read list of 2,000 register rows; the value string holds a value
// for every row.
struct Fixture {
  brannic::SetpointProfile profile;
  QString valueString;
  QStringList pageRows;  // the page's rows (min and max scaled)
  QString line;          // a datalog line
  Fixture() {
    brannic::SetpointProfileDevice device;
    device.name = "Device1";
    device.readLists << "1;3;10;2000;Setpoints;Device1;0;";
    brannic::StringGrid grid;
    grid.setColumnCount(17);
    grid.setRowCount(kSetpoints);
    QStringList values;
    for (int r = 0; r < kSetpoints; ++r) {
      const QString row = QStringLiteral("%1;Setpoint number %1;%2;-200;800;1;0;%2;%3;1;;;;;;G;K%1")
                              .arg(r)
                              .arg(10 + r)
                              .arg(3 + r);
      const QStringList cells = brannic::ReadDelimited(row);
      for (int c = 0; c < cells.size(); ++c) grid.setCell(c, r, cells[c]);
      pageRows << brannic::FormatSetpointLine(row);
      values << QString::number(100 + r % 500);
    }
    device.tables.push_back(grid);
    profile.push_back(device);
    valueString = values.join("; ") + "; ";
    line = "1;17.12.2026;10:00:00;" + valueString;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SetpointFile2000(benchmark::State& state) {
  const Fixture& f = fixture();
  QTemporaryDir dir;
  const QString ours = dir.filePath("ours.csv");
  const std::string raw = dir.filePath("raw.csv").toStdString();
  const QStringList dataUnits = {
      "1=\xB0"
      "C"};
  const QStringList reference = brannic::BuildSetpointFileLines(
      f.profile, 0, {"17122026", "Device1", "profile/demo.pls"}, f.valueString, dataUnits, {});
  std::vector<std::string> lines;
  for (const QString& l : reference) lines.push_back(l.toLatin1().toStdString());
  const auto [oursTime, rawTime] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        const brannic::SetpointFileText built =
            brannic::BuildSetpointFile(f.profile, 0, {"17122026", "Device1", "profile/demo.pls"},
                                       f.valueString, dataUnits, {});
        brannic::WriteFileBytes(ours, built.bytes);
      },
      [&] {
        std::FILE* out = std::fopen(raw.c_str(), "wb");
        for (const std::string& l : lines) std::fprintf(out, "%s\r\n", l.c_str());
        std::fclose(out);
      });
  state.counters["ratio"] = oursTime / rawTime;
}
BENCHMARK(BM_SetpointFile2000)->Unit(benchmark::kMillisecond);

// The writing alone: the built lines as 8-bit text with CR LF, beside fprintf of the same lines.
void BM_SetpointFileWriteOnly2000(benchmark::State& state) {
  const Fixture& f = fixture();
  QTemporaryDir dir;
  const QString ours = dir.filePath("ours.csv");
  const std::string raw = dir.filePath("raw.csv").toStdString();
  const QStringList built = brannic::BuildSetpointFileLines(
      f.profile, 0, {"17122026", "Device1", "profile/demo.pls"}, f.valueString, {}, {});
  std::vector<std::string> lines;
  for (const QString& l : built) lines.push_back(l.toLatin1().toStdString());
  const auto [oursTime, rawTime] = benchsupport::alternateBatches(
      state, 1, [&] { brannic::WriteTextLines(ours, built); },
      [&] {
        std::FILE* out = std::fopen(raw.c_str(), "wb");
        for (const std::string& l : lines) std::fprintf(out, "%s\r\n", l.c_str());
        std::fclose(out);
      });
  state.counters["ratio"] = oursTime / rawTime;
}
BENCHMARK(BM_SetpointFileWriteOnly2000)->Unit(benchmark::kMillisecond);

void BM_SetpointGrid2000(benchmark::State& state) {
  const Fixture& f = fixture();
  brannic::TSetpointPage page;
  page.SetpointValues = f.pageRows;
  page.SetpointListReady = true;
  QTableWidget table(0, 5);
  QStringList values;
  brannic::FormatListValues(f.line, values, f.pageRows);
  std::vector<QStringList> cells;
  for (int r = 0; r < kSetpoints; ++r)
    cells.push_back({brannic::GetListField(f.pageRows[r], 1), values[r], "1",
                     brannic::GetListField(f.pageRows[r], 3),
                     brannic::GetListField(f.pageRows[r], 4)});
  const auto [oursTime, rawTime] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        page.SetpointGrid->setRowCount(0);
        page.SetpointGrid->setRowCount(kSetpoints);
        page.ShowSetpointValues(f.line);
      },
      [&] {
        table.setRowCount(0);
        table.setRowCount(kSetpoints);
        for (int r = 0; r < kSetpoints; ++r)
          for (int c = 0; c < 5; ++c) table.setItem(r, c, new QTableWidgetItem(cells[r][c]));
      });
  state.counters["ratio"] = oursTime / rawTime;
}
BENCHMARK(BM_SetpointGrid2000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
