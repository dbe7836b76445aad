// Relay throughput through `TransceiverFB`: bursts of DATA packets queued with `trSendPacket`
// to the fake gateway on loopback, which echoes each one, and read back with `trRecvPacket`;
// over a TCP relay and over a web-socket relay. Beside it, in alternating batches of the same
// run, the like-for-like reference: a plain blocking client of the same gateway double (same
// handshake, same packets written one by one back to back, echoes read as they come). The TCP
// double writes its echoes together once it has read everything waiting, as a gateway that
// writes what it read does; the web-socket double answers each message, and its server
// library gathers what is queued into one write.
//
// The transceiver keeps one write in flight carrying every packet queued when it starts (over
// TCP one gathering write, over the web socket one message each, handed to the client's
// thread at once). The producer spins while the queue of 11 is full. Context switches and
// process CPU per packet (the gateway double's threads included) are printed beside each
// figure (goal: TCP relay vs_plain >= 0.7, web-socket relay >= 0.5).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/fallback/fb_connection_base.h"
#include "comm/fallback/fb_connection_websocket.h"
#include "comm/fallback/fb_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "gateway/fake_gateway.h"
#include "gateway/fake_gateway_ws.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"
#include "ws_server/ws_test_server.h"

#include "bench_compare.h"
#include "bench_support.h"
#include "relay_plain_client.h"
#include "round_trip_usage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kBurst = 256;
const tarvo::Nsi kNsi{1, 2, 3};

// kBurst DATA packets with `body` bytes each (null data crypto), encoded once.
std::vector<std::shared_ptr<tarvo::Packet>> makeBurst(std::size_t body, std::size_t& wireSize) {
  auto context = tarvo::makeCryptoContext();
  context->setDataMode(tarvo::CryptoContext::CRYPT_W_NULL_DATA);
  tarvo::CryptoHelper crypto(context, kNsi, 2);
  const Bytes data(body, 0x5A);
  std::vector<std::shared_ptr<tarvo::Packet>> packets;
  for (int i = 0; i < kBurst; ++i) {
    packets.push_back(crypto.encryptControl(data.data(), data.size(), 0));
  }
  wireSize = packets.front()->length();
  return packets;
}

