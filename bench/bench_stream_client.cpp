// Bytes per second through two client streams over the in-memory framing pair (a client
// stream writing with asyncWriteAll to a passive stream that reads and drops what it gets;
// null-cipher DATA packets, no sockets), beside two bare engines moving the same bytes over the
// test harness's channel in the same run. Counters: "streams_MBps", "engines_MBps" and
// "vs_engines", the streams' rate as a fraction of the bare engines' (goal: at least 0.5, so
// timers, posting and locking do not dominate); "streams_cpu_us_seg" and "engines_cpu_us_seg", the
// CPU of the whole process per 1400-byte segment during each transfer (both ends together).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/streaming/streamc.h"
#include "streaming/stream_harness.h"
#include "streaming/stream_peer.h"
#include "util/tarvo_io_service.h"

#include "bench_support.h"

namespace {

constexpr std::size_t kBytes = 4 * 1024 * 1024;

// CPU seconds (user and system) of every thread of the process so far.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> bytes(kBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return bytes;
}

// Seconds the bare engines need for the bytes (their clock is simulated: the time is all work).
double engines(const std::vector<std::uint8_t>& bytes, bool& failed, double& cpu) {
  tarvo::testing::StreamHarness::Options options;
  options.logMask = 0;
  options.aToB.delayMs = options.bToA.delayMs = 1;
  tarvo::testing::StreamHarness h(options);
  h.open();
  if (!h.runUntil([&] { return h.a().t.state == tarvo::wOPEN && h.b().t.state == tarvo::wOPEN; },
                  1000)) {
    failed = true;
    return 1;
  }
  h.a().outgoing = bytes;
  h.b().received.reserve(bytes.size());
  const auto start = std::chrono::steady_clock::now();
  const double cpuBefore = processCpuSeconds();
  h.pump(0);
  if (!h.runUntil([&] { return h.b().received.size() == bytes.size(); }, 600000)) failed = true;
  cpu += processCpuSeconds() - cpuBefore;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds two client streams need for the bytes, from the first write to the last byte read.
double streams(const std::vector<std::uint8_t>& bytes, bool& failed, double& cpu) {
  tarvo::installStreamLayer();
  double seconds = 1;
  {
    tarvo::testing::StreamFramingPair::Options options;
    options.behaviour = tarvo::testing::PeerBehaviour::Discard;
    options.peerConfig = tarvo::testing::streamTestConfig(1400, 1000, 1000);
    tarvo::testing::StreamFramingPair pair(options);
    std::shared_ptr<tarvo::StreamingInterface> stream =
        pair.client()->getStreamManager()->openStreamAndWait(
            pair.client(), tarvo::testing::streamTestConfig(1400, 1000, 1000), 10000);
    if (!stream) {
      failed = true;
    } else {
      std::mutex mutex;
      std::condition_variable written;
      bool done = false;
      const auto start = std::chrono::steady_clock::now();
      const double cpuBefore = processCpuSeconds();
      stream->asyncWriteAll(bytes.data(), bytes.size(),
                            [&](const boost::system::error_code&, std::size_t) {
                              std::lock_guard<std::mutex> guard(mutex);
                              done = true;
                              written.notify_all();
                            });
      {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
      }
      // The peer's count is the event: polled, as its reads complete on the IO service.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (pair.peer().receivedCount(stream->getTag()) < bytes.size()) {
        if (std::chrono::steady_clock::now() > limit) {
          failed = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu += processCpuSeconds() - cpuBefore;
      stream->forceClose();
      stream->cancel();
    }
  }
  // The streams' last handlers may still be queued on the pool; the engines' run below
  // installs its own glue, which must not meet them.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tarvo::StreamC::liveCount() > 0) {
    if (std::chrono::steady_clock::now() > limit) {
      failed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tarvo::uninstallStreamLayer();
  return seconds;
}

void BM_StreamClientThroughput(benchmark::State& state) {
  benchsupport::readConfiguration();
  const std::vector<std::uint8_t> bytes = payload();
  double engineSeconds = 0;
  double streamSeconds = 0;
  double engineCpu = 0;
  double streamCpu = 0;
  bool failed = false;
  for (auto _ : state) {
    engineSeconds += engines(bytes, failed, engineCpu);
    streamSeconds += streams(bytes, failed, streamCpu);
  }
  if (failed) {
    state.SkipWithError("transfer did not finish");
    return;
  }
  const double megabytes = static_cast<double>(state.iterations()) * kBytes / 1e6;
  state.counters["streams_MBps"] = megabytes / streamSeconds;
  state.counters["engines_MBps"] = megabytes / engineSeconds;
  state.counters["vs_engines"] = engineSeconds / streamSeconds;
  const double segments = static_cast<double>(state.iterations()) * ((kBytes + 1399) / 1400);
  state.counters["streams_cpu_us_seg"] = streamCpu / segments * 1e6;
  state.counters["engines_cpu_us_seg"] = engineCpu / segments * 1e6;
}
BENCHMARK(BM_StreamClientThroughput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
