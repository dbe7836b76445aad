// The reference of the request/response benchmarks: a plain UDP round trip (one datagram out,
// the answer back, on a blocking socket) to the same peer, and the median of timed samples.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "round_trip_usage.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double medianMicros(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

inline double elapsedMicros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

class PlainUdpClient {
 public:
  PlainUdpClient(const boost::asio::ip::udp::endpoint& to, std::vector<std::uint8_t> request)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)),
        to_(to),
        request_(std::move(request)),
        answer_(2048) {}
  ~PlainUdpClient() { ::close(fd_); }
  PlainUdpClient(const PlainUdpClient&) = delete;
  PlainUdpClient& operator=(const PlainUdpClient&) = delete;

  // One request out and its answer back within a second.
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

// Median of `count` plain round trips with `request` (lost ones left out).
inline double plainMedian(const boost::asio::ip::udp::endpoint& to,
                          std::vector<std::uint8_t> request, int count) {
  PlainUdpClient client(to, std::move(request));
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (client.roundTrip()) samples.push_back(elapsedMicros(start));
  }
  return medianMicros(samples);
}

// The counters of a round-trip benchmark: its median, the plain median and their ratio.
inline void reportRoundTrips(benchmark::State& state, std::vector<double>& samples, double plain) {
  const double median = medianMicros(samples);
  state.counters["median_us"] = median;
  state.counters["plain_median_us"] = plain;
  state.counters["vs_plain"] = plain > 0 ? median / plain : 0;
  state.SetItemsProcessed(state.iterations());
}

// Times `framing.sendRecv` of a 1500-byte request answered with `replyBytes`, once per
// iteration, and reports it beside the plain median. `ok` is the framing's success value.
template <class Framing, class Result>
void measureSendRecv(benchmark::State& state, Framing& framing, unsigned replyBytes, double plain,
                     Result ok) {
  std::vector<std::uint8_t> data(1500, 0x55);
  std::vector<double> samples;
  for (auto _ : state) {
    unsigned length = 0;
    const auto start = Clock::now();
    const auto result = framing.sendRecv(data.data(), static_cast<unsigned>(data.size()),
                                         replyBytes, &length, 5000, 1000);
    samples.push_back(elapsedMicros(start));
    if (result != ok || length != replyBytes) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  reportRoundTrips(state, samples, plain);
}

// `framing.sendRecv` of a `requestBytes` request answered with as many bytes, beside a plain
// UDP round trip of the same size to `to`, in interleaved batches (see compareWithUsage).
template <class Framing, class Result>
void compareSendRecv(benchmark::State& state, Framing& framing, unsigned requestBytes,
                     const boost::asio::ip::udp::endpoint& to, Result ok) {
  std::vector<std::uint8_t> data(1500, 0x55);
  PlainUdpClient plain(to, std::vector<std::uint8_t>(requestBytes, 0x33));
  auto ours = [&] {
    unsigned length = 0;
    const auto result = framing.sendRecv(data.data(), static_cast<unsigned>(data.size()),
                                         requestBytes, &length, 5000, 1000);
    return result == ok && length == requestBytes;
  };
  compareWithUsage(state, 50, ours, [&] { return plain.roundTrip(); });
}

}  // namespace benchsupport
