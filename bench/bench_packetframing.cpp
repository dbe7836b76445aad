// Protected request/response exchanges of the packet framing over loopback: round trips per
// second and the median latency of one `sendRecv` against the fake device's echoing data phase,
// for the null data code (10) and the AES/HMAC data code (8970), beside a plain UDP echo round
// trip to the same device thread measured in the same run. Goal: within 2x of the plain round
// trip (counter "vs_plain"). The interleaved variant alternates batches of both and prints the
// ratios min / median / max of the batches with the CPU and context switches each costs per
// round trip (cpu_us_ours <= 3 x cpu_us_raw), and the median of single calls timed one by one
// beside the plain echo's (goal: p50_vs_raw, one sendRecv's p50 over the echo's, <= 1.6).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/nsi.h"
#include "comm/framing/framingpacket.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "device/data_phase.h"
#include "device/fake_device.h"

#include "bench_support.h"
#include "udp_round_trip.h"

namespace {

using benchsupport::Clock;
using benchsupport::elapsedMicros;
using UdpEndpoint = boost::asio::ip::udp::endpoint;
constexpr std::size_t kRequestBytes = 64;
const tarvo::Nsi kNsi{4242, 7, 0x1122334455667788ULL};

// The device: the data phase for protected packets, a plain echo for everything else.
struct Device {
  std::shared_ptr<tarvo::CryptoHelper> client;
  tarvo::testing::FakeDevice device{0, "127.0.0.1"};
  std::unique_ptr<tarvo::testing::DataPhase> phase;

  explicit Device(int code) {
    auto clientContext = tarvo::makeCryptoContext();
    auto deviceContext = tarvo::makeCryptoContext();
    if (code == tarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
      std::uint8_t block[128];
      for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 5);
      clientContext->deriveDataKeys(1, block);
      deviceContext->deriveDataKeys(0, block);
    } else {
      clientContext->setDataMode(code);
      deviceContext->setDataMode(code);
    }
    client = std::make_shared<tarvo::CryptoHelper>(clientContext, kNsi, 2);
    phase = std::make_unique<tarvo::testing::DataPhase>(
        std::make_shared<tarvo::CryptoHelper>(deviceContext, kNsi, 2));
    phase->attach(device);
    device.addHandler({}, [](tarvo::testing::FakeDevice& owner, const std::vector<std::uint8_t>& d,
                             const UdpEndpoint& from) { owner.sendTo(from, d); });
    device.start();
  }
  // The device's thread may still be handling a late packet through the data phase.
  ~Device() { device.stop(); }
  UdpEndpoint endpoint() const {
    return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), device.port());
  }
};

// A packet framing to the device, once it is ready; empty (the benchmark skipped) otherwise.
std::shared_ptr<tarvo::PacketFraming> readyFraming(benchmark::State& state, Device& device) {
  auto transceiver = tarvo::TransceiverUDP::create("(4242.7.1)", true, device.endpoint());
  auto framing =
      tarvo::PacketFraming::create("(4242.7.1)", device.client, transceiver, nullptr, nullptr);
  transceiver.reset();
  for (int i = 0; i < 1000 && !framing->isReady(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!framing->isReady()) {
    state.SkipWithError("not connected");
    return nullptr;
  }
  return framing;
}

void BM_PacketFramingSendRecv(benchmark::State& state) {
  benchsupport::readConfiguration();
  Device device(static_cast<int>(state.range(0)));
  const std::shared_ptr<tarvo::PacketFraming> framing = readyFraming(state, device);
  if (!framing) return;
  const double plain = benchsupport::plainMedian(
      device.endpoint(), std::vector<std::uint8_t>(kRequestBytes, 0x33), 2000);
  benchsupport::measureSendRecv(state, *framing, static_cast<unsigned>(kRequestBytes), plain,
                                tarvo::FramingResult::OK);
  framing->framingClose();
}
BENCHMARK(BM_PacketFramingSendRecv)
    ->Arg(tarvo::CryptoContext::CRYPT_W_NULL_DATA)
    ->Arg(tarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256)
    ->UseRealTime();

void BM_PacketFramingInterleaved(benchmark::State& state) {
  benchsupport::readConfiguration();
  Device device(static_cast<int>(state.range(0)));
  const std::shared_ptr<tarvo::PacketFraming> framing = readyFraming(state, device);
  if (!framing) return;
  benchsupport::compareSendRecv(state, *framing, static_cast<unsigned>(kRequestBytes),
                                device.endpoint(), tarvo::FramingResult::OK);
  framing->framingClose();
}
BENCHMARK(BM_PacketFramingInterleaved)
    ->Arg(tarvo::CryptoContext::CRYPT_W_NULL_DATA)
    ->Arg(tarvo::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256)
    ->Iterations(60)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
