// Test double of a relay gateway's web-socket front: a plain "ws" server on loopback (the
// shared web-socket test server, echo off) with one packet per binary message. The first
// message of each connection is the gateway handshake (GW_CONN_U), answered as FakeGateway
// answers it; later messages are recorded and, in device mode, echoed.
//
// Knobs shape the answer to the handshake: the FakeGateway knobs of the reply, or instead a
// message one byte over the relay's reply buffer, a text message, a close with a given code,
// or no answer; a burst of data packets may follow the reply. A data callback may play the
// device behind the gateway. A refused upgrade is an
// admission setting. Messages are handled on a thread of this object; `stop` (also the
// destructor) joins it and stops the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/fake_gateway.h"

namespace tarvo::test {

class WsTestServer;

class FakeGatewayWs {
 public:
  enum class Answer {
    reply,     // the GW_CONN_U reply shaped by `gateway`
    oversize,  // a binary message of kReplyBufferSize + 1 bytes
    text,      // a text message instead of the reply
    close,     // a close with closeCode
    none,      // nothing
  };
  struct Knobs {
    FakeGateway::Knobs gateway;
    Answer answer = Answer::reply;
    std::uint16_t closeCode = 1000;
    std::size_t burst = 0;       // data packets sent right after the reply
    std::size_t burstSize = 64;  // bytes of each
    bool refuseUpgrade = false;  // the opening handshake gets HTTP 403
    bool echo = true;            // echo data packets after the handshake
    bool record = true;          // keep the data packets received after the handshake
  };
  // The relay's reply buffer; the oversize answer is one byte more.
  static constexpr std::size_t kReplyBufferSize = 65556;

  FakeGatewayWs();
  ~FakeGatewayWs();
  FakeGatewayWs(const FakeGatewayWs&) = delete;
  FakeGatewayWs& operator=(const FakeGatewayWs&) = delete;

  // Data packets after the handshake go to `callback` instead of the echo; `reply` sends one
  // packet back on the same connection. Runs on the object's thread.
  using Reply = std::function<bool(const std::vector<std::uint8_t>& packet)>;
  using DataCallback =
      std::function<void(int connection, const std::vector<std::uint8_t>& packet, const Reply&)>;

  // Apply to messages handled afterwards; set before the client connects.
  void setKnobs(const Knobs& knobs);
  void setDataCallback(DataCallback callback);
  bool start(const std::string& address = "127.0.0.1");
  void stop();
  // "ws://127.0.0.1:<port>/gateway".
  std::string url() const;

  // Handshakes answered with a reply, refused (not a GW_CONN_U), turned-away upgrades.
  int answered() const;
  int refused() const;
  int turnedAway() const;
  // Data packets received after the handshake on a connection.
  std::vector<std::vector<std::uint8_t>> received(int connection) const;
  bool waitForPackets(int connection, std::size_t count,
                      std::chrono::milliseconds wait = FakeGateway::kDefaultWait) const;
  bool waitForAnswered(int count, std::chrono::milliseconds wait = FakeGateway::kDefaultWait) const;
  // Close codes the client sent, in order.
  std::vector<std::uint16_t> clientCloseCodes() const;
  bool waitForClosed(std::size_t count,
                     std::chrono::milliseconds wait = FakeGateway::kDefaultWait) const;
  WsTestServer& server() { return *server_; }

 private:
  void loop();
  void handle(int connection, const std::string& payload, const Knobs& knobs);
  template <class P>
  bool waitUntil(P predicate, std::chrono::milliseconds wait) const;

  std::unique_ptr<WsTestServer> server_;
  mutable std::mutex mutex_;
  Knobs knobs_;
  DataCallback callback_;
  std::vector<int> handshaken_;
  std::vector<std::vector<std::vector<std::uint8_t>>> packets_;
  int answered_ = 0;
  int refused_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvo::test
