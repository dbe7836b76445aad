// Test double of a device on the local network: one UDP socket on a given port (5570 by
// default, 0 for a free one in tests) served by a thread of its own. Each received datagram
// goes to the first handler whose prefix its first bytes match; the dialogues (discovery
// answers, the local connect) register their handlers, so each lives in files of its own.
// Datagrams that no handler takes are counted and dropped. Every member may be called from
// any thread; handlers run on the device's thread and must not call stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tarvo::testing {

class FakeDevice {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Bytes = std::vector<std::uint8_t>;
  // Gets the datagram and its sender; sends answers through `device`.
  using Handler =
      std::function<void(FakeDevice& device, const Bytes& datagram, const Endpoint& sender)>;

  static constexpr std::uint16_t kDefaultPort = 5570;

  // Not yet listening; `bindAddress` "0.0.0.0" takes every interface (broadcasts too).
  explicit FakeDevice(std::uint16_t port = kDefaultPort, std::string bindAddress = "0.0.0.0");
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Opens and binds the socket (in the network namespace of the calling thread) and starts the
  // thread. False, with `lastError` set, when the socket cannot be bound.
  bool start();
  // Closes the socket and joins the thread; also run by the destructor. Not from a handler.
  void stop();

  // The bound port (the chosen one when constructed with 0); 0 before start.
  std::uint16_t port() const { return port_.load(); }
  const std::string& lastError() const { return lastError_; }

  // Datagrams whose first bytes equal `prefix` go to `handler`; earlier registrations win.
  void addHandler(Bytes prefix, Handler handler);

  // Sends one datagram from the device's socket. False when it could not be sent.
  bool sendTo(const Endpoint& to, const Bytes& datagram);

  // Datagrams received in all, and those that no handler took.
  int received() const { return received_.load(); }
  int unhandled() const { return unhandled_.load(); }

 private:
  struct Io;
  void receiveLoop();

  std::unique_ptr<Io> io_;
  std::string bindAddress_;
  std::uint16_t requestedPort_;
  std::atomic<std::uint16_t> port_{0};
  std::string lastError_;
  std::mutex handlersMutex_;
  std::vector<std::pair<Bytes, Handler>> handlers_;
  std::thread thread_;
  std::atomic<int> received_{0};
  std::atomic<int> unhandled_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace tarvo::testing
