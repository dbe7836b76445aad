// The stream window engine's cost per delivered 1400-byte segment: two engines over the
// in-memory channel of the test harness without loss (write, send, deliver, store, read and
// the acknowledgement back), beside the sealing of one 1400-byte DATA packet
// (`CryptoHelper::encrypt` with AES/HMAC) measured in the same run in alternating batches.
// Counters: "engine_ns" and "seal_ns" per segment, "vs_seal" the engine's cost as a fraction
// of the seal's (goal: at most 0.25, so the engine never limits a stream).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "streaming/stream_harness.h"

#include "bench_compare.h"
#include "bench_support.h"

namespace {

constexpr std::size_t kSegment = 1400;
constexpr std::size_t kSegmentsPerCall = 64;
constexpr int kBatch = 8;

void BM_StreamEngineSegment(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::StreamHarness::Options options;
  options.logMask = 0;
  options.aToB.delayMs = options.bToA.delayMs = 1;
  tarvo::testing::StreamHarness h(options);
  h.open();
  if (!h.runUntil([&] { return h.a().t.state == tarvo::wOPEN && h.b().t.state == tarvo::wOPEN; },
                  1000)) {
    state.SkipWithError("not open");
    return;
  }
  std::vector<std::uint8_t> chunk(kSegment * kSegmentsPerCall);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
  h.a().outgoing = chunk;
  h.b().received.reserve(chunk.size());
  bool failed = false;
  auto ours = [&] {
    h.a().written = 0;
    h.b().received.clear();
    h.pump(0);
    if (!h.runUntil([&] { return h.b().received.size() == chunk.size(); }, 60000)) failed = true;
  };

  auto context = tarvo::makeCryptoContext();
  std::uint8_t block[128];
  for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 5);
  context->deriveDataKeys(1, block);
  tarvo::CryptoHelper helper(context, tarvo::Nsi{4242, 7, 0x1122334455667788ULL}, 2);
  auto seal = [&] {
    for (std::size_t i = 0; i < kSegmentsPerCall; ++i) {
      benchmark::DoNotOptimize(helper.encryptControl(chunk.data(), kSegment, 0x1001));
    }
  };

  const std::uint64_t before = h.dataSegmentsDelivered();
  const auto [oursSeconds, sealSeconds] = benchsupport::alternateBatches(state, kBatch, ours, seal);
  if (failed) {
    state.SkipWithError("transfer did not finish");
    return;
  }
  const double segments = static_cast<double>(state.iterations()) * kBatch * kSegmentsPerCall;
  state.counters["engine_ns"] = oursSeconds / segments * 1e9;
  state.counters["seal_ns"] = sealSeconds / segments * 1e9;
  state.counters["vs_seal"] = oursSeconds / sealSeconds;
  state.counters["delivered"] = static_cast<double>(h.dataSegmentsDelivered() - before) / segments;
}
BENCHMARK(BM_StreamEngineSegment)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
