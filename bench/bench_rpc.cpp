// Device requests: tarvoRpcInvoke of ping.json against the fake device on loopback (the world's
// direct path, one connection made once and cached) beside the framing's own sendRecv of the
// same request bytes on that same cached connection, in alternating batches, with the plain UDP
// round trip for scale; the C interface's share (the export through its dlsym pointer beside
// TarvoClientFacade::rpcInvoke on the same session); invocations per second from 1 and 8
// threads on one device (exchanges on one framing are serialised).
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/utarvo/utarvo_connection_manager.h"
#include "app/client/impl/utarvo/utarvo_connection_wrapper.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/session_interface.h"
#include "bench_compare.h"
#include "bench_support.h"
#include "comm/framing/framing.h"
#include "crypto/certificate.h"
#include "device/fake_device.h"
#include "device/rpc_responder.h"
#include "scratch_folder.h"
#include "tarvo_client_api.h"
#include "udp_round_trip.h"
#include "util/stun/stun_client.h"
#include "world/device_world.h"
#include "world/stored_identity.h"

namespace {

using benchsupport::Clock;
using benchsupport::elapsedMicros;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

constexpr int kBatch = 50;
const char* const kPassword = "bench password";
// A reply to this query carries alive in one byte and version in two, three bytes in all, which is
// the length sendRecv checks for. The request has no parameters, so its bytes are the query id
// alone.
const char* const kInterface = R"(<?xml version="1.0"?>
<utarvo_queries>
  <query id="1" name="ping.json"><request/>
    <response><parameter name="alive" type="uint8"/><parameter name="version" type="uint16"/>
    </response></query>
</utarvo_queries>)";

// Takes the samples by value because nth_element reorders them. The index is rounded down with no
// interpolation: for 2000 samples, p = 0.5 gives 999.5 and so index 999, and p = 0.99 gives index
// 1979. An empty set gives 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
  return samples[at];
}

// The world, the library started on a data directory holding its client profile, one session
// with the interface set and its connection to the device made; a plain UDP echo beside.
struct Rig {
  std::unique_ptr<tarvo::testing::DeviceWorld> world;
  std::shared_ptr<tarvo::testing::RpcResponder> responder;
  tarvo::testing::FakeDevice echo{0, "127.0.0.1"};
  std::string dir;
  TarvoSessionHandle session = 0;
  std::string url;
  // Shared with the cached connection, so that sendRecv uses the same connection as the
  // invocations. The destructor lets go of it before it closes the session.
  std::shared_ptr<tarvo::Framing> framing;
  decltype(&tarvoRpcInvoke) exported = nullptr;
  double plainMedian = 0;

