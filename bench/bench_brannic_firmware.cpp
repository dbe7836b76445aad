// The firmware transfers of the desktop program beside bare library calls in the same run,
// through the shared library against the simulated logger over loopback, stream delay 0:
// - an RPC transfer of model 2 of 1 MiB (4096 blocks of "FlashWriteNostreamV2.json") beside a
//   loop of bare tarvoRpcInvoke calls with the same bodies (goal: at most 1.25x);
// - a stream transfer of 1 MiB through WriteStream, with a progress report per chunk as the
//   device window makes it, beside a loop of bare tarvoStreamWrite calls of 512 bytes (goal: at
//   most 1.1x); "reports" counts the progress reports of one transfer.
// "ratio" is ours / reference (time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <vector>

#include "bench_compare.h"
#include "core/firmware_update.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "world_process.h"

namespace {

constexpr int kSize = 1 << 20;

struct Setup {
  QTemporaryDir folder;
  brannic::test::LoggerWorld world;
  brannic::TUTarvo* tarvo = nullptr;
  std::unique_ptr<brannic::TFirmwareUpdate> update;
  QString device, imagePath;
  QByteArray image;
  bool ok = false;

  Setup() {
    QDir(folder.path()).mkpath("tarvo_config");
    QFile::copy(BRANNIC_SAMPLE_DIR "/tarvo_config/standalone.xml",
                folder.path() + "/tarvo_config/standalone.xml");
    world.extraArgs = {"--streams", "sink"};
    QString error;
    if (!world.start(BRANNIC_DEVICE_WORLD, BRANNIC_SAMPLE_DIR, folder.path(), error) ||
        ::chdir(folder.path().toLocal8Bit().constData()) != 0)
      return;
    brannic::setProgramFolder(folder.path());
    tarvo = new brannic::TUTarvo(QStringList{QStringLiteral(BRANNIC_LIBRARY)});
    if (tarvo->Init(world.email, "pw") != 0) return;
    device = world.spId;
    image.resize(kSize);
    for (int i = 0; i < kSize; ++i) image[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    imagePath = folder.path() + "/image.bin";
    QFile f(imagePath);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != kSize) return;
    f.close();
    brannic::FirmwareHost host;
    host.device = [this] { return device; };
    host.streamDelay = [] { return 0; };
    host.log = [](const QString&) {};
    update = std::make_unique<brannic::TFirmwareUpdate>(*tarvo, host);
    brannic::TarvoTiming timing = brannic::TarvoTiming::real();
    timing.wait = [](int) {};
    update->setTiming(timing);
    ok = true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Seconds per transfer of each side and their ratio.
void report(benchmark::State& state, const std::pair<double, double>& seconds) {
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ours_s"] = seconds.first / runs;
  state.counters["raw_s"] = seconds.second / runs;
  state.counters["ratio"] = seconds.first / seconds.second;
}

void BM_RpcModelTwoOneMiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the logger world did not start");
    return;
  }
  // The reference sends the same bodies the transfer sends, packet numbers 1 to 4096.
  std::vector<QByteArray> urls;
  for (int k = 0; k < kSize / 256; ++k) {
    const QByteArray block = s.image.mid(k * 256, 256);
    const std::uint16_t crc = brannic::Crc16Update(
        0xFFFF, reinterpret_cast<const std::uint8_t*>(block.constData()), 256, 1);
    urls.push_back(
        (QStringLiteral("tarvo://") + s.device + "/FlashWriteNostreamV2.json?json=" +
         s.tarvo->V2prepareFlashWriteNostream(8, static_cast<std::uint32_t>(k + 1), crc, block))
            .toLatin1());
  }
  auto& fn = s.tarvo->functions();
  auto runOurs = [&] {
    if (!s.update->RpcUploadErase(1, kSize, s.imagePath, brannic::Crc32(s.image)))
      state.SkipWithError("the transfer failed");
  };
  auto runRaw = [&] {
    for (const QByteArray& url : urls) {
      char* json = nullptr;
      fn.TarvoRpcInvoke(s.tarvo->SessionHandle(), url.constData(), &json);
      fn.TarvoFree(json);
    }
  };
  report(state, benchsupport::alternateBatches(state, 1, runOurs, runRaw));
}
BENCHMARK(BM_RpcModelTwoOneMiB)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_StreamOneMiB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("the logger world did not start");
    return;
  }
  auto& fn = s.tarvo->functions();
  const QByteArray device = s.device.toLatin1();
  // Progress as the device window shows it: the percent in the status text and a pass of the
  // event loop.
  QString progressText;
  int reports = 0;
  s.tarvo->OnUpdateProgress = [&](brannic::TUTarvo& t) {
    ++reports;
    progressText =
        QStringLiteral("progress %1 %")
            .arg(t.currentstreamlength ? 100ull * t.currentstreamprogress / t.currentstreamlength
                                       : 0);
    QCoreApplication::processEvents();
  };
  auto runOurs = [&] {
    if (!s.tarvo->StartStream(s.device) || s.tarvo->WriteStream(s.image, 0) != 0)
      state.SkipWithError("the stream transfer failed");
    s.tarvo->StopStream();
  };
  // The same calls: 2,048 writes of 512 bytes, each written again while the buffer is full.
  auto runRaw = [&] {
    TarvoStreamHandle stream = 0;
    if (fn.TarvoStreamOpen(&stream, s.tarvo->SessionHandle(), device.constData()) != 0) {
      state.SkipWithError("no stream");
      return;
    }
    for (int sent = 0; sent < kSize;) {
      const int status = fn.TarvoStreamWrite(stream, s.image.constData() + sent, 512);
      if (status == 0) {
        sent += 512;
      } else if (status != TARVO_BUFFER_FULL) {
        state.SkipWithError("the bare stream write failed");
        break;
      }
    }
    fn.TarvoStreamClose(stream);
  };
  // The first stream of the process also pays for the connection's set-up (about a second on
  // loopback): one untimed transfer of each side first, so that neither side's first run
  // carries it.
  runOurs();
  runRaw();
  reports = 0;
  report(state, benchsupport::alternateBatches(state, 1, runOurs, runRaw));
  state.counters["reports"] =
      static_cast<double>(reports) / static_cast<double>(state.iterations());
  s.tarvo->OnUpdateProgress = nullptr;
}
BENCHMARK(BM_StreamOneMiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the progress report's event loop
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
