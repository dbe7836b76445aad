// TCP tunnels as the C interface opens them (`tarvoTunnelOpenTcp`), beside references measured
// in the same run (alternating order each iteration, so load on the machine weighs on all):
//
// - BM_TunnelShapedLink: a bulk transfer from a TCP client on host A of a `NatNetwork` (no NAT
//   on either side) through a tunnel to the fake device on host B, whose tunnel side relays it
//   to a TCP sink on host B; beside a direct TCP connection from host A to the same sink. The
//   public router limits each link to the argument's rate in Mbit/s (tbf: 100, 200 and 1000).
//   Counter "vs_tcp" (goal: at least 0.8 at each rate: the link, not the tunnel, is the limit).
//   Needs root; skipped with the reason otherwise.
// - BM_TunnelLoopback: the same on loopback without a limit, and `tarvoStreamWrite` of the same
//   bytes on an API stream to a sinking fake device. Counters "vs_tcp" and "vs_stream".
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/impl/proxy/connection_pool.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/session_interface.h"
#include "base/nsi.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "device/data_phase.h"
#include "device/fake_device.h"
#include "netns/nat_network.h"
#include "netns/netns_run.h"
#include "streaming/stream_peer.h"
#include "tarvo_client_api.h"
#include "util/tarvo_io_service.h"

#include "bench_support.h"
#include "scratch_folder.h"
#include "stream_device.h"
#include "tcp_sink.h"

namespace {

using benchsupport::connectTo;
using benchsupport::OneFramingFactory;
using benchsupport::streamCrypto;
using benchsupport::StreamDevice;
using benchsupport::TcpSink;
using benchsupport::tcpTransfer;

using Clock = std::chrono::steady_clock;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Address = boost::asio::ip::address;
using Bytes = std::vector<std::uint8_t>;
const char kDevice[] = "012345678901";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<tarvo::Framing> framingTo(const UdpEndpoint& device) {
  auto transceiver = tarvo::TransceiverUDP::create("(4242.7.1)", true, device);
  return tarvo::PacketFraming::create("(4242.7.1)", streamCrypto(1), transceiver, nullptr, nullptr);
}

// A logged-in session whose connects reach the device (tunnels need no more).
class TunnelSession : public tarvo::SessionInterface {
 public:
  explicit TunnelSession(std::shared_ptr<tarvo::ConnectionFactory> factory)
      : factory_(std::move(factory)) {}
  bool isActive() override { return true; }
  std::shared_ptr<tarvo::ClientPeer> getClientPeer() override { return nullptr; }
  bool abortPendingConnection(std::uint32_t) override { return false; }
  bool login(const std::string&, const std::string&, std::int32_t&, bool, std::shared_ptr<void>,
             int) override {
    return false;
  }
  bool logout() override { return false; }
  std::string getEmail() override { return std::string(); }
  bool close() override { return true; }
  std::shared_ptr<tarvo::UTarvoConnectionManager> getUTarvoConnectionManager() override {
    return nullptr;
  }
  std::shared_ptr<tarvo::UTarvoTunnelManager> getUTarvoTunnelManager() override { return tunnels_; }
  std::shared_ptr<tarvo::HtmlDDManager> getHtmlDDManager() override { return nullptr; }
  void releaseConnectionManager() override {}
  std::string getSessionToken() override { return std::string(); }
  bool checkSessionKey(const std::string&) override { return false; }
  bool setSharedKey(const std::string&, const std::uint8_t*, const std::uint8_t*) override {
    return false;
  }
  std::shared_ptr<tarvo::ConnectionFactory> createConnectionFactory() override { return factory_; }