  // The order matters: the world has to run before its configuration lines and STUN port are used,
  // the profile, configuration file and STUN settings have to be in place before tarvoStartup, and
  // a first request has to succeed before there is a cached connection to look up. A failed step
  // ends in fail, which does not return, so later steps can rely on the earlier ones.
  Rig() {
    benchsupport::readConfiguration();
    tarvo::testing::DeviceWorldOptions options;
    using tarvo::testing::PeerBit;
    options.capabilityBits = {
        {PeerBit::ud, true}, {PeerBit::udp, true}, {PeerBit::tag, true}, {PeerBit::clu, true}};
    world = std::make_unique<tarvo::testing::DeviceWorld>(options);
    std::string error;
    if (!world->start(&error)) fail("world: " + error);
    responder = std::make_shared<tarvo::testing::RpcResponder>();
    if (!responder->load(kInterface, &error)) fail(error);
    responder->answerValues("ping.json", R"({"alive": 1, "version": 772})");
    world->setAnswerMaker(responder->answerMaker());

    dir = benchsupport::scratchFolder("tarvo-bench-rpc-");
    if (!tarvo::testing::storeIdentity(dir, *world->clientCertificate(), *world->rootCertificate(),
                                       kPassword)) {
      fail("profile not stored");
    }
    {
      // The enclosing block closes the stream, so the whole file is written out before
      // tarvoStartup is given the directory.
      std::ofstream out(dir + "/tarvo_config.ini");
      for (const char* line :
           {"clientPeerWorkers=2", "clientWebServicePort=0", "disableReachabilityProbe=1",
            "timeoutCP=150", "maxRetransSP=4", "rendezvousTimeout=1500", "uDevicePort=9",
            "localDiscoveryTimeout=300", "localDiscoveryInterval=50", "localDiscoveryMaxRetries=1",
            "logSetting=*.error"}) {
        out << line << "\n";
      }
      for (const auto& line : world->configurationLines()) out << line << "\n";
    }
    tarvo::stun::StunClientSettings stun;
    stun.stunService = std::to_string(world->stunServer().port());
    stun.localAddressTarget = "127.0.0.1";
    stun.nat64Host = "127.0.0.1";
    tarvo::stun::setStunClientSettings(stun);

    if (tarvoStartup(dir.c_str()) != TARVO_OK) fail("tarvoStartup");
    // The session is opened with the id of the certificate stored above and with the password it
    // was stored under; the two calls have to agree.
    const std::string email = world->clientCertificate()->id();
    if (tarvoOpenSession(&session, email.c_str(), kPassword) != TARVO_OK) fail("open session");
    char* message = nullptr;
    if (tarvoRpcSetDefaultInterface(session, kInterface, &message) != TARVO_OK) fail("interface");
    url = "tarvo://" + world->spId() + "/ping.json?json={\"request\":{}}";
    char* json = nullptr;
    // Makes the connection, which keeps its set-up cost out of the timed calls and leaves it
    // cached for the lookup below.
    if (tarvoRpcInvoke(session, url.c_str(), &json) != TARVO_OK) fail("first request");
    tarvoFree(json);

    // The cached connection's framing.
    auto container = tarvo::clientFacade()->sessionContainer();
    auto wrapper = container->getSession(static_cast<std::uint32_t>(session))
                       ->getUTarvoConnectionManager()
                       ->getConnection(world->spId());
    // A missing wrapper, a connection of another type and an adapter without a framing all end as
    // a null framing, so the one check below covers the three cases.
    auto adapter =
        wrapper
            ? std::dynamic_pointer_cast<tarvo::FramingConnectionAdapter>(wrapper->getConnection())
            : nullptr;
    framing = adapter ? adapter->getFraming() : nullptr;
    if (!framing) fail("no cached framing");

    // The export as a host program finds it (this program exports its symbols); the address
    // when the dynamic table does not hold it.
    exported = reinterpret_cast<decltype(exported)>(dlsym(RTLD_DEFAULT, "tarvoRpcInvoke"));
    if (exported == nullptr) exported = &tarvoRpcInvoke;

    echo.addHandler({}, [](tarvo::testing::FakeDevice& owner, const std::vector<std::uint8_t>& d,
                           const UdpEndpoint& from) { owner.sendTo(from, d); });
    echo.start();
    // Sends the same four bytes as sendRecv, so the sizes compare. It is measured once here, not
    // in turn with the batches, and serves only for scale.
    plainMedian = benchsupport::plainMedian(
        UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), echo.port()), {0, 0, 0, 1}, 2000);
  }

  // Takes things down in reverse dependence: the framing reference goes before its session, the
  // library shuts down while the device it talks to still runs, and the folder goes once the
  // library has finished with it. The error_code overload keeps a failed removal from throwing out
  // of the destructor.
  ~Rig() {
    echo.stop();
    framing.reset();
    tarvoCloseSession(session);
    tarvoShutdown();
    world->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  [[noreturn]] static void fail(const std::string& why) { benchsupport::fail("bench_rpc: " + why); }

  // Takes the function as a pointer so that the linked symbol and the dlsym result run through
  // identical code. Freeing the reply is part of the timed call.
  bool invoke(decltype(&tarvoRpcInvoke) fn) {
    char* json = nullptr;
    const int status = fn(session, url.c_str(), &json);
    tarvoFree(json);
    return status == TARVO_OK;
  }

  bool sendRecv() {
    // The four bytes are query id 1 in big-endian order, the whole request for ping.json. The
    // array is filled anew on each call, so nothing carries over from an earlier exchange.
    std::uint8_t buffer[1500] = {0, 0, 0, 1};
    unsigned length = 0;
    return framing->sendRecv(buffer, sizeof buffer, 4, &length, 5000, 1000) ==
               tarvo::FramingResult::OK &&
           length == 3;
  }
};

