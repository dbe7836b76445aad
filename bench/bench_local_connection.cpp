// Local connections: time from the start of an attempt to a connected device on loopback, for
// the unencrypted connect (one round trip) and the pre-shared-key connect (two round trips and
// the key derivations on both sides). Reported as the median of the repetitions.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "comm/local_connection/local_connection.h"
#include "device/local_connect_responder.h"

namespace {

using tarvo::LocalConnection;
using tarvo::LocalConnectionOptions;
using tarvo::LocalConnectionResult;
using tarvo::LocalDiscoveredPeer;
using tarvo::testing::LocalConnectResponder;

void runConnects(benchmark::State& state, bool psk) {
  benchsupport::readConfiguration();
  LocalConnectResponder device;
  LocalConnectResponder::Behaviour behaviour;
  behaviour.pskId.fill(0x11);
  behaviour.key.fill(0x22);
  device.setBehaviour(behaviour);

  LocalConnectionOptions options;
  options.deviceId = behaviour.deviceId;
  options.clientPeerNsi = 99;
  options.port = device.endpoint().port();
  if (psk) options.psk = tarvo::LocalConnectionPsk{behaviour.pskId, behaviour.key};
  LocalDiscoveredPeer peer;
  peer.id = behaviour.deviceId;
  peer.endpoint = device.endpoint();
  peer.info.set(
      psk ? tarvo::MicroInfoKey::LOCAL_CONNECTION_PSK : tarvo::MicroInfoKey::LOCAL_CONNECTION, "1");
  // The device is known already: the figure is the connect alone, not the discovery.
  tarvo::LocalDiscoveryStarter discovery = [peer](const std::string&, std::uint16_t,
                                                  tarvo::LocalDiscoveryHandler handler) {
    handler(boost::system::error_code(), peer);
    return std::shared_ptr<void>();
  };

  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::size_t> index;
    LocalConnection connection(
        options,
        [&](LocalConnectionResult result) {
          std::lock_guard<std::mutex> guard(mutex);
          index = result.index();
          done.notify_all();
        },
        discovery);
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return index.has_value(); }) ||
        *index != (psk ? 3u : 2u)) {
      state.SkipWithError("local connect failed");
      break;
    }
  }
}

void BM_LocalConnectUnencrypted(benchmark::State& state) { runConnects(state, false); }
void BM_LocalConnectPsk(benchmark::State& state) { runConnects(state, true); }

BENCHMARK(BM_LocalConnectUnencrypted)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LocalConnectPsk)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
