// Test helper: a plain UDP socket on a loopback address and a free port, for tests that send
// datagrams to the library's sockets or receive what they send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::test {

class LoopbackUdpPeer {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    boost::asio::ip::udp::endpoint from;
  };

  // Bound to `address` ("127.0.0.1", "::1", or "::" for a dual-stack socket) on port 0.
  explicit LoopbackUdpPeer(const std::string& address);
  ~LoopbackUdpPeer();
  LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
  LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  boost::asio::ip::udp::endpoint endpoint() const { return local_; }

  // One datagram to `to`; false when the system refused it.
  bool sendTo(const boost::asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes);
  // The next datagram, or nothing when none arrived within `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  boost::asio::ip::udp::endpoint local_;
};

// `count` bytes of a pattern that differs from one position to the next.
std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint8_t seed = 0);

}  // namespace tarvo::test
