// Connecting to a device through the whole library on loopback: the time from the connection
// factory's request to a usable connection (adapter made, one DATA round trip answered), for the
// LAN pre-shared-key path, the direct path after the rendezvous, the TCP relay and the
// web-socket relay (UDP towards the device lost; the web-socket path with no TCP gateway
// offered); each reported as the median and the 95th percentile of at least 50 connects
// ("p50_ms", "p95_ms"). And connects per second with 8 requests running at once on the direct
// path ("connects_per_s").
//
// The STUN server is a real one (coturn's turnserver, started on loopback by the benchmark), so
// the connect automaton's STUN step ends when the answers come instead of after its shortest
// wait (1 s); without turnserver the world's silent STUN double is used and the figures say so
// ("real_stun" 0). Goals: LAN <= 5 ms, direct <= 25 ms, a relay <= the rendezvous time limit
// (rendezvousTimeout below) + 50 ms.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "throwaway_configuration.h"

#include "app/clientpeer/clientpeer.h"
#include "app/clientpeer/clientpeer_connect_base_automata.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "crypto/certificaterootstore.h"
#include "device/discovery_responder.h"
#include "device/local_connect_responder.h"
#include "framework/automatalist.h"
#include "session/fake_session.h"
#include "stun/turnserver_process.h"
#include "util/micro_info.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"

namespace {

using namespace std::chrono_literals;
using tarvo::testing::DeviceWorld;
using tarvo::testing::DeviceWorldOptions;
using tarvo::testing::PeerBit;

using Session = tarvo::testing::FakeSession;

enum class Path { lanPsk, direct, tcpRelay, websocketRelay };
constexpr int kRendezvousTimeoutMs = 500;
constexpr int kConnects = 50;
const std::string kLanHost = "012345678901";

// A device world, a client peer bound to it and a factory.
struct Rig {
  std::unique_ptr<DeviceWorld> world;
  std::shared_ptr<tarvo::ClientPeer> peer;
  std::shared_ptr<Session> session;
  std::unique_ptr<tarvo::FramingConnectionAdapterFactory> factory;
  std::string host;
  tarvo::testing::TurnserverProcess stunServer;
  bool realStun = false;

