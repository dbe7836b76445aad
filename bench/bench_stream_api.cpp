// Streams as the API runs them, beside references measured in the same run (alternating
// batches, so load on the machine weighs on both):
//
// - BM_StreamThroughput: a stream opened with `openStreamOnConnection` over the packet
//   framing on UDP (AES/HMAC DATA packets) to the fake device's data phase, whose stream side
//   reads and drops what it gets (keeping 60 MB would measure the heap); beside the seal limit
//   (`CryptoHelper::encrypt` of 1400-byte DATA packets on one core) and a plain UDP sender of
//   1400-byte datagrams on loopback. Counters "vs_seal", "vs_udp" and "vs_lower" (goal: at least
//   0.6 of the lower reference), and the CPU the whole process spends per 1400-byte segment during
//   the stream's transfers, both ends together ("cpu_us_seg"; the seal is "seal_us") with the heap
//   allocations per segment
//   ("allocs_seg"): the busy machine distorts the rates, much less the CPU.
// - BM_StreamGoodputAtLoss: the same transfer from host A to host B of a `NatNetwork` (host B's
//   port range forwarded by its NAT, the public router dropping 10 % of the packets each way)
//   beside a TCP transfer
//   between the same hosts under the same rule, each timed from its connection being up to the
//   last byte at the far end. Counter "vs_tcp" (goal: at least 0.5), the engine's retransmission
//   statistics and the mean flight and slow-start threshold (segments). A 1400-byte segment
//   leaves as two IP fragments at the hosts' MTU of 1500, so each meets the drop rule twice
//   (about 19 % loss) where a TCP segment meets it once. Needs root; skipped with the reason
//   otherwise.
// - BM_StreamApiOverhead: `tarvoStreamWrite` and `tarvoStreamRead` called through their
//   dlsym pointers beside `TarvoClientStream::streamWrite` and `streamRead` called directly on
//   the same stream (an echoing device; one write of 1400 bytes and reads until they are back
//   per call pair). Counter "vs_cpp" (goal: at most 1.1).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/client/api/session_container.h"
#include "app/client/api/tarvo_client_facade.h"
#include "app/client/api/tarvo_client_stream.h"
#include "app/client/impl/session/tarvo_session.h"
#include "app/client/impl/utarvo_stream/utarvo_stream.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/nsi.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/utarvo_stream.h"
#include "crypto/cryptocontext.h"
#include "device/data_phase.h"
#include "device/fake_device.h"
#include "netns/nat_network.h"
#include "netns/netns_run.h"
#include "streaming/stream_peer.h"
#include "tarvo_client_api.h"
#include "util/tarvo_io_service.h"

#include "bench_compare.h"
#include "bench_support.h"
#include "scratch_folder.h"
#include "stream_device.h"
#include "tcp_sink.h"

namespace {

using benchsupport::OneFramingFactory;
using benchsupport::streamCrypto;
using benchsupport::StreamDevice;
using benchsupport::TcpSink;
using benchsupport::tcpTransfer;

using Clock = std::chrono::steady_clock;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPacket = 1400;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user and system) of every thread of the process so far.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client's side: a packet framing to the device, a stream opened on it as the API does.
struct Client {
  std::shared_ptr<tarvo::PacketFraming> framing;
  std::shared_ptr<tarvo::AbstractConnection> connection;
  std::shared_ptr<tarvo::StreamingInterface> stream;

  bool open(const UdpEndpoint& device) {
    auto transceiver = tarvo::TransceiverUDP::create("(4242.7.1)", true, device);
    framing =
        tarvo::PacketFraming::create("(4242.7.1)", streamCrypto(1), transceiver, nullptr, nullptr);
    connection = std::make_shared<tarvo::FramingConnectionAdapter>(framing, true);
    return tarvo::openStreamOnConnection(connection, stream) == 0;
  }
  // Queues every byte (as UTarvoStream::write does) and waits for the completion.
  bool writeAll(const Bytes& bytes) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    stream->asyncWriteAll(bytes.data(), bytes.size(),
                          [&](const boost::system::error_code& error, std::size_t n) {
                            std::lock_guard<std::mutex> guard(mutex);
                            finished = true;
                            ok = !error && n == bytes.size();
                            done.notify_all();
                          });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
    return ok;
  }
  ~Client() {
    if (stream) {
      stream->forceClose();
      stream->cancel();
    }
    stream.reset();
    connection.reset();
    framing.reset();
  }
};

