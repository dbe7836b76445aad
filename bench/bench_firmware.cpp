// Firmware update benchmarks:
// - FirmwareUpload: a 256 KiB area uploaded by the TFTP client to the fake device on loopback,
//   beside a plain lock-step exchange of 512-byte datagrams and 4-byte acknowledgements in the
//   same run ("rate_vs_plain", goal at least 0.8).
// - FirmwareIdleCpu: processor time of the process per second of wall time while the updater
//   waits, first for a silent device's TFTP reply (the timed reply wait), then for an
//   announcement that never comes; the process's time bounds the worker's (goal below 0.05).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/client/impl/firmware/firmware_updater.h"
#include "app/client/impl/firmware/mac_address.h"
#include "app/client/impl/firmware/tftp_client.h"
#include "device/fake_device.h"
#include "device/firmware_device.h"

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;
using tarvo::testing::FakeDevice;
using tarvo::testing::FirmwareDevice;

constexpr std::size_t kArea = 256 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same exchange without TFTP: 516-byte datagrams, each answered by 4 bytes.
double plainLockStepSeconds(const udp::endpoint& acker, std::size_t blocks) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<std::uint8_t> block(516, 0x5a);
  std::uint8_t ack[16];
  const auto start = Clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    ::sendto(fd, block.data(), block.size(), 0, acker.data(), static_cast<socklen_t>(acker.size()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1 || ::recv(fd, ack, sizeof(ack), 0) != 4) break;
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return elapsed;
}

void FirmwareUpload(benchmark::State& state) {
  FirmwareDevice device(0, "127.0.0.1");
  FakeDevice acker(0, "127.0.0.1");
  acker.addHandler({},
                   [](FakeDevice& d, const FakeDevice::Bytes&, const FakeDevice::Endpoint& from) {
                     d.sendTo(from, {0, 4, 0, 1});
                   });
  if (!device.start() || !acker.start()) {
    state.SkipWithError("cannot bind on loopback");
    return;
  }
  boost::asio::io_context io;
  tarvo::TftpClient client(io, address_v4::loopback(), device.serverPort());
  std::vector<std::uint8_t> area(kArea, 0xA5);
  std::vector<double> tftp;
  std::vector<double> plain;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = client.upload(area.data(), static_cast<std::uint32_t>(area.size()), "app.bin");
    tftp.push_back(seconds(Clock::now() - start));
    if (!ok) state.SkipWithError("upload failed");
    state.PauseTiming();
    // Write request, 512 blocks and the empty one: the same number of round trips.
    plain.push_back(
        plainLockStepSeconds(udp::endpoint(address_v4::loopback(), acker.port()), kArea / 512 + 2));
    state.ResumeTiming();
  }
  std::sort(tftp.begin(), tftp.end());
  std::sort(plain.begin(), plain.end());
  const double tftpMedian = tftp[tftp.size() / 2];
  const double plainMedian = plain[plain.size() / 2];
  state.counters["upload_ms"] = tftpMedian * 1000;
  state.counters["plain_ms"] = plainMedian * 1000;
  state.counters["MiB_per_s"] = kArea / tftpMedian / (1024 * 1024);
  state.counters["rate_vs_plain"] = plainMedian / tftpMedian;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArea));
}
BENCHMARK(FirmwareUpload)->Unit(benchmark::kMillisecond)->Iterations(20);

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor seconds per wall second over `wall`.
double cpuShare(std::chrono::milliseconds wall) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(wall);
  return (cpuSeconds() - cpu) / seconds(Clock::now() - start);
}

void FirmwareIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    FirmwareDevice::Knobs knobs;
    knobs.silent = true;
    FirmwareDevice device(0, "127.0.0.1");
    device.setKnobs(knobs);
    if (!device.start()) {
      state.SkipWithError("cannot bind on loopback");
      return;
    }
    tarvo::FirmwareUpdaterOptions options;
    options.announcementPort = 0;
    options.serverPort = device.serverPort();
    options.neighbourLookup = [](const address_v4&) -> std::optional<tarvo::MacAddress> {
      return tarvo::MacAddress{2, 0, 0, 0, 0xb, 1};
    };
    std::vector<std::uint8_t> image(0x1000, 0);
    // Waiting for a reply of the silent device.
    auto replyWait = std::make_shared<tarvo::FirmwareUpdater>(options);
    replyWait->start(image.data(), static_cast<std::uint32_t>(image.size()), "02:00:00:00:0b:01");
    while (replyWait->announcementPort() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device.announce(udp::endpoint(address_v4::loopback(), replyWait->announcementPort()));
    while (device.readRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["cpu_per_s_reply_wait"] = cpuShare(std::chrono::milliseconds(3000));
    replyWait->stop();
    // Waiting for an announcement.
    auto announcementWait = std::make_shared<tarvo::FirmwareUpdater>(options);
    announcementWait->start(image.data(), static_cast<std::uint32_t>(image.size()),
                            "02:00:00:00:0b:01");
    while (announcementWait->announcementPort() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["cpu_per_s_announcement_wait"] = cpuShare(std::chrono::milliseconds(3000));
    announcementWait->stop();
  }
}
BENCHMARK(FirmwareIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
