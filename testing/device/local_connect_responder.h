// Test double of a device's side of the local connects, on a loopback address and a free port:
// the unencrypted U_CONNECT (a status, its part of the connection id and its capabilities) and
// the two pre-shared-key steps with the device-side key derivation. Misbehaviours on command
// exercise the client's error paths. It records every datagram it receives. Own socket and
// thread; every call is thread-safe; the destructor stops the thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "device/data_phase.h"

namespace tarvo {
class CryptoContext;
class Packet;
}  // namespace tarvo

namespace tarvo::testing {

class LocalConnectResponder {
 public:
  enum class Psk {
    normal,
    wrongKey,             // step-1 reply protected with other handshake keys
    alteredEcho,          // the echoed client nonce with one byte changed
    missingCapabilities,  // only bits 5 and 6 announced
    badKeyId,             // step 1 refused with 0x800F (also when the key id is unknown)
    badKey,               // step 2 answered with status 0x8011
    wrongNsi,             // step-1 reply names another client connection id part
  };
  struct Behaviour {
    bool silent = false;               // receive and record, answer nothing
    bool silentInStep2 = false;        // answer the first PSK step, not the second
    bool firstStep1Only = false;       // answer only the first request of the first PSK step
    bool answerFromOtherPort = false;  // answers leave from a second socket
    // Unencrypted connect.
    std::uint32_t status = 1;
    bool capability = true;
    std::size_t notifyDataLength = 4;
    std::uint32_t devicePart = 0x00C0FFEE;
    // Pre-shared-key connect.
    Psk psk = Psk::normal;
    std::string deviceId = "device";
    std::array<std::uint8_t, 16> pskId{};
    std::array<std::uint8_t, 16> key{};
  };
  struct Request {
    std::uint8_t type = 0;
    bool flagE = false;
    std::uint32_t nsiCp = 0;
    std::uint32_t nsiSp = 0;
    std::uint32_t notifyCode = 0;  // of a flag-E notification
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;  // the datagram as received
  };

  explicit LocalConnectResponder(const std::string& address = "127.0.0.1");
  ~LocalConnectResponder();
  LocalConnectResponder(const LocalConnectResponder&) = delete;
  LocalConnectResponder& operator=(const LocalConnectResponder&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  void setBehaviour(const Behaviour& behaviour);
  std::vector<Request> requests() const;
  // The device's data-phase keys once step 2 was accepted (null before).
  std::shared_ptr<CryptoContext> dataContext() const;
  // A DATA packet carrying `bytes` encrypted with the device's data keys, encoded.
  std::vector<std::uint8_t> makeData(const std::vector<std::uint8_t>& bytes) const;
  // After an accepted pre-shared-key step 2, DATA packets go to a data phase under the
  // connection's keys and Nsi (version 2), answered from this socket; null before. Each
  // accepted step 2 starts a new one.
  std::shared_ptr<DataPhase> dataPhase() const;
  // How that data phase (current and later) answers; empty: the echo.
  void setAnswerMaker(std::function<DataPhase::Answer(const std::vector<std::uint8_t>&)> maker);
  // How that data phase's streams (current phase and later ones) behave; its stream packets
  // leave from this socket, also between received packets.
  void setStreamBehaviour(PeerBehaviour behaviour);

 private:
  void receive();
  void handle(std::size_t size);
  void answerConnect(const std::shared_ptr<Packet>& packet);
  void answerStep1(const std::vector<std::uint8_t>& datagram);
  void answerStep2(const std::vector<std::uint8_t>& datagram);
  void send(const std::vector<std::uint8_t>& bytes);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::socket other_;
  boost::asio::ip::udp::endpoint endpoint_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<std::uint8_t, 1500> buffer_{};
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<Request> requests_;
  std::array<std::uint8_t, 128> keyBlock_{};
  std::shared_ptr<CryptoContext> handshake_;
  std::shared_ptr<CryptoContext> data_;
  std::shared_ptr<DataPhase> phase_;
  DataPhase::AnswerMaker answerMaker_;
  int streamBehaviour_ = -1;  // -1: the data phase's default
  std::uint32_t clientCp_ = 0;
  int step1Answered_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::testing