// Seconds the stream needs to move `bytes` into the device's sink (from the first write to the
// last byte read there); negative on failure.
double streamTransfer(Client& client, StreamDevice& device, const Bytes& bytes,
                      std::size_t& total) {
  const std::uint16_t tag = client.stream->getTag();
  const Clock::time_point start = Clock::now();
  if (!client.writeAll(bytes)) return -1;
  total += bytes.size();
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(120);
  while (device.received(tag) < total) {
    if (Clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return seconds(Clock::now() - start);
}

// ---- throughput on loopback

void BM_StreamThroughput(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::installStreamLayer();
  const Bytes bytes(4 * 1024 * 1024, 0x5A);
  {
    StreamDevice device("127.0.0.1", tarvo::testing::PeerBehaviour::Discard);
    Client client;
    if (!client.open(
            UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), device.device.port()))) {
      state.SkipWithError("stream not opened");
      return;
    }
    // Seal reference.
    auto sealer = streamCrypto(1);
    const Bytes chunk(kPacket, 0x33);
    const std::size_t packets = bytes.size() / kPacket;
    // UDP reference: a sender of 1400-byte datagrams to a socket a thread drains.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t length = sizeof to;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&to), &length);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
      char buffer[2048];
      timeval wait{0, 100000};
      ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      while (draining.load()) ::recv(sink, buffer, sizeof buffer, 0);
    });

    std::size_t total = 0;
    double streamSeconds = 0;
    double sealSeconds = 0;
    double udpSeconds = 0;
    double cpuSeconds = 0;
    std::uint64_t allocations = 0;
    bool failed = false;
    for (auto _ : state) {
      const double cpuBefore = processCpuSeconds();
      const std::uint64_t allocationsBefore = benchsupport::allocationCount();
      const double s = streamTransfer(client, device, bytes, total);
      cpuSeconds += processCpuSeconds() - cpuBefore;
      allocations += benchsupport::allocationCount() - allocationsBefore;
      if (s < 0) {
        failed = true;
        break;
      }
      streamSeconds += s;
      Clock::time_point t0 = Clock::now();
      for (std::size_t i = 0; i < packets; ++i) {
        std::uint16_t used = 0;
        benchmark::DoNotOptimize(
            sealer->encrypt(chunk.data(), chunk.size(), 0x1001, {}, std::nullopt, 0, used));
      }
      sealSeconds += seconds(Clock::now() - t0);
      t0 = Clock::now();
      for (std::size_t i = 0; i < packets; ++i) {
        ::sendto(sender, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
      udpSeconds += seconds(Clock::now() - t0);
    }
    draining = false;
    drain.join();
    ::close(sink);
    ::close(sender);
    if (failed) {
      state.SkipWithError("transfer failed");
    } else {
      const double mb = static_cast<double>(bytes.size()) * state.iterations() / 1e6;
      const double stream = mb / streamSeconds;
      const double seal =
          static_cast<double>(packets * kPacket) * state.iterations() / 1e6 / sealSeconds;
      const double udp =
          static_cast<double>(packets * kPacket) * state.iterations() / 1e6 / udpSeconds;
      state.counters["stream_MBps"] = stream;
      state.counters["seal_MBps"] = seal;
      state.counters["udp_MBps"] = udp;
      state.counters["vs_seal"] = stream / seal;
      state.counters["vs_udp"] = stream / udp;
      state.counters["vs_lower"] = stream / std::min(seal, udp);
      const double segments =
          static_cast<double>((bytes.size() + kPacket - 1) / kPacket) * state.iterations();
      state.counters["cpu_us_seg"] = cpuSeconds / segments * 1e6;
      state.counters["seal_us"] =
          sealSeconds / (static_cast<double>(packets) * state.iterations()) * 1e6;
      state.counters["allocs_seg"] = static_cast<double>(allocations) / segments;
      const tarvo::tcb t = std::static_pointer_cast<tarvo::StreamC>(client.stream)->snapshot();
      state.counters["retransmissions"] = static_cast<double>(t.retransmissions);
      state.counters["timeouts"] = static_cast<double>(t.timeouts);
      state.counters["fast_retransmits"] = static_cast<double>(t.fastRetransmits);
    }
  }
  tarvo::uninstallStreamLayer();
  tarvo::TarvoIoService::shutdownSingleton();
}
BENCHMARK(BM_StreamThroughput)->Iterations(5)->Repetitions(3)->UseRealTime();

// ---- goodput at 10 % loss between two namespaces

