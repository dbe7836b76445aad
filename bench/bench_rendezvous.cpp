// Rendezvous: time until both sides of a pair have concluded, on loopback and across real NAT
// routers in network namespaces (endpoint-independent on both sides; port-changing on one side,
// flags 7, which needs the brute force of extra sockets and probed ports). Every iteration is
// one complete rendezvous pair; the median of the repetitions is the figure to read. The
// namespace cases need root and are skipped otherwise.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "netns/nat_network.h"
#include "throwaway_configuration.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

namespace {

using boost::system::error_code;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using tarvo::IpxInfo;
using tarvo::Rendezvous;
using tarvo::testing::NamespaceIoService;
using tarvo::testing::NatKind;
using tarvo::testing::NatNetwork;

constexpr std::uint32_t kSpNsi = 4711;

// The default configuration, with a time limit long enough for the port-changing case.
void readConfiguration() {
  static const bool done = tarvo::testing::readThrowawayConfiguration({"rendezvousTimeout=30000"});
  if (!done) abort();
}

class Done {
 public:
  std::function<void(const error_code&)> handler() {
    return [this](const error_code& error) {
      std::lock_guard<std::mutex> guard(mutex_);
      code_ = error;
      called_ = true;
      changed_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::seconds(60), [&] { return called_; });
    return called_ && !code_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  error_code code_;
  bool called_ = false;
};

std::shared_ptr<tarvo::udp::socket> openSocket(boost::asio::io_context& io) {
  auto socket = std::make_shared<tarvo::udp::socket>(io);
  socket->openIpv4();
  return socket;
}

std::uint16_t portOf(tarvo::udp::socket& socket) {
  error_code ignored;
  return socket.localEndpoint(ignored).port();
}

// One pair from start to both conclusions; false when either side failed.
bool runPair(const IpxInfo& addressA, const IpxInfo& addressB,
             const std::shared_ptr<tarvo::udp::socket>& socketA,
             const std::shared_ptr<tarvo::udp::socket>& socketB, double& seconds) {
  Done doneA, doneB;
  auto a = std::make_shared<Rendezvous>("A", kSpNsi);
  auto b = std::make_shared<Rendezvous>("B", kSpNsi);
  const auto begin = std::chrono::steady_clock::now();
  a->start(socketA, addressA, addressB, doneA.handler());
  b->start(socketB, addressB, addressA, doneB.handler());
  const bool ok = doneA.wait() && doneB.wait();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  a->stop();
  b->stop();
  return ok;
}

void BM_RendezvousLoopback(benchmark::State& state) {
  readConfiguration();
  boost::asio::io_context& io = tarvo::TarvoIoService::getIoService();
  for (auto _ : state) {
    auto socketA = openSocket(io);
    auto socketB = openSocket(io);
    const UdpEndpoint a(boost::asio::ip::make_address("127.0.0.1"), portOf(*socketA));
    const UdpEndpoint b(boost::asio::ip::make_address("127.0.0.1"), portOf(*socketB));
    double seconds = 0;
    if (!runPair(IpxInfo(a, a, 4), IpxInfo(b, b, 4), socketA, socketB, seconds)) {
      state.SkipWithError("rendezvous failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_RendezvousLoopback)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Arg: 0 endpoint-independent on both sides, 1 port-changing in front of side A (flags 7).
void BM_RendezvousAcrossNat(benchmark::State& state) {
  readConfiguration();
  std::string reason;
  if (!NatNetwork::available(&reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const bool portChanging = state.range(0) == 1;
  NatNetwork network;
  if (!network.up(portChanging ? NatKind::PortChanging : NatKind::EndpointIndependent,
                  NatKind::EndpointIndependent, 0, &reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  NamespaceIoService serviceA(network.hostA());
  NamespaceIoService serviceB(network.hostB());
  for (auto _ : state) {
    auto socketA = serviceA.call([&] { return openSocket(serviceA.io()); });
    auto socketB = serviceB.call([&] { return openSocket(serviceB.io()); });
    const std::uint16_t portA = portOf(*socketA);
    const std::uint16_t portB = portOf(*socketB);
    const IpxInfo a(UdpEndpoint(NatNetwork::hostAAddress(), portA),
                    UdpEndpoint(NatNetwork::natAPublic(), portA), portChanging ? 7 : 4);
    const IpxInfo b(UdpEndpoint(NatNetwork::hostBAddress(), portB),
                    UdpEndpoint(NatNetwork::natBPublic(), portB), 4);
    double seconds = 0;
    if (!runPair(a, b, socketA, socketB, seconds)) {
      state.SkipWithError("rendezvous failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_RendezvousAcrossNat)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
