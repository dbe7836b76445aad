// Relay over TCP: packets per second and MB/s through `PacketConnectionTCP` to the fake gateway
// on loopback (it echoes every packet), beside a plain loopback TCP echo of the same bytes in
// the same run. Each iteration sends a batch of packets one at a time and reads the echoes back.
// "small" packets (64 bytes) come back coalesced, 32 per write; 1400-byte packets one per write.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/packet_connection_tcp.h"
#include "gateway/fake_gateway.h"
#include "util/tarvo_io_service.h"

#include "bench_support.h"
#include "tcp_echo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// A multiple of the coalescing count 32, so a round of small packets fills exactly 8 echo writes.
constexpr int kBatch = 256;

// Lays the packets end to end in one buffer. Senders find packet i at offset i * size, which
// relies on each packet being exactly size bytes long. The last argument runs from 0 to 255, so it
// differs for each packet of a batch.
Bytes batchBytes(std::size_t size) {
  Bytes all;
  for (int i = 0; i < kBatch; ++i) {
    const Bytes packet = tarvo::test::makeDataPacket(1, 2, size, static_cast<std::uint8_t>(i));
    all.insert(all.end(), packet.begin(), packet.end());
  }
  return all;
}

// Waits for one event from the IO threads.
struct Latch {
  // May run before the waiter gets to wait(): done stays set under the mutex, so the event isn't
  // lost.
  void open(bool ok) {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    success = ok;
    changed.notify_all();
  }
  // Clears done on the way out, so the same latch serves the connect, the handshake reply and then
  // each iteration in turn.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done; });
    done = false;
    return success;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool success = false;
};