// A transceiver connected over one relay, with a receive chain that counts the echoes.
class RelayLoop {
 public:
  bool open(const std::shared_ptr<tarvo::FallbackConnection>& relay) {
    if (!relay) return false;
    transceiver_ = tarvo::TransceiverFB::create("bench", {relay}, true);
    transceiver_->trConnect([this](const boost::system::error_code& error) {
      signal([&] { connected_ = error ? -1 : 1; });
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return connected_ != 0; });
    if (connected_ < 0) return false;
    lock.unlock();
    receive();
    return true;
  }
  // One burst out and all its echoes back; false when the relay failed.
  bool burst(const std::vector<std::shared_ptr<tarvo::Packet>>& packets) {
    std::uint64_t first = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      first = echoes_;
    }
    const std::uint64_t target = first + packets.size();
    for (const auto& packet : packets) {
      for (;;) {
        const int result = transceiver_->trSendPacket(packet);
        if (result == 0) break;
        if (result != 1) return false;
        std::this_thread::yield();  // the queue is full
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wakeAt_ = target;
    changed_.wait(lock, [&] { return echoes_ >= target || failed_; });
    return !failed_;
  }
  void close() {
    if (transceiver_) transceiver_->trClose();
    std::unique_lock<std::mutex> lock(mutex_);
    // The closed transceiver fails the pending receive.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return failed_ || connected_ <= 0; });
    lock.unlock();
    transceiver_.reset();
  }

 private:
  template <class F>
  void signal(F change) {
    std::lock_guard<std::mutex> guard(mutex_);
    change();
    changed_.notify_all();
  }
  void receive() {
    transceiver_->trRecvPacket(buffer_.data(), buffer_.size(),
                               [this](const boost::system::error_code& error, std::size_t) {
                                 if (error) return signal([&] { failed_ = true; });
                                 // The waiter is woken only when what it waits for came, so
                                 // that the count costs no hand-off per echo.
                                 bool wake = false;
                                 {
                                   std::lock_guard<std::mutex> guard(mutex_);
                                   wake = ++echoes_ >= wakeAt_;
                                 }
                                 if (wake) changed_.notify_all();
                                 receive();
                               });
  }

  std::shared_ptr<tarvo::TransceiverFB> transceiver_;
  Bytes buffer_ = Bytes(65536);
  std::mutex mutex_;
  std::condition_variable changed_;
  int connected_ = 0;
  bool failed_ = false;
  std::uint64_t echoes_ = 0;
  std::uint64_t wakeAt_ = 0;  // the echo count the waiter needs
};

enum class Relay { tcp, websocket };

void relayBenchmark(benchmark::State& state, Relay kind) {
  benchsupport::readConfiguration();
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  std::size_t wireSize = 0;
  const auto packets = makeBurst(body, wireSize);
  const tarvo::GatewayConnectionId id(Bytes(20, 7));

  tarvo::test::FakeGateway tcpGateway(tarvo::test::FakeGateway::Mode::device);
  tarvo::test::FakeGateway::Knobs tcpKnobs;
  tcpKnobs.record = false;
  tcpKnobs.echoWhenDrained = true;
  tcpGateway.setKnobs(tcpKnobs);
  tarvo::test::FakeGatewayWs wsGateway;
  tarvo::test::FakeGatewayWs::Knobs wsKnobs;
  wsKnobs.record = false;
  wsGateway.setKnobs(wsKnobs);
  const bool started = kind == Relay::tcp ? tcpGateway.start() : wsGateway.start();
  // The reference: a plain client of the same gateway double, with the same handshake.
  auto plainContext =
      kind == Relay::tcp
          ? tarvo::makeTcpFallbackContext(
                kNsi, id, {boost::asio::ip::address_v4::loopback(), tcpGateway.port()}, false, 1,
                nullptr)
          : tarvo::makeWebsocketFallbackContext(kNsi, id, started ? wsGateway.url() : "", 1);
  const auto handshake = tarvo::makeFallbackHandshake("bench", plainContext);
  benchsupport::PlainRelayClient plain;
  if (!started || !handshake ||
      !plain.open(kind == Relay::tcp ? benchsupport::PlainRelayClient::Kind::tcp
                                     : benchsupport::PlainRelayClient::Kind::websocket,
                  kind == Relay::tcp ? tcpGateway.port() : wsGateway.server().port(), "/gateway",
                  *handshake)) {
    state.SkipWithError("gateway or plain client did not start");
    return;
  }
  std::vector<const std::uint8_t*> plainPackets;
  for (const auto& packet : packets) plainPackets.push_back(packet->encodedBuffer()->begin());
  {
    tarvo::FallbackManager manager("bench", 1);
    std::shared_ptr<tarvo::FallbackConnection> relay =
        kind == Relay::tcp
            ? manager.createTcpConnection(tarvo::makeTcpFallbackContext(
                  kNsi, id, {boost::asio::ip::address_v4::loopback(), tcpGateway.port()}, false, 1,
                  nullptr))
            : manager.createWebsocketConnection(
                  tarvo::makeWebsocketFallbackContext(kNsi, id, wsGateway.url(), 1));
    RelayLoop loop;
    if (!loop.open(relay)) {
      state.SkipWithError("relay did not connect");
    } else {
      bool ok = true;
      benchsupport::Usage oursUsage;
      benchsupport::Usage rawUsage;
      const auto [oursSeconds, rawSeconds] = benchsupport::alternateBatches(
          state, 1,
          [&] {
            const auto before = benchsupport::UsageSnapshot::take();
            ok = loop.burst(packets) && ok;
            benchsupport::addDifference(oursUsage, before, benchsupport::UsageSnapshot::take());
          },
          [&] {
            const auto before = benchsupport::UsageSnapshot::take();
            ok = plain.burst(plainPackets, wireSize) && ok;
            benchsupport::addDifference(rawUsage, before, benchsupport::UsageSnapshot::take());
          });
      if (!ok) state.SkipWithError("a burst failed");
      const double count = static_cast<double>(state.iterations()) * kBurst;
      const double bytes = count * static_cast<double>(wireSize);
      state.counters["packets/s"] = count / oursSeconds;
      state.counters["MB/s"] = bytes / oursSeconds / 1e6;
      state.counters["plain_packets/s"] = count / rawSeconds;
      state.counters["plain_MB/s"] = bytes / rawSeconds / 1e6;
      state.counters["vs_plain"] = rawSeconds / oursSeconds;
      state.counters["wire_bytes"] = static_cast<double>(wireSize);
      // Per packet relayed (out and echoed back), for the whole process.
      state.counters["csw"] = oursUsage.contextSwitches / count;
      state.counters["plain_csw"] = rawUsage.contextSwitches / count;
      state.counters["cpu_us"] = oursUsage.processCpuSeconds / count * 1e6;
      state.counters["plain_cpu_us"] = rawUsage.processCpuSeconds / count * 1e6;
    }
    loop.close();
    manager.stop();
  }
  wsGateway.stop();
  tcpGateway.stop();
  tarvo::TarvoIoService::shutdownSingleton();
}

void BM_TransceiverFBTcp(benchmark::State& state) { relayBenchmark(state, Relay::tcp); }
void BM_TransceiverFBWebsocket(benchmark::State& state) { relayBenchmark(state, Relay::websocket); }

// The web-socket gateway double records every message, so its runs stay short.
BENCHMARK(BM_TransceiverFBTcp)->Arg(64)->Arg(1400)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_TransceiverFBWebsocket)->Arg(64)->Arg(1400)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