std::unique_ptr<Rig> g_rig;
// Builds the rig on first use, so a run that only lists the benchmarks starts no world or library.
// Later benchmarks share the same session and connection.
Rig& rig() {
  if (!g_rig) g_rig = std::make_unique<Rig>();
  return *g_rig;
}

void BM_RpcInvokeBesideFramingSendRecv(benchmark::State& state) {
  Rig& r = rig();
  std::vector<double> rpc;
  std::vector<double> framing;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const auto start = Clock::now();
      const bool ok = r.invoke(&tarvoRpcInvoke);
      // The elapsed time is taken before push_back runs, so growth of the vector is not counted in
      // the sample.
      rpc.push_back(elapsedMicros(start));
      if (!ok) state.SkipWithError("tarvoRpcInvoke failed");
    }
    for (int i = 0; i < kBatch; ++i) {
      const auto start = Clock::now();
      const bool ok = r.sendRecv();
      framing.push_back(elapsedMicros(start));
      if (!ok) state.SkipWithError("sendRecv failed");
    }
  }
  const double rpcP50 = percentile(rpc, 0.5);
  const double framingP50 = percentile(framing, 0.5);
  state.counters["rpc_p50_us"] = rpcP50;
  state.counters["rpc_p99_us"] = percentile(rpc, 0.99);
  state.counters["framing_p50_us"] = framingP50;
  state.counters["framing_p99_us"] = percentile(framing, 0.99);
  // Ratio of the medians: 90 us against 60 us gives 1.5. A zero reference gives 0 instead of a
  // division by zero.
  state.counters["vs_framing_p50"] = framingP50 > 0 ? rpcP50 / framingP50 : 0;
  state.counters["plain_udp_median_us"] = r.plainMedian;
}
// The fixed count gives 40 x 50 = 2000 samples a side, which leaves 20 above the one picked for
// p99.
BENCHMARK(BM_RpcInvokeBesideFramingSendRecv)->Iterations(40)->UseRealTime();

void BM_Overhead_tarvoRpcInvoke(benchmark::State& state) {
  Rig& r = rig();
  const std::shared_ptr<tarvo::TarvoClientFacade> facade = tarvo::clientFacade();
  const auto [exportSeconds, directSeconds] = benchsupport::alternateBatches(
      state, kBatch, [&] { benchmark::DoNotOptimize(r.invoke(r.exported)); },
      [&] {
        // Frees the reply just as Rig::invoke does, so both sides bear that cost and the
        // difference is the export's own.
        char* json = nullptr;
        benchmark::DoNotOptimize(facade->rpcInvoke(r.session, r.url.c_str(), &json));
        tarvoFree(json);
      });
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  // Each side makes iterations x kBatch calls, so 0.2 s over 2000 calls is 100 us a call.
  state.counters["export_us"] = exportSeconds / calls * 1e6;
  state.counters["cpp_us"] = directSeconds / calls * 1e6;
  state.counters["vs_cpp"] = directSeconds > 0 ? exportSeconds / directSeconds : 0;
}
BENCHMARK(BM_Overhead_tarvoRpcInvoke)->Iterations(40)->UseRealTime();

void BM_RpcInvocationsPerSecond(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    if (!r.invoke(&tarvoRpcInvoke)) state.SkipWithError("tarvoRpcInvoke failed");
  }
  // Each thread reports its own iterations and the library adds them up, so the rate is for all
  // threads together.
  state.SetItemsProcessed(state.iterations());
}
// Wall time is needed here because a call mostly waits for the reply, and a rate based on CPU time
// would come out too high.
BENCHMARK(BM_RpcInvocationsPerSecond)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; whatever is left ends the program before a rig is
  // built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs ~Rig while main is still active. Left to static destruction, it would call into the
  // library when the library's own statics might already be gone. If no benchmark built a rig,
  // this does nothing.
  g_rig.reset();
  benchmark::Shutdown();
  return 0;
}
