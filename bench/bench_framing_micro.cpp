// Legacy micro dialogues over loopback: dialogues per second and the median round trip of one
// dialogue (through the micro connection, and through the local micro framing above it),
// beside a plain UDP round trip to the same responder measured in the same run. Goal: a
// dialogue within 2x of the plain round trip (counter "vs_plain").
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/framing/framingmicrolocal.h"
#include "comm/framing/utarvoconnection.h"
#include "device/legacy_dialogue.h"
#include "util/buffer.h"

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRequestBytes = 64;

double medianMicros(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The reference: one datagram out, the answer back, on a plain blocking socket.
class PlainClient {
 public:
  explicit PlainClient(const boost::asio::ip::udp::endpoint& to) : to_(to) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    request_.assign(12 + kRequestBytes, 0x33);
    request_[4] = 1;
    answer_.resize(2048);
  }
  ~PlainClient() { ::close(fd_); }
  bool roundTrip() {
    if (::sendto(fd_, request_.data(), request_.size(), 0, to_.data(),
                 static_cast<socklen_t>(to_.size())) < 0) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    return ::recv(fd_, answer_.data(), answer_.size(), 0) > 0;
  }

 private:
  int fd_;
  boost::asio::ip::udp::endpoint to_;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> answer_;
};

double plainMedian(const boost::asio::ip::udp::endpoint& to, int count) {
  PlainClient client(to);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!client.roundTrip()) continue;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return medianMicros(samples);
}

void report(benchmark::State& state, std::vector<double>& samples, double plain) {
  const double median = medianMicros(samples);
  state.counters["median_us"] = median;
  state.counters["plain_median_us"] = plain;
  state.counters["vs_plain"] = plain > 0 ? median / plain : 0;
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainUdpRoundTrip(benchmark::State& state) {
  tarvo::testing::LegacyDialogueResponder device;
  PlainClient client(device.endpoint());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.roundTrip()) {
      state.SkipWithError("no answer");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double median = medianMicros(samples);
  state.counters["median_us"] = median;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainUdpRoundTrip)->UseRealTime();

void BM_LegacyDialogue(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::LegacyDialogueResponder device;
  auto ucon = std::make_shared<tarvo::UTarvoConnection>("bench");
  if (!ucon->open(device.endpoint())) {
    state.SkipWithError("cannot open");
    return;
  }
  const double plain = plainMedian(device.endpoint(), 2000);
  std::vector<std::uint8_t> buffer(1500, 0x44);
  std::vector<double> samples;
  for (auto _ : state) {
    std::uint32_t length = 0;
    const auto start = Clock::now();
    const auto result =
        ucon->dialogue(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                       static_cast<std::uint32_t>(kRequestBytes), length, 5000, 1000);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result != tarvo::UTarvoConnection::DLG_OK || length != kRequestBytes) {
      state.SkipWithError("dialogue failed");
      break;
    }
  }
  report(state, samples, plain);
  ucon->close();
}
BENCHMARK(BM_LegacyDialogue)->UseRealTime();

void BM_FramingMicroLocalSendRecv(benchmark::State& state) {
  benchsupport::readConfiguration();
  tarvo::testing::LegacyDialogueResponder device;
  auto ucon = std::make_shared<tarvo::UTarvoConnection>("bench");
  if (!ucon->open(device.endpoint())) {
    state.SkipWithError("cannot open");
    return;
  }
  auto framing = tarvo::FramingMicroLocal::create("ClientPeer", "(1.2.3) bench", ucon);
  ucon.reset();
  const double plain = plainMedian(device.endpoint(), 2000);
  std::vector<std::uint8_t> data(1500, 0x55);
  std::vector<double> samples;
  for (auto _ : state) {
    unsigned length = 0;
    const auto start = Clock::now();
    const auto result =
        framing->sendRecv(data.data(), static_cast<unsigned>(data.size()),
                          static_cast<unsigned>(kRequestBytes), &length, 5000, 1000);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result != tarvo::FramingResult::OK || length != kRequestBytes) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  report(state, samples, plain);
  framing->framingClose();
}
BENCHMARK(BM_FramingMicroLocalSendRecv)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