void BM_StreamGoodputAtLoss(benchmark::State& state) {
  std::string why;
  if (!tarvo::testing::NatNetwork::available(&why)) {
    state.SkipWithError(("needs network namespaces: " + why).c_str());
    return;
  }
  benchsupport::readConfiguration();
  tarvo::testing::NatNetwork network;
  // Plain routing gives no path between the hosts' private networks (the public router knows
  // only the public ones): host A goes out through its NAT, host B's NAT forwards its port
  // range (full cone), so both transfers address host B's public address.
  if (!network.up(tarvo::testing::NatKind::EndpointIndependent, tarvo::testing::NatKind::FullCone,
                  10, &why)) {
    state.SkipWithError(("network not up: " + why).c_str());
    return;
  }
  const boost::asio::ip::address hostB = tarvo::testing::NatNetwork::hostBAddress();
  const boost::asio::ip::address publicB = network.hostBPublic();
  // The full-cone rule forwards UDP only; the TCP sink's port range is forwarded the same way.
  const std::string natB = network.hostB().substr(0, network.hostB().size() - 3) + "-nb";
  if (!tarvo::testing::shell("ip netns exec " + natB +
                             " nft add rule ip cone prerouting ip daddr " + publicB.to_string() +
                             " tcp dport 30000-39999 dnat to " + hostB.to_string())) {
    state.SkipWithError("TCP forward not set");
    return;
  }
  tarvo::testing::NamespaceIoService inB(network.hostB(), 1);
  // Made on a worker inside host B: their sockets and threads belong there.
  auto device = inB.call([&] {
    return std::make_shared<StreamDevice>(hostB.to_string(), tarvo::testing::PeerBehaviour::Sink);
  });
  auto sink = inB.call([&] {
    auto made = std::make_shared<TcpSink>();
    return made->start(hostB) ? made : nullptr;
  });
  // This thread, and the library's IO service made from now on, in host A.
  tarvo::TarvoIoService::shutdownSingleton();
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/var/run/netns/" + network.hostA()).c_str(), O_RDONLY | O_CLOEXEC);
  if (!sink || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(own);
    state.SkipWithError("host A not entered or sink not started");
    return;
  }
  ::close(fd);
  tarvo::installStreamLayer();
  {
    const Bytes bytes(1024 * 1024, 0x6B);
    Client client;
    if (!client.open(UdpEndpoint(publicB, device->device.port()))) {
      state.SkipWithError("stream not opened");
    } else {
      std::size_t total = 0;
      double streamSeconds = 0;
      double tcpSeconds = 0;
      bool failed = false;
      for (auto _ : state) {
        const double s = streamTransfer(client, *device, bytes, total);
        const double t =
            tcpTransfer(*sink, publicB, sink->port, bytes, benchsupport::ConnectTimed::no);
        if (s < 0 || t < 0) {
          const tarvo::tcb c = std::static_pointer_cast<tarvo::StreamC>(client.stream)->snapshot();
          std::fprintf(stderr,
                       "transfer failed: stream %.2f s, tcp %.2f s; stream state %d, %zu of %zu "
                       "bytes at the device, %u retransmissions, %u time-outs\n",
                       s, t, static_cast<int>(c.state), device->received(client.stream->getTag()),
                       total + bytes.size(), c.retransmissions, c.timeouts);
          failed = true;
          break;
        }
        streamSeconds += s;
        tcpSeconds += t;
      }
      if (failed) {
        state.SkipWithError("transfer failed");
      } else {
        const double mb = static_cast<double>(bytes.size()) * state.iterations() / 1e6;
        state.counters["stream_MBps"] = mb / streamSeconds;
        state.counters["tcp_MBps"] = mb / tcpSeconds;
        state.counters["vs_tcp"] = tcpSeconds / streamSeconds;
        const tarvo::tcb t = std::static_pointer_cast<tarvo::StreamC>(client.stream)->snapshot();
        state.counters["segments_sent"] = static_cast<double>(t.segmentsSent);
        state.counters["retransmissions"] = static_cast<double>(t.retransmissions);
        state.counters["timeouts"] = static_cast<double>(t.timeouts);
        state.counters["fast_retransmits"] = static_cast<double>(t.fastRetransmits);
        // The window the sender kept: the slow-start threshold is what each recovery left.
        const auto mean = [](const tarvo::stream_stat16& s) {
          return s.count == 0 ? 0.0 : static_cast<double>(s.sum) / s.count;
        };
        state.counters["flight_mean"] = mean(t.flightSizeStats);
        state.counters["ssthresh_mean"] = mean(t.ssThresholdStats);
      }
    }
  }
  tarvo::uninstallStreamLayer();
  tarvo::TarvoIoService::shutdownSingleton();
  ::setns(own, CLONE_NEWNET);
  ::close(own);
  device.reset();
  sink.reset();
}
BENCHMARK(BM_StreamGoodputAtLoss)->Iterations(3)->Repetitions(3)->UseRealTime();

