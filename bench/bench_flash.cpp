// The flash datalog's costs: decoding the whole ring into datalog lines beside formatting the
// same numbers with snprintf, and reading 1 MiB over the stream through the wrapper's ReadStream
// beside a loop of bare tarvoStreamReadIntoBuf calls, against the simulated logger.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_compare.h"
#include "core/datetime_utils.h"
#include "core/flash_datalog.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "logger_world_suite.h"

namespace {

// 6608 blocks of 16 records: the whole ring.
constexpr int kRecords = 6608 * 16;

// Builds the image on the first call and keeps it for the life of the process: 105728 records of
// 256 bytes, about 26 MiB. Callers get a reference to the shared bytes.
const QByteArray& ring() {
  static const QByteArray bytes = [] {
    QByteArray b(static_cast<qsizetype>(kRecords) * 256, '\0');
    for (qsizetype i = 0; i < b.size(); i += 2) {
      // Word i holds i * 7919 modulo 65536, high byte first; word 1 is 0x1EEF. The factor is odd,
      // so any 65536 words in a row take every value once, which gives numbers of all widths and
      // both signs.
      const auto word = static_cast<std::uint16_t>((i / 2) * 7919);
      b[i] = static_cast<char>(word >> 8);
      b[i + 1] = static_cast<char>(word & 0xFF);
    }
    for (int r = 0; r < kRecords; ++r) {  // valid date and time words
      // The date word 0x3021 holds day 1 in the low 5 bits, month 1 in the next 4 and year 24
      // above them. The time word 0x0C14 is hour 12, minute 20. Each line thus shows 01-01-2024
      // and 12:20:00.
      b[r * 256] = 0x30;
      b[r * 256 + 1] = 0x21;
      b[r * 256 + 2] = 0x0C;
      b[r * 256 + 3] = 0x14;
    }
    return b;
  }();
  return bytes;
}

// The same lines made with snprintf: number, date, time, 126 signed words each with ';'.
QStringList snprintfLines(const QByteArray& bytes) {
  QStringList lines;
  lines.reserve(kRecords);
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
  // Large enough for the longest line: 126 values of up to 7 characters such as "-32768;" make
  // 882, and number, date and time add at most 27. Nothing is cut off, so n stays the true length.
  char line[1024];
  for (int r = 0; r < kRecords; ++r) {
    const unsigned char* rec = d + static_cast<std::ptrdiff_t>(r) * 256;
    const unsigned date = (rec[0] << 8) | rec[1], time = (rec[2] << 8) | rec[3];
    int n = std::snprintf(line, sizeof line, "%d;%02u-%02u-20%02u;%02u:%02u:00;", r + 1,
                          date & 0x1F, (date >> 5) & 0x0F, date >> 9, time >> 8, time & 0xFF);
    // Words 0 and 1 were the date and time. The rest are read as signed, so 0xFFFF prints as -1.
    for (int w = 2; w < 128; ++w)
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%d;",
                         static_cast<std::int16_t>((rec[2 * w] << 8) | rec[2 * w + 1]));
    lines << QString::fromLatin1(line, n);
  }
  return lines;
}

void BM_FlashRingDecode(benchmark::State& state) {
  // Fetched before the batches start, so building the image isn't part of either time.
  const QByteArray& bytes = ring();
  std::size_t sink = 0;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, 1,
      [&] {
        QStringList lines;
        lines.reserve(kRecords);
        // Numbering starts at 1, as r + 1 does on the snprintf side.
        int next = 1;
        brannic::AppendFlashRecords(bytes, next, lines);
        // Adding up a length from each result keeps the work from being optimised away.
        sink += static_cast<std::size_t>(lines.back().size());
      },
      [&] { sink += static_cast<std::size_t>(snprintfLines(bytes).back().size()); });
  benchmark::DoNotOptimize(sink);
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["snprintf_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_FlashRingDecode)->Unit(benchmark::kMillisecond)->Iterations(5);

// One 1 MiB flash read announced and read over the stream: ReadStream beside bare reads.
void BM_ReadStreamOneMiB(benchmark::State& state) {
  brannic::test::LoggerWorldSuite* suite = brannic::test::benchmarkSuite();
  if (!suite) {
    state.SkipWithError("the logger world or its session did not start");
    return;
  }
  brannic::TUTarvo* tarvo = suite->tarvo.get();
  const QString device = suite->world.spId;
  constexpr std::uint32_t kLength = 1u << 20;
  const QByteArray device8 = device.toLatin1();
  // Asks the logger for the first 1 MiB of flash and reports whether the status was 0. It is
  // issued anew before each side's read.
  auto announce = [&] {
    return tarvo->getResponseStatus(tarvo->SendQuery(
               device, QStringLiteral("flashRead.json"),
               brannic::TUTarvo::FormatRWData(brannic::FlashBlockAddress(0), kLength))) == 0;
  };
  using Clock = std::chrono::steady_clock;
  double oursTime = 0, rawTime = 0;
  std::size_t sink = 0;
  std::vector<char> buffer(kLength);
  auto& fn = tarvo->functions();
  // Ours: the wrapper's open, ReadStream and close.
  auto ours = [&] {
    if (!tarvo->StartStream(device)) return false;
    // The clock starts after the stream is open and stops before it is closed, so both sides time
    // only the reading.
    const Clock::time_point t0 = Clock::now();
    const QByteArray got = tarvo->ReadStream(kLength);
    oursTime += std::chrono::duration<double>(Clock::now() - t0).count();
    tarvo->StopStream();
    sink += static_cast<std::size_t>(got.size());
    return got.size() == kLength;
  };
  // Raw: the library's open, bare reads into one buffer until the length, close.
  auto raw = [&] {
    TarvoStreamHandle stream = 0;
    if (fn.TarvoStreamOpen(&stream, tarvo->SessionHandle(), device8.constData()) != 0) return false;
    const Clock::time_point t0 = Clock::now();
    std::uint32_t got = 0;
    while (got < kLength) {
      // A read may deliver less than asked for, so each call continues at the current offset and
      // asks for the remainder. An error leaves got short, and the side then reports failure.
      int n = 0;
      if (fn.TarvoStreamReadIntoBuf(stream, buffer.data() + got, static_cast<int>(kLength - got),
                                    &n) != 0)
        break;
      got += static_cast<std::uint32_t>(n);
    }
    rawTime += std::chrono::duration<double>(Clock::now() - t0).count();
    fn.TarvoStreamClose(stream);
    sink += got;
    return got == kLength;
  };
  bool oursFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      // With oursFirst true, side 0 is ours and side 1 raw; with false the order is swapped. The
      // flag flips after each iteration, so neither side gains from always running second.
      const bool isOurs = (side == 0) == oursFirst;
      // The short-circuit keeps a side from opening the stream when its announcement failed.
      if (!announce() || !(isOurs ? ours() : raw())) {
        state.SkipWithError("the 1 MiB read did not complete");
        return;
      }
    }
    oursFirst = !oursFirst;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["ours_ms"] = oursTime * 1000 / static_cast<double>(state.iterations());
  state.counters["raw_ms"] = rawTime * 1000 / static_cast<double>(state.iterations());
  // Above 1 means the wrapper took longer than the bare calls.
  state.counters["ratio"] = oursTime / rawTime;
}
BENCHMARK(BM_ReadStreamOneMiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
