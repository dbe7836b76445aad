// STUN: the time of one whole probe against a loopback coturn server (median of several
// runs), and the rate of encoding and decoding STUN messages.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "stun/turnserver_process.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_utils.h"
#include "util/tarvo_io_service.h"

namespace {

using tarvo::stun::StunMessage;

// A server answer as coturn sends it: XOR-MAPPED, MAPPED, RESPONSE-ORIGIN, OTHER-ADDRESS.
std::vector<std::uint8_t> typicalAnswer() {
  StunMessage answer;
  answer.messageType = tarvo::stun::kBindingSuccessResponse;
  answer.attributes.push_back({0x0020, {0, 1, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}});
  answer.attributes.push_back({0x0001, {0, 1, 0x80, 0x55, 0xc0, 0, 2, 1}});
  answer.attributes.push_back({0x802B, {0, 1, 0x0d, 0x96, 0xc0, 0, 2, 10}});
  answer.attributes.push_back({0x802C, {0, 1, 0x0d, 0x97, 0xc0, 0, 2, 11}});
  return answer.encode();
}

// The request is built once, before the loop, so an iteration times only the encoding of a
// finished message.
void BM_StunEncodeBindingRequest(benchmark::State& state) {
  const StunMessage request = tarvo::stun::makeBindingRequest(true, true);
  for (auto _ : state) benchmark::DoNotOptimize(request.encode());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunEncodeBindingRequest);

void BM_StunDecodeAnswer(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = typicalAnswer();
  // One message takes the result of each decode, so its construction is not timed. Reading the
  // mapped address back is timed along with the decode.
  StunMessage message;
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.decode(bytes));
    benchmark::DoNotOptimize(tarvo::stun::getXorMappedAddress(message));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StunDecodeAnswer);

// One iteration: a STUN client runs every test against coturn on loopback until it finishes.
void BM_StunProbeLoopback(benchmark::State& state) {
  tarvo::testing::TurnserverProcess server;
  std::string error;
  // The server is started before the loop, so its start-up is not part of a probe's time. Its port
  // is read only after a successful start.
  if (!server.start(&error)) {
    state.SkipWithError(("turnserver: " + error).c_str());
    return;
  }
  tarvo::TarvoIoService service("bench_stun");
  service.start(4);
  tarvo::stun::StunClientSettings settings;
  settings.stunService = std::to_string(server.port());
  settings.localAddressTarget = "127.0.0.1";
  settings.nat64Host = "127.0.0.1";
  for (auto _ : state) {
    // These are new for each probe, so the done flag of one cannot end the wait of the next. The
    // finish callback holds references to them.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    auto client = tarvo::stun::StunClient::create(
        service.ioService(), "127.0.0.1",
        [&] {
          // The flag changes under the mutex that the waiter holds while testing it, so the
          // wake-up cannot fall between the test and the sleep. A probe that finishes before the
          // wait begins is found done at once.
          std::lock_guard<std::mutex> guard(mutex);
          done = true;
          changed.notify_all();
        },
        settings);
    std::unique_lock<std::mutex> guard(mutex);
    // Ten seconds bound the wait. A probe still unfinished then marks the run as failed and leaves
    // the loop, so the service and the server below are still stopped.
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return done; })) {
      state.SkipWithError("probe did not finish");
      client->stop();
      break;
    }
    guard.unlock();
    client->stop();
  }
  service.stop();
  server.stop();
}
// Wall time is used because the benchmark's own thread mostly sleeps while a probe runs. Five
// repetitions of 20 probes make 100 in all; each repetition runs the function again with its own
// server, and only the aggregates over the repetitions are printed.
BENCHMARK(BM_StunProbeLoopback)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