// ---- the C interface's cost on a stream

void BM_StreamApiOverhead(benchmark::State& state) {
  const std::string home = benchsupport::scratchFolder("tarvo-bench-stream-");
  if (tarvoStartup(home.c_str()) != TARVO_OK) {
    state.SkipWithError("not started");
    return;
  }
  // The exports as a host program finds them (this program exports its symbols).
  const auto write =
      reinterpret_cast<decltype(&tarvoStreamWrite)>(::dlsym(RTLD_DEFAULT, "tarvoStreamWrite"));
  const auto read =
      reinterpret_cast<decltype(&tarvoStreamRead)>(::dlsym(RTLD_DEFAULT, "tarvoStreamRead"));
  const auto free = reinterpret_cast<decltype(&tarvoFree)>(::dlsym(RTLD_DEFAULT, "tarvoFree"));
  const std::shared_ptr<tarvo::TarvoClientStream> facade = tarvo::clientStream();
  // Reads that find nothing try again at once (no 1 ms pause): the pause would swamp the
  // difference measured.
  tarvo::UTarvoStreamTimings timings;
  timings.readPauseMs = 0;
  facade->setTimings(timings);
  {
    StreamDevice device("127.0.0.1", tarvo::testing::PeerBehaviour::Echo);
    auto transceiver = tarvo::TransceiverUDP::create(
        "(4242.7.1)", true,
        UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), device.device.port()));
    std::shared_ptr<tarvo::Framing> framing =
        tarvo::PacketFraming::create("(4242.7.1)", streamCrypto(1), transceiver, nullptr, nullptr);
    auto session = tarvo::TarvoSession::create();
    session->setConnectionFactoryMaker([framing](std::shared_ptr<tarvo::SessionInterface>) {
      return std::make_shared<OneFramingFactory>(framing);
    });
    const auto handle = static_cast<TarvoSessionHandle>(
        tarvo::clientFacade()->sessionContainer()->addSession(session));
    session.reset();
    TarvoStreamHandle stream = 0;
    if (write == nullptr || read == nullptr || free == nullptr) {
      state.SkipWithError("exports not found");
    } else if (tarvoStreamOpen(&stream, handle, "bench-device") != TARVO_OK) {
      state.SkipWithError("stream not opened");
    } else {
      const Bytes chunk(kPacket, 0x42);
      bool failed = false;
      // One call pair: 1400 bytes written, then read until they are back.
      auto viaExport = [&] {
        failed |= write(stream, reinterpret_cast<const char*>(chunk.data()),
                        static_cast<int>(chunk.size())) != TARVO_OK;
        for (int got = 0; got < static_cast<int>(kPacket) && !failed;) {
          char* block = nullptr;
          int length = 0;
          failed |= read(stream, &block, &length) != TARVO_OK;
          got += length;
          free(block);
        }
      };
      auto direct = [&] {
        failed |= facade->streamWrite(stream, reinterpret_cast<const char*>(chunk.data()),
                                      static_cast<int>(chunk.size())) != TARVO_OK;
        for (int got = 0; got < static_cast<int>(kPacket) && !failed;) {
          char* block = nullptr;
          int length = 0;
          failed |= facade->streamRead(stream, &block, &length) != TARVO_OK;
          got += length;
          std::free(block);
        }
      };
      constexpr int kBatch = 50;
      const auto [exportSeconds, directSeconds] =
          benchsupport::alternateBatches(state, kBatch, viaExport, direct);
      const double pairs = static_cast<double>(state.iterations()) * kBatch;
      if (failed) state.SkipWithError("a call failed");
      state.counters["export_us"] = exportSeconds / pairs * 1e6;
      state.counters["cpp_us"] = directSeconds / pairs * 1e6;
      state.counters["vs_cpp"] = exportSeconds / directSeconds;
      tarvoStreamClose(stream);
    }
    device.device.stop();
  }
  tarvoShutdown();
}
BENCHMARK(BM_StreamApiOverhead)->Iterations(40)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
