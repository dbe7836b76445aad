// Test double of a STUN server: UDP sockets on loopback and one thread that records every
// datagram with its arrival time and answers as a script says. It covers what a real server
// cannot do: answering only some requests, other or inconsistent mapped addresses, XOR-only
// answers, delays, answers from any of its sockets. Without a script it only records (a
// timestamping sink). Its encoder is its own, independent of the library's codec.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::testing {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct StunRequest {
  std::size_t socketIndex = 0;  // which of the double's sockets received it
  UdpEndpoint sender;
  std::vector<std::uint8_t> bytes;
  // When the kernel received it (steady clock).
  std::chrono::steady_clock::time_point arrival;
  // Header fields; valid when the datagram has at least 20 bytes.
  bool hasHeader = false;
  std::uint16_t type = 0;
  std::uint32_t cookie = 0;
  std::array<std::uint8_t, 12> transactionId{};
  // The CHANGE-REQUEST flags, when the attribute is there.
  std::optional<std::uint32_t> changeRequest;
  // Earlier requests with the same transaction id (0 for the first transmission).
  int repeat = 0;
};

// An answer to send: from which socket, after which delay, and its bytes.
struct StunReply {
  std::size_t fromSocket = 0;
  std::chrono::milliseconds delay{0};
  std::vector<std::uint8_t> bytes;
};

// Builds an answer with the request's cookie and transaction id.
class StunAnswer {
 public:
  explicit StunAnswer(const StunRequest& request, std::uint16_t type = 0x0101);
  StunAnswer& mapped(const UdpEndpoint& endpoint);
  StunAnswer& xorMapped(const UdpEndpoint& endpoint);
  StunAnswer& changed(const UdpEndpoint& endpoint);
  StunAnswer& other(const UdpEndpoint& endpoint);
  StunAnswer& attribute(std::uint16_t type, const std::vector<std::uint8_t>& value);
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<std::uint8_t> address(const UdpEndpoint& endpoint, bool masked) const;

  std::uint16_t type_;
  std::uint32_t cookie_;
  std::array<std::uint8_t, 12> transactionId_;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attributes_;
};

class StunDouble {
 public:
  using Script = std::function<std::vector<StunReply>(const StunRequest&)>;

  // One socket per binding (port 0: a free port), all receiving on one thread.
  explicit StunDouble(const std::vector<UdpEndpoint>& bindings);
  // A single socket on 127.0.0.1.
  StunDouble();
  // Stops the thread and closes the sockets.
  ~StunDouble();
  StunDouble(const StunDouble&) = delete;
  StunDouble& operator=(const StunDouble&) = delete;

  // Replaces the script (runs on the double's thread).
  void setScript(Script script);
  UdpEndpoint endpoint(std::size_t index = 0) const;

  std::vector<StunRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` datagrams arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Sends raw bytes from one of the double's sockets.
  void sendRaw(std::size_t fromSocket, const UdpEndpoint& to,
               const std::vector<std::uint8_t>& bytes);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::size_t fromSocket;
    UdpEndpoint to;
    std::vector<std::uint8_t> bytes;
  };

  void run();
  void receive(std::size_t index);
  void sendDue();

  std::vector<int> sockets_;
  std::vector<UdpEndpoint> endpoints_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<StunRequest> requests_;
  Script script_;
  std::vector<Pending> pending_;  // touched by the thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer a plain server gives: XOR-MAPPED-ADDRESS and MAPPED-ADDRESS of the sender, and
// OTHER-ADDRESS when `other` is given.
std::vector<std::uint8_t> standardAnswer(const StunRequest& request,
                                         const std::optional<UdpEndpoint>& other = std::nullopt);

}  // namespace tarvo::testing