 private:
  std::shared_ptr<tarvo::ConnectionFactory> factory_;
  std::shared_ptr<tarvo::UTarvoTunnelManager> tunnels_ =
      std::make_shared<tarvo::UTarvoTunnelManager>();
};

// A tunnel to host:port behind the device, open (listening) or 0.
TarvoTunnelHandle openTunnel(TarvoSessionHandle session, const std::string& host, int port) {
  TarvoTunnelHandle tunnel = 0;
  if (tarvoTunnelOpenTcp(&tunnel, session, 0, kDevice, host.c_str(), port) != TARVO_OK) return 0;
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  std::int32_t status = 0;
  while (Clock::now() < limit) {
    tarvoTunnelInfo(tunnel, 1, sizeof status, &status);
    if (status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (status <= 0) {
    tarvoTunnelClose(tunnel);
    return 0;
  }
  return tunnel;
}

std::uint16_t tunnelPort(TarvoTunnelHandle tunnel) {
  std::uint16_t port = 0;
  tarvoTunnelInfo(tunnel, 3, sizeof port, &port);
  return port;
}

TarvoSessionHandle addTunnelSession(const UdpEndpoint& device) {
  auto session =
      std::make_shared<TunnelSession>(std::make_shared<OneFramingFactory>(framingTo(device)));
  return static_cast<TarvoSessionHandle>(
      tarvo::clientFacade()->sessionContainer()->addSession(session));
}

std::string startLibrary() {
  const std::string made = benchsupport::scratchFolder("tarvo-bench-tunnel-");
  if (tarvoStartup(made.c_str()) != TARVO_OK) return std::string();
  return made;
}

void stopLibrary(const std::string& home) {
  tarvoShutdown();
  tarvo::TarvoIoService::shutdownSingleton();
  tarvo::testing::shell("rm -rf '" + home + "'");
}

void report(benchmark::State& state, std::size_t bytes, double tunnel, double tcp) {
  const double mb = static_cast<double>(bytes) * state.iterations() / 1e6;
  state.counters["tunnel_MBps"] = mb / tunnel;
  state.counters["tcp_MBps"] = mb / tcp;
  state.counters["vs_tcp"] = tcp / tunnel;
}

// ---- across a shaped link between two namespaces (the argument: Mbit/s)

void BM_TunnelShapedLink(benchmark::State& state) {
  std::string why;
  if (!tarvo::testing::NatNetwork::available(&why)) {
    state.SkipWithError(("needs network namespaces: " + why).c_str());
    return;
  }
  benchsupport::readConfiguration();
  tarvo::testing::NatNetwork network;
  if (!network.up(tarvo::testing::NatKind::None, tarvo::testing::NatKind::None, 0, &why) ||
      !network.setRate(static_cast<int>(state.range(0)), &why)) {
    state.SkipWithError(("network not up: " + why).c_str());
    return;
  }
  const Address hostB = tarvo::testing::NatNetwork::hostBAddress();
  tarvo::testing::NamespaceIoService inB(network.hostB(), 1);
  // Made on a worker inside host B: their sockets and threads belong there.
  auto device = inB.call([&] {
    return std::make_shared<StreamDevice>(hostB.to_string(), tarvo::testing::PeerBehaviour::Tunnel);
  });
  // The device's tunnel side reaches loopback services only; the direct connection comes in on
  // host B's address: the sink listens on both.
  auto sink = inB.call([&] {
    auto made = std::make_shared<TcpSink>();
    return made->start(boost::asio::ip::make_address("0.0.0.0")) ? made : nullptr;
  });
  // The library's IO service runs in host B, where the device's tunnel side connects its
  // service on it; the library's own sockets (the tunnel's listener, the framing's UDP socket)
  // are made on this thread, in host A.
  tarvo::TarvoIoService::shutdownSingleton();
  inB.call([] { return &tarvo::TarvoIoService::getIoService(); });
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/var/run/netns/" + network.hostA()).c_str(), O_RDONLY | O_CLOEXEC);
  if (!sink || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(own);
    state.SkipWithError("host A not entered or sink not started");
    return;
  }
  ::close(fd);
  // The public router knows only the public networks: without NAT the private ones need a
  // route there. Added when a plain connect finds no path.
  const int probe = connectTo(hostB, sink->port);
  if (probe >= 0) {
    ::close(probe);
  } else {
    const std::string pub = "ip -n " + network.publicSide() + " route add ";
    if (!tarvo::testing::shell(pub + "10.0.1.0/24 via 192.0.2.2") ||
        !tarvo::testing::shell(pub + "10.0.2.0/24 via 198.51.100.2")) {
      state.SkipWithError("no route between the hosts");
    }
  }
  const std::string home = startLibrary();
  if (home.empty()) {
    state.SkipWithError("library not started");
  } else {
    const TarvoSessionHandle session = addTunnelSession(UdpEndpoint(hostB, device->device.port()));
    const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", sink->port);
    if (tunnel == 0) {
      state.SkipWithError("tunnel not open");
    } else {
      const Address loopback = boost::asio::ip::make_address("127.0.0.1");
      const std::uint16_t port = tunnelPort(tunnel);
      // About 0.7 s per transfer at the link's rate.
      const Bytes bytes(static_cast<std::size_t>(state.range(0)) * 84 * 1024, 0x6B);
      double tunnelSeconds = 0;
      double tcpSeconds = 0;
      bool tunnelFirst = true;
      for (auto _ : state) {
        double t = 0;
        double d = 0;
        if (tunnelFirst) {
          t = tcpTransfer(*sink, loopback, port, bytes);
          d = tcpTransfer(*sink, hostB, sink->port, bytes);
        } else {
          d = tcpTransfer(*sink, hostB, sink->port, bytes);
          t = tcpTransfer(*sink, loopback, port, bytes);
        }
        tunnelFirst = !tunnelFirst;
        if (t < 0 || d < 0) {
          std::fprintf(stderr, "transfer failed: tunnel %.2f s, tcp %.2f s\n", t, d);
          state.SkipWithError("transfer failed");
          break;
        }
        tunnelSeconds += t;
        tcpSeconds += d;
      }
      if (tunnelSeconds > 0) report(state, bytes.size(), tunnelSeconds, tcpSeconds);
      tarvoTunnelClose(tunnel);
    }
    // The device's sessions run on the library's IO service: they end before it does.
    device.reset();
    stopLibrary(home);
  }
  ::setns(own, CLONE_NEWNET);
  ::close(own);
  sink.reset();
  device.reset();
  tarvo::TarvoIoService::shutdownSingleton();
}
BENCHMARK(BM_TunnelShapedLink)
    ->ArgName("mbit")
    ->Arg(100)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(4)
    ->Repetitions(3)
    ->UseRealTime();

// ---- on loopback, beside the API stream

void BM_TunnelLoopback(benchmark::State& state) {
  const Address loopback = boost::asio::ip::make_address("127.0.0.1");
  const std::string home = startLibrary();
  if (home.empty()) {
    state.SkipWithError("library not started");
    return;
  }
  {
    StreamDevice tunnelDevice("127.0.0.1", tarvo::testing::PeerBehaviour::Tunnel);
    StreamDevice sinkDevice("127.0.0.1", tarvo::testing::PeerBehaviour::Sink);
    TcpSink sink;
    if (!sink.start(loopback)) state.SkipWithError("sink not started");
    const TarvoSessionHandle session =
        addTunnelSession(UdpEndpoint(loopback, tunnelDevice.device.port()));
    // The API stream runs on a session of the library whose connects reach the sinking device.
    std::shared_ptr<tarvo::Framing> framing =
        framingTo(UdpEndpoint(loopback, sinkDevice.device.port()));
    auto streamSession = tarvo::TarvoSession::create();
    streamSession->setConnectionFactoryMaker([framing](std::shared_ptr<tarvo::SessionInterface>) {
      return std::make_shared<OneFramingFactory>(framing);
    });
    const auto streamSessionHandle = static_cast<TarvoSessionHandle>(
        tarvo::clientFacade()->sessionContainer()->addSession(streamSession));
    streamSession.reset();
    const TarvoTunnelHandle tunnel = openTunnel(session, "127.0.0.1", sink.port);
    TarvoStreamHandle stream = 0;
    if (state.error_occurred()) {
      // The sink did not start.
    } else if (tunnel == 0) {
      state.SkipWithError("tunnel not open");
    } else if (tarvoStreamOpen(&stream, streamSessionHandle, kDevice) != TARVO_OK) {
      state.SkipWithError("stream not opened");
    } else {
      const std::uint16_t port = tunnelPort(tunnel);
      const Bytes bytes(8 * 1024 * 1024, 0x5A);
      constexpr int kChunk = 64 * 1024;
      std::size_t streamTotal = 0;
      int tag = -1;
      // Seconds `tarvoStreamWrite` needs to move `bytes` into the device's sink.
      auto streamTransfer = [&]() -> double {
        const Clock::time_point start = Clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
          if (tarvoStreamWrite(stream, reinterpret_cast<const char*>(bytes.data() + at), kChunk) !=
              TARVO_OK) {
            return -1;
          }
        }
        streamTotal += bytes.size();
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
        for (;;) {
          if (tag < 0) {
            // The device's stream: the only tag that received anything.
            for (int t = 0; t < 65536 && tag < 0; ++t) {
              if (sinkDevice.received(static_cast<std::uint16_t>(t)) > 0) tag = t;
            }
          }
          if (tag >= 0 && sinkDevice.received(static_cast<std::uint16_t>(tag)) >= streamTotal) {
            break;
          }
          if (Clock::now() > limit) return -1;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return seconds(Clock::now() - start);
      };
      double tunnelSeconds = 0;
      double tcpSeconds = 0;
      double streamSeconds = 0;
      int turn = 0;
      for (auto _ : state) {
        double t = 0;
        double d = 0;
        double s = 0;
        // Each of the three goes first in turn.
        for (int k = 0; k < 3; ++k) {
          switch ((turn + k) % 3) {
            case 0:
              t = tcpTransfer(sink, loopback, port, bytes);
              break;
            case 1:
              d = tcpTransfer(sink, loopback, sink.port, bytes);
              break;
            default:
              s = streamTransfer();
          }
        }
        ++turn;
        if (t < 0 || d < 0 || s < 0) {
          std::fprintf(stderr, "transfer failed: tunnel %.2f s, tcp %.2f s, stream %.2f s\n", t, d,
                       s);
          state.SkipWithError("transfer failed");
          break;
        }
        tunnelSeconds += t;
        tcpSeconds += d;
        streamSeconds += s;
      }
      if (tunnelSeconds > 0 && streamSeconds > 0) {
        report(state, bytes.size(), tunnelSeconds, tcpSeconds);
        const double mb = static_cast<double>(bytes.size()) * state.iterations() / 1e6;
        state.counters["stream_MBps"] = mb / streamSeconds;
        state.counters["vs_stream"] = streamSeconds / tunnelSeconds;
      }
    }
    if (stream != 0) tarvoStreamClose(stream);
    if (tunnel != 0) tarvoTunnelClose(tunnel);
  }
  stopLibrary(home);
}
BENCHMARK(BM_TunnelLoopback)->Iterations(3)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