void relayBenchmark(benchmark::State& state, std::size_t packetSize, std::size_t echoBatch) {
  benchsupport::readConfiguration();
  tarvo::test::FakeGateway::Knobs knobs;
  knobs.record = false;
  knobs.echoBatch = echoBatch;
  tarvo::test::FakeGateway gateway(tarvo::test::FakeGateway::Mode::device);
  gateway.setKnobs(knobs);
  if (!gateway.start()) {
    state.SkipWithError("gateway did not start");
    return;
  }
  auto io = std::make_shared<tarvo::TarvoIoService>("benchRelay");
  // With two IO threads, a send completion and a receive completion can run at the same time.
  // Hence the atomic chain count below, while sent and received are each touched by one chain
  // only.
  io->start(2);
  {
    tarvo::PacketConnectionTCP connection(io->ioService());
    Latch latch;
    connection.asyncConnect({boost::asio::ip::address_v4::loopback(), gateway.port()},
                            [&](const boost::system::error_code& error) { latch.open(!error); });
    // The plain handshake opens the gateway's echo.
    auto context = std::make_shared<tarvo::FallbackConnectionContext>();
    context->nsi = tarvo::Nsi{1, 2, 3};
    context->gatewayConnectionId = tarvo::GatewayConnectionId(Bytes(20, 7));
    const auto handshake = tarvo::makeGwConnU("", context);
    Bytes reply(65536);
    // The wait stands first so that the connect callback has finished before the latch is used
    // again, even if there is no handshake to send.
    bool ready = latch.wait() && handshake;
    if (ready) {
      connection.asyncSendPacket(handshake->data(), handshake->size(),
                                 [&](const boost::system::error_code& error) {
                                   // A successful send says nothing about the echo being open, so
                                   // only a failure is reported here; success comes from the
                                   // reply.
                                   if (error) latch.open(false);
                                 });
      connection.asyncRecvPacket(
          reply.data(), reply.size(),
          [&](const boost::system::error_code& error, std::size_t) { latch.open(!error); });
      ready = latch.wait();
    }
    if (!ready) {
      state.SkipWithError("relay connection did not open");
    } else {
      const Bytes batch = batchBytes(packetSize);
      Bytes in(65536);
      int sent = 0;
      int received = 0;
      // Both chains end before the next iteration: the last write's completion may run after
      // the last echo arrived.
      std::atomic<int> chains{0};
      auto chainDone = [&]() {
        // Exactly one of the two chains sees the count reach zero, so a good iteration opens the
        // latch once.
        if (--chains == 0) latch.open(true);
      };
      // Declared before being assigned because each lambda passes itself on as the next completion
      // handler.
      std::function<void(const boost::system::error_code&)> sendNext;
      std::function<void(const boost::system::error_code&, std::size_t)> receiveNext;
      // Runs once to start the chain and once per finished write. For 256 packets that makes 257
      // calls, and the last finds sent at 256 and ends the chain.
      sendNext = [&](const boost::system::error_code& error) {
        if (error) return latch.open(false);
        if (sent == kBatch) return chainDone();
        const std::uint8_t* p = batch.data() + packetSize * static_cast<std::size_t>(sent++);
        connection.asyncSendPacket(p, packetSize, sendNext);
      };
      // Runs only when a packet has arrived, so it counts first. The 256th echo ends the chain
      // without posting another receive, which would otherwise stay pending into the next
      // iteration.
      receiveNext = [&](const boost::system::error_code& error, std::size_t) {
        if (error) return latch.open(false);
        if (++received == kBatch) return chainDone();
        connection.asyncRecvPacket(in.data(), in.size(), receiveNext);
      };
      for (auto _ : state) {
        // The counters may be reset here because both chains of the previous iteration have ended.
        // They must be set before the first operation is posted, as its completion may run at once
        // on an IO thread.
        sent = 0;
        received = 0;
        chains = 2;
        connection.asyncRecvPacket(in.data(), in.size(), receiveNext);
        sendNext({});
        if (!latch.wait()) {
          state.SkipWithError("relay traffic failed");
          break;
        }
      }
    }
    connection.close();
    io->stop();
  }
  gateway.stop();
  // Counts each packet once, although it crosses loopback in both directions; the plain benchmark
  // counts the same way.
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(packets * static_cast<double>(packetSize) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// The same bytes through a plain loopback TCP connection to a thread that echoes what it reads.
void plainBenchmark(benchmark::State& state, std::size_t packetSize) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in addr is still zero at bind, so the system picks a free one. getsockname writes it
  // back into addr, which the client then connects to.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    state.SkipWithError("listener failed");
    if (listener >= 0) ::close(listener);
    return;
  }
  std::thread echo([listener] { benchsupport::echoOneTcpClient(listener); });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Turns off Nagle's algorithm, which could otherwise hold back small writes until earlier data
  // is acknowledged.
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
  } else {
    const Bytes batch = batchBytes(packetSize);
    Bytes in(batch.size());
    for (auto _ : state) {
      // One write per packet, as the relay sends them; the echo is read as it comes.
      std::size_t got = 0;
      for (int i = 0; i < kBatch; ++i) {
        ::send(client, batch.data() + packetSize * static_cast<std::size_t>(i), packetSize,
               MSG_NOSIGNAL);
      }
      // TCP keeps no packet boundaries, so a read may return any part of the batch. The loop adds
      // up pieces until all have come, for example 256 * 64 = 16384 bytes.
      while (got < batch.size()) {
        const ssize_t n = ::recv(client, in.data() + got, in.size() - got, 0);
        // Leaves got short, which the check after the loop turns into an error.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != batch.size()) {
        state.SkipWithError("echo failed");
        break;
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  ::shutdown(listener, SHUT_RDWR);
  // The shutdowns come first so that the echo thread's blocking calls can end, and the listener is
  // closed only after the join, when the thread no longer uses the descriptor.
  echo.join();
  ::close(listener);
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(packets * static_cast<double>(packetSize) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// Each relay benchmark has a plain partner with the same packet size, so their rates can be set
// side by side.
void BM_RelaySmallCoalesced(benchmark::State& state) { relayBenchmark(state, 64, 32); }
void BM_PlainTcpSmall(benchmark::State& state) { plainBenchmark(state, 64); }
void BM_Relay1400(benchmark::State& state) { relayBenchmark(state, 1400, 1); }
void BM_PlainTcp1400(benchmark::State& state) { plainBenchmark(state, 1400); }

// The IO threads do much of the work, so rates are taken over wall time and not over the calling
// thread's processor time.
BENCHMARK(BM_RelaySmallCoalesced)->UseRealTime();
BENCHMARK(BM_PlainTcpSmall)->UseRealTime();
BENCHMARK(BM_Relay1400)->UseRealTime();
BENCHMARK(BM_PlainTcp1400)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
