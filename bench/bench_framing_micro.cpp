// Legacy micro dialogues over loopback: dialogues per second and the median round trip of one
// dialogue (through the micro connection, and through the local micro framing above it),
// beside a plain UDP round trip to the same responder measured in the same run. Goal: a
// dialogue within 2x of the plain round trip (counter "vs_plain").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/framing/framingmicrolocal.h"
#include "comm/framing/utarvoconnection.h"
#include "device/legacy_dialogue.h"
#include "util/buffer.h"

#include "bench_support.h"
#include "udp_round_trip.h"

namespace {

using benchsupport::Clock;
using benchsupport::elapsedMicros;
using benchsupport::medianMicros;
using benchsupport::PlainUdpClient;
using benchsupport::reportRoundTrips;
// Payload length of both the plain request and the dialogues. The dialogue checks also compare the
// answer's length with it, so the responder has to answer with as many payload bytes as it was
// sent.
constexpr std::size_t kRequestBytes = 64;

// A legacy request: the 12-byte header with sequence 1, then the payload.
std::vector<std::uint8_t> plainRequest() {
  // 12 + 64 gives 76 bytes. The fill value covers the header too, so every byte except index 4 is
  // 0x33.
  std::vector<std::uint8_t> request(12 + kRequestBytes, 0x33);
  request[4] = 1;
  return request;
}

void BM_PlainUdpRoundTrip(benchmark::State& state) {
  tarvo::testing::LegacyDialogueResponder device;
  PlainUdpClient client(device.endpoint(), plainRequest());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // SkipWithError only marks the run as failed and does not leave the loop, hence the break. A
    // failed round trip adds no sample to the median.
    if (!client.roundTrip()) {
      state.SkipWithError("no answer");
      break;
    }
    samples.push_back(elapsedMicros(start));
  }
  const double median = medianMicros(samples);
  state.counters["median_us"] = median;
  state.SetItemsProcessed(state.iterations());
}
// Real time is needed because the thread mostly waits for the answer, and CPU time would leave
// that wait out of the rate.
BENCHMARK(BM_PlainUdpRoundTrip)->UseRealTime();

void BM_LegacyDialogue(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::LegacyDialogueResponder device;
  auto ucon = std::make_shared<tarvo::UTarvoConnection>("bench");
  if (!ucon->open(device.endpoint())) {
    state.SkipWithError("cannot open");
    return;
  }
  // Taken before the timed loop, so the reference round trips do not count towards this
  // benchmark's own time, yet they meet the same responder.
  const double plain = benchsupport::plainMedian(device.endpoint(), plainRequest(), 2000);
  std::vector<std::uint8_t> buffer(1500, 0x44);
  std::vector<double> samples;
  for (auto _ : state) {
    // Reset for each dialogue, so a call that leaves the length untouched fails the comparison
    // with 64 below instead of passing on the previous round's value.
    std::uint32_t length = 0;
    const auto start = Clock::now();
    const auto result =
        ucon->dialogue(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                       static_cast<std::uint32_t>(kRequestBytes), length, 5000, 1000);
    // The clock is read before the result is checked, which keeps the check out of the sample.
    samples.push_back(elapsedMicros(start));
    if (result != tarvo::UTarvoConnection::DLG_OK || length != kRequestBytes) {
      state.SkipWithError("dialogue failed");
      break;
    }
  }
  reportRoundTrips(state, samples, plain);
  ucon->close();
}
BENCHMARK(BM_LegacyDialogue)->UseRealTime();

// The dialogue beside the plain round trip in interleaved batches (goal: ratio_med <= 1.5).
void BM_LegacyDialogueInterleaved(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::LegacyDialogueResponder device;
  auto ucon = std::make_shared<tarvo::UTarvoConnection>("bench");
  if (!ucon->open(device.endpoint())) {
    state.SkipWithError("cannot open");
    return;
  }
  PlainUdpClient plain(device.endpoint(), plainRequest());
  std::vector<std::uint8_t> buffer(1500, 0x44);
  // Returns success instead of timing itself, in the same form as the plain round trip, so that
  // compareWithUsage can drive both. The captured buffer and connection outlive the call that uses
  // them.
  auto ours = [&] {
    std::uint32_t length = 0;
    const auto result =
        ucon->dialogue(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                       static_cast<std::uint32_t>(kRequestBytes), length, 5000, 1000);
    return result == tarvo::UTarvoConnection::DLG_OK && length == kRequestBytes;
  };
  benchsupport::compareWithUsage(state, 50, ours, [&] { return plain.roundTrip(); });
  ucon->close();
}
// The iteration count is fixed at 60 rather than chosen by the library from the run time.
BENCHMARK(BM_LegacyDialogueInterleaved)->Iterations(60)->UseRealTime();

void BM_FramingMicroLocalSendRecv(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::LegacyDialogueResponder device;
  auto ucon = std::make_shared<tarvo::UTarvoConnection>("bench");
  if (!ucon->open(device.endpoint())) {
    state.SkipWithError("cannot open");
    return;
  }
  auto framing = tarvo::FramingMicroLocal::create("ClientPeer", "(1.2.3) bench", ucon);
  // Gives up this function's reference once the framing has been created with the connection. The
  // pointer is null from here on, so the shutdown at the end goes through framingClose() and not
  // through the connection's own close().
  ucon.reset();
  const double plain = benchsupport::plainMedian(device.endpoint(), plainRequest(), 2000);
  benchsupport::measureSendRecv(state, *framing, static_cast<unsigned>(kRequestBytes), plain,
                                tarvo::FramingResult::OK);
  framing->framingClose();
}
BENCHMARK(BM_FramingMicroLocalSendRecv)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
