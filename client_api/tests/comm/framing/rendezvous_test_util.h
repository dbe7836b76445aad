// Shared helpers of the rendezvous and UDP transceiver tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/packet.h"
#include "support/config_fixture.h"
#include "util/buffer.h"
#include "util/tarvo_error.h"
#include "util/tarvo_io_service.h"
#include "util/udp_socket.h"

namespace tarvo::test {

using namespace std::chrono_literals;
using boost::system::error_code;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline UdpEndpoint ep(const std::string& address, unsigned short port) {
  return UdpEndpoint(boost::asio::ip::make_address(address), port);
}

inline const UdpEndpoint& anyEndpoint() {
  static const UdpEndpoint any(boost::asio::ip::address_v4::any(), 0);
  return any;
}

// Sockets the process holds now (entries of /proc/self/fd that are sockets).
inline int countSockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = ::readdir(dir)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// An open IPv4 socket wrapper on `io`, bound to 0.0.0.0 and a free port.
inline std::shared_ptr<udp::socket> openSocket(boost::asio::io_context& io) {
  auto socket = std::make_shared<udp::socket>(io);
  EXPECT_FALSE(socket->openIpv4());
  return socket;
}

inline std::uint16_t portOf(udp::socket& socket) {
  error_code error;
  return socket.localEndpoint(error).port();
}

// A received datagram decoded as a packet, payloads read without crypto.
inline std::shared_ptr<Packet> decode(const std::vector<std::uint8_t>& bytes) {
  std::shared_ptr<Packet> packet = Packet::fromBuffer(bytes.data(), bytes.size());
  packet->readPayloads(nullptr);
  return packet;
}

// The n-th EP payload's endpoint; nothing when there is none.
inline std::optional<UdpEndpoint> endpointPayload(const Packet& packet, int n) {
  std::shared_ptr<Payload> crypto;
  std::shared_ptr<Payload> payload = packet.findPayload(PayloadType::EP, n, crypto);
  UdpEndpoint endpoint;
  if (!payload || !payload->udpEndpoint(endpoint)) return std::nullopt;
  return endpoint;
}

inline std::vector<std::uint8_t> encode(const std::shared_ptr<Packet>& packet) {
  return packet->encodedBuffer()->data();
}

// The completions of one connect or rendezvous: codes and the moment they came.
class Completions {
 public:
  auto handler() {
    return [this](const error_code& error) {
      std::lock_guard<std::mutex> guard(mutex_);
      codes_.push_back(error);
      times_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
    };
  }
  bool wait(std::size_t count = 1, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return codes_.size() >= count; });
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return codes_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    codes_.clear();
    times_.clear();
  }
  error_code code(std::size_t index = 0) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return codes_.at(index);
  }
  std::chrono::steady_clock::time_point time(std::size_t index = 0) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<error_code> codes_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

inline error_code tarvoCode(int value) { return makeTarvoErrorCode(value); }

// A configuration read from the given lines; the process IO service is dropped afterwards.
class FramingTest : public ::testing::Test {
 protected:
  void configure(std::initializer_list<std::string> lines) {
    configuration_ = std::make_unique<TestConfiguration>(lines);
  }
  void SetUp() override { configure({}); }
  void TearDown() override { TarvoIoService::shutdownSingleton(); }
  boost::asio::io_context& io() { return TarvoIoService::getIoService(); }

  std::unique_ptr<TestConfiguration> configuration_;
};

}  // namespace tarvo::test