  bool start(Path path) {
    tarvo::testing::readThrowawayConfiguration();
    DeviceWorldOptions options;
    options.capabilityBits = {
        {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
    options.lan = path == Path::lanPsk;
    options.offerTcpGateway = path != Path::websocketRelay;
    std::string stunError;
    realStun = stunServer.start(&stunError);
    if (realStun) {
      options.announcedStunServer = stunServer.primary();
    } else {
      std::fprintf(stderr, "no STUN server that answers (%s): the STUN wait runs out\n",
                   stunError.c_str());
    }
    world = std::make_unique<DeviceWorld>(options);
    if (!world->start()) return false;
    std::vector<std::string> lines = {
        "clientPeerWorkers=4",        "clientWebServicePort=0",
        "disableReachabilityProbe=1", "rendezvousTimeout=" + std::to_string(kRendezvousTimeoutMs),
        "localDiscoveryTimeout=300",  "localDiscoveryInterval=50",
        "localDiscoveryMaxRetries=1"};
    for (const auto& line : world->configurationLines()) lines.push_back(line);
    lines.push_back("uDevicePort=" +
                    std::to_string(world->discoveryPort() ? world->discoveryPort() : 9));
    if (!tarvo::testing::readThrowawayConfiguration(lines)) return false;
    tarvo::stun::StunClientSettings stun;
    stun.stunService = std::to_string(world->stunServer().port());
    stun.localAddressTarget = "127.0.0.1";
    stun.nat64Host = "127.0.0.1";
    tarvo::stun::setStunClientSettings(stun);

    peer = tarvo::ClientPeer::create("bench", 0, nullptr, tarvo::ClientPeer::Options());
    if (!peer->rootStore().addRoot(world->rootCertificate())) return false;
    if (!peer->checkCertificate(world->clientCertificate())) return false;
    std::int32_t reason = -1;
    if (!peer->initialise(reason) || !peer->run()) return false;
    peer->automataList()->setTeardownWaitMs(0);
    session = std::make_shared<Session>(peer);
    factory = std::make_unique<tarvo::FramingConnectionAdapterFactory>(session);
    host = world->spId();
    if (path == Path::lanPsk) {
      world->setSilent(true);
      host = kLanHost;
      auto discovery = world->discovery()->settings();
      discovery.id = host;
      discovery.info = {{tarvo::MicroInfoKey::LOCAL_CONNECTION_PSK, "1"}};
      world->discovery()->setSettings(discovery);
      tarvo::testing::LocalConnectResponder::Behaviour behaviour;
      behaviour.deviceId = host;
      behaviour.pskId.fill(0x11);
      behaviour.key.fill(0x22);
      world->localConnect()->setBehaviour(behaviour);
      peer->setLocalConnectionPsk(host, behaviour.pskId, behaviour.key);
    }
    if (path == Path::tcpRelay || path == Path::websocketRelay) world->setDeviceUdpLoss(100);
    return true;
  }

  ~Rig() {
    factory.reset();
    session.reset();
    if (peer) peer->stop(false);
    peer.reset();
    if (world) world->stop();
    stunServer.stop();
  }

  // One request up to a usable connection: remote paths also get one DATA answer.
  bool connectOnce(bool exchange) {
    std::shared_ptr<tarvo::AbstractConnection> connection;
    std::int32_t error = 0;
    if (!factory->createConnection(connection, host, error)) {
      std::fprintf(stderr, "connect to %s failed: %d\n", host.c_str(), error);
      return false;
    }
    bool ok = true;
    if (exchange) {
      const std::uint8_t request[] = {'b', 'e', 'n', 'c', 'h'};
      int sent = 0;
      for (int i = 0; i < 10000 && sent == 0; ++i) {
        sent = connection->send(request, sizeof(request));
        if (sent == 0) std::this_thread::sleep_for(1ms);
      }
      std::uint8_t answer[64];
      std::size_t length = 0;
      ok = sent == static_cast<int>(sizeof(request)) &&
           connection->waitForData(10'000'000) == tarvo::AbstractConnection::kOk &&
           connection->receive(answer, sizeof(answer), length) == tarvo::AbstractConnection::kOk;
    }
    if (!ok) std::fprintf(stderr, "no answer from %s\n", host.c_str());
    connection->close();
    return ok;
  }
};

void BM_ConnectToUsable(benchmark::State& state, Path path) {
  Rig rig;
  if (!rig.start(path)) {
    state.SkipWithError("the world or the peer did not start");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = rig.connectOnce(path != Path::lanPsk);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    if (!ok) {
      state.SkipWithError("connect failed");
      break;
    }
    state.SetIterationTime(took.count());
    times.push_back(took.count() * 1000.0);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p95_ms"] = times[std::min(times.size() - 1, times.size() * 95 / 100)];
  }
  state.counters["real_stun"] = rig.realStun ? 1 : 0;
  state.counters["rendezvous_limit_ms"] = kRendezvousTimeoutMs;
}

void BM_ConcurrentConnects(benchmark::State& state) {
  Rig rig;
  if (!rig.start(Path::direct)) {
    state.SkipWithError("the world or the peer did not start");
    return;
  }
  constexpr int kConcurrent = 8;
  std::int64_t connects = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> succeeded{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&] {
        if (rig.connectOnce(true)) ++succeeded;
      });
    }
    for (auto& thread : threads) thread.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count());
    if (succeeded.load() != kConcurrent) {
      state.SkipWithError("a concurrent connect failed");
      break;
    }
    connects += kConcurrent;
    seconds += took.count();
  }
  if (seconds > 0) state.counters["connects_per_s"] = static_cast<double>(connects) / seconds;
}

BENCHMARK_CAPTURE(BM_ConnectToUsable, lan_psk, Path::lanPsk)
    ->Iterations(kConnects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectToUsable, direct, Path::direct)
    ->Iterations(kConnects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectToUsable, tcp_relay, Path::tcpRelay)
    ->Iterations(kConnects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectToUsable, websocket_relay, Path::websocketRelay)
    ->Iterations(kConnects)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentConnects)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
