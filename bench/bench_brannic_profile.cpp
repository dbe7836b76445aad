// Opening a profile in the main window: a profile of 2,000 register rows in 20 read lists and
// 200 graph points, opened (OpenProfile) and its device part built (ReadDeviceListFromFile,
// CreateInputGrids), beside reading the same file line by line with std::getline and splitting
// each line at ';' (goal: at most 5x). "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "core/program_folder.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"

namespace {

// Writes the profile once, in the constructor; the QTemporaryDir member removes it again when the
// object dies.
struct BigProfile {
  QTemporaryDir dir;
  QString path;
  BigProfile() {
    path = dir.path() + "/big.pls";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray text = "[TarvoDevice]\r\nQ0=0;4;120;3\r\n[Device Main]\r\nEnable=1\r\n";
    // The fifth field names the section that holds the list's rows: r = 3 gives
    // "R3=1;3;300;100;Regs3;", so these names must match the [Regs] headers written below.
    for (int r = 0; r < 20; ++r)
      text += QStringLiteral("R%1=1;3;%2;100;Regs%1;\r\n").arg(r).arg(r * 100).toLatin1();
    for (int r = 0; r < 20; ++r) {
      text += QStringLiteral("[Regs%1]\r\n").arg(r).toLatin1();
      // Row numbers run on across the lists: r = 3, k = 7 gives "SP3_7=Setpoint 7 of 3" with 307
      // and 10 as its seventh and eighth fields.
      for (int k = 0; k < 100; ++k)
        text += QStringLiteral("SP%1_%2=Setpoint %2 of %1;0;0;1000;1;0;%3;%4;1;;;;;;Group %1;\r\n")
                    .arg(r)
                    .arg(k)
                    .arg(r * 100 + k)
                    .arg(3 + k)
                    .toLatin1();
    }
    text += "[GraphPoints]\r\n";
    for (int g = 0; g < 200; ++g)
      text += QStringLiteral("G%1=Channel %1;1;#c00000;%2;0;1;0;;;;;;%3\r\n")
                  .arg(g)
                  .arg(3 + g)
                  .arg(g % 2)
                  .toLatin1();
    text += "[VisibleGraph]\r\n";
    // Only half of the 200 points are switched on, which the check on GraphEnableCount relies on.
    for (int g = 0; g < 100; ++g) text += QStringLiteral("graph %1=1\r\n").arg(g).toLatin1();
    f.write(text);
  }
};

void BM_OpenProfileAndDevicePanel(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the file is then built once.
  static BigProfile profile;
  brannic::setProgramFolder(profile.dir.path());
  brannic::TFormMain form;
  form.InitTimer()->stop();
  form.KeepAliveTimer()->stop();
  const std::string path = profile.path.toStdString();
  std::size_t sink = 0;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 2,
      [&] {
        // Each pass reopens the profile in the same form, so the cost of replacing the previous
        // one is included after the first.
        form.OpenProfile(profile.path);
        form.ModbusPanel()->InitQuestionStringlistStructures();
        sink += static_cast<std::size_t>(form.ModbusPanel()->CycleReadList.size());
      },
      [&] {
        std::ifstream in(path);
        std::vector<std::vector<std::string>> rows;
        std::string line;
        while (std::getline(in, line)) {
          std::vector<std::string> fields;
          std::size_t start = 0;
          // Text after the last ';' is added below the loop, so "a;b;" yields "a", "b" and an
          // empty field.
          for (std::size_t at; (at = line.find(';', start)) != std::string::npos; start = at + 1)
            fields.push_back(line.substr(start, at - start));
          fields.push_back(line.substr(start));
          rows.push_back(std::move(fields));
        }
        sink += rows.size();
      });
  benchmark::DoNotOptimize(sink);
  // A profile read only in part would give a flattering ratio, so the run is reported as an error
  // instead.
  if (form.ModbusPanel()->FMDeviceList.Count() != 1 ||
      form.ModbusPanel()->FMDeviceList.GetDevice(0)->ReadListText.size() != 20 ||
      form.GraphEnableCount() != 100)
    state.SkipWithError("profile not read as built");
  state.counters["ratio"] = ours / raw;
  brannic::setProgramFolder(QString());
}
BENCHMARK(BM_OpenProfileAndDevicePanel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when constructed; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
