// The framing of every connection that reaches the device through the peer protocol: each unit
// of data becomes one protected DATA packet carried by a transceiver.
//
// Up to two transceivers are started at once: transceiver 1 over UDP, transceiver 2 over a
// relay. UDP is kept when it connects; the relay is taken only after UDP has failed (or when the
// connect timer runs out while the relay is connected and UDP is still undecided). A connect
// attempt that fails closes both. Received packets are decrypted and sorted by tag: control
// messages (tag 3) are logged, stream packets go to the stream manager, everything else into
// the receive queue.
//
// Threads: connect handlers, receive completions and timers run on the shared IO service. The
// send lock serialises sends, the handling of a received packet and the connect attempt; it is
// never held while a stream manager, the keep-alive's timers or another framing lock is waited
// for, and transceivers never run a completion inside the call that started it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/framing.h"

namespace tarvo {

class CryptoHelper;
class FramingKeepAlive;
class Packet;
class StatisticsMessageClient;
class Transceiver;

class PacketFraming : public Framing {
 public:
  // Control codes of tag-3 messages (32-bit big-endian first word).
  enum ControlCode : std::uint32_t { KEEP_ALIVE = 0, UDT_OK = 1, UDT_CLOSED = 2, UDP_CLOSED = 3 };
  // Candidate states.
  enum CandidateState : int {
    CANDIDATE_CONNECTING = 0,
    CANDIDATE_CONNECTED = 1,
    CANDIDATE_FAILED = 2
  };
  // Framing states.
  enum State : int { CREATED = 0, CONNECTING = 1, CONNECTED = 2, FAILED = 3 };
  // Statistics report kinds.
  static constexpr std::uint8_t kReportConnected = 4;
  static constexpr std::uint8_t kReportFailed = 5;
  static constexpr std::size_t kReceiveBufferSize = 65536;
  static constexpr int kDefaultConnectTimeoutMs = 15000;

  // Builds and starts a framing; either transceiver may be empty (with none it fails at once).
  // `connectTimeoutMs` bounds the connect attempt.
  static std::shared_ptr<PacketFraming> create(const std::string& id,
                                               std::shared_ptr<CryptoHelper> cryptoHelper,
                                               std::shared_ptr<Transceiver> transceiver1,
                                               std::shared_ptr<Transceiver> transceiver2,
                                               std::shared_ptr<StatisticsMessageClient> statistics,
                                               int connectTimeoutMs = kDefaultConnectTimeoutMs);
  ~PacketFraming() override;

  int getConnectionType() override;
  bool isReady() override { return state_.load() > CONNECTING; }
  bool usesTags() override;
  bool isReliable() override;
  int stateFlags() override { return state_.load() > CONNECTED ? kStateClosed : 0; }
  FramingResult framingClose() override;
  FramingResult sendWithPayloads(Buffer& out, std::uint16_t tag, bool anyTag,
                                 const std::vector<std::shared_ptr<Payload>>& extra) override;
  FramingResult sendRequest(OBufferOwner& request, std::uint16_t tag,
                            const std::uint16_t* reuseSequence, std::int32_t retransmission,
                            std::uint16_t* sequenceUsed) override;
  bool takeNotification(std::uint32_t* code, std::uint16_t* value) override;
  // The first transceiver's socket context (the one its timers use).
  boost::asio::io_context* ioContext() override;

  // Sends the keep-alive message in `out` (start to position): tag 3 when the transceiver uses
  // tags, else tag 0.
  virtual FramingResult sendKeepAlive(Buffer& out);
  // Called by the keep-alive after each check.
  virtual void keepAliveTick();
  // Called by the keep-alive when nothing was received for its time-out: closes the framing.
  virtual void keepAliveTimeout();

  int state() const { return state_.load(); }
  // The active transceiver; empty until chosen.
  std::shared_ptr<Transceiver> activeTransceiver() const;
  std::shared_ptr<FramingKeepAlive> keepAlive() const;

 private:
  PacketFraming(const std::string& id, std::shared_ptr<CryptoHelper> cryptoHelper,
                std::shared_ptr<Transceiver> transceiver1,
                std::shared_ptr<Transceiver> transceiver2,
                std::shared_ptr<StatisticsMessageClient> statistics);
  static void deleter(PacketFraming* framing);
  std::shared_ptr<PacketFraming> self();

  void start(int connectTimeoutMs);
  void tr1Connected(const boost::system::error_code& error);
  void tr2Connected(const boost::system::error_code& error);
  void connectTimeout(const boost::system::error_code& error);
  // The following run under sendLock_.
  // Both connect candidates, taken out of the framing under its lock.
  std::pair<std::shared_ptr<Transceiver>, std::shared_ptr<Transceiver>> takeCandidates();
  void switchToTr2();
  void useTransceiver(std::shared_ptr<Transceiver> chosen);
  void connectFailed();
  void cancelConnectTimer();
  void reportStatistics(std::uint8_t kind);
  FramingResult sendPacket(const std::uint8_t* data, std::size_t length, std::uint16_t tag,
                           bool anyTag, const std::vector<std::shared_ptr<Payload>>& extra,
                           const std::uint16_t* reuseSequence, std::int32_t retransmission,
                           std::uint16_t* sequenceUsed);
  FramingResult doSend(const std::uint8_t* data, std::size_t length, std::uint16_t tag,
                       const std::vector<std::shared_ptr<Payload>>& extra,
                       const std::uint16_t* reuseSequence, std::int32_t retransmission,
                       std::uint16_t* sequenceUsed);
  void sendControl(const std::shared_ptr<Transceiver>& over, ControlCode code);

  void startReceive();
  void handleRead(const boost::system::error_code& error, std::size_t bytes);
  // Returns the stream packet to hand to the stream manager once sendLock_ is released.
  std::shared_ptr<Packet> handleReceived(const std::shared_ptr<Packet>& packet);
  // Under sendLock_: decrypts `packet` and fills `unit` (true) when it is one for the receive
  // queue, or `stream` when it belongs to a stream; handles control messages itself.
  bool takeReceived(const std::shared_ptr<Packet>& packet, FramingBuffer& unit,
                    std::shared_ptr<Packet>& stream);
  void handleControl(const std::vector<std::uint8_t>& data);

  std::shared_ptr<StatisticsMessageClient> statisticsClient_;  // under sendLock_
  const std::shared_ptr<CryptoHelper> cryptoHelper_;
  // The transceiver pointers and the keep-alive are written under sendLock_ and trLock_ and
  // read under either; trLock_ is a leaf lock.
  mutable std::mutex trLock_;
  std::shared_ptr<Transceiver> transceiver_;
  std::shared_ptr<Transceiver> transceiver2_;
  std::shared_ptr<Transceiver> transceiver1_;
  std::shared_ptr<FramingKeepAlive> keepAlive_;
  int tr1State_ = CANDIDATE_CONNECTING;  // under sendLock_
  int tr2State_ = CANDIDATE_CONNECTING;  // under sendLock_
  std::atomic<int> state_{CREATED};
  std::atomic<bool> closed_{false};
  std::mutex sendLock_;
  // Shared with the outstanding receive, so a late completion never writes into freed memory.
  std::shared_ptr<std::array<std::uint8_t, kReceiveBufferSize>> receiveBuffer_;
  boost::asio::steady_timer connectTimer_;  // under sendLock_
};

}  // namespace tarvo
