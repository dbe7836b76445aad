// Device side of the data phase over UDP: protected DATA packets after a handshake or a local
// connect. Requests (any tag but the control tag and the stream range) are answered with the
// request's sequence number, by default with the request's bytes (an echo). Packets of the
// stream range (0x1000..0x1FFF) go to the device's stream side: a SYN on an unknown tag opens
// a passive stream that behaves as echo (the default), sink, greeting or close-first (see
// streaming/stream_peer.h; it needs the stream layer installed). Control messages
// (tag 3) are recorded: KEEP_ALIVE counters and the other codes. On command it sends unsigned
// NOTIFY ACKs before an answer, answers with an E-flag exception, or drops requests.
//
// Self-contained: it needs only the device-side `CryptoHelper` (keys and Nsi given by the test)
// and a way to send. `attach` hooks it into a `FakeDevice` (datagrams whose first bytes are the
// Nsi's cp and sp parts); `handle` serves one datagram for any other socket owner. Thread-safe:
// knobs and records may be used from any thread while the device's thread serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tarvo {
class CryptoHelper;
class Packet;
}  // namespace tarvo

namespace tarvo::testing {

class FakeDevice;
class StreamPeer;
enum class PeerBehaviour;

class DataPhase {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using UdpEndpoint = boost::asio::ip::udp::endpoint;
  // Sends one datagram to the client.
  using Sender = std::function<bool(const UdpEndpoint& to, const Bytes& datagram)>;
  // Makes the answer's bytes from a request's bytes.
  using Responder = std::function<Bytes(const Bytes& request)>;
  // A whole answer: its bytes, or an E-flag exception carrying `bytes` (a device's code, 0 to 4
  // bytes), or nothing; sent `delay` after the request arrived (the serving thread waits, so
  // keep it short and expect the path's later packets to wait too).
  struct Answer {
    Bytes bytes;
    bool exception = false;
    bool silent = false;
    std::chrono::milliseconds delay{0};
  };
  using AnswerMaker = std::function<Answer(const Bytes& request)>;

  // `crypto` is the device side of the connection (direction 0 keys, the connection's Nsi).
  explicit DataPhase(std::shared_ptr<CryptoHelper> crypto);
  ~DataPhase();
  DataPhase(const DataPhase&) = delete;
  DataPhase& operator=(const DataPhase&) = delete;

  // Registers with `device` for the connection's datagrams; answers go out of its socket.
  void attach(FakeDevice& device);
  // Serves one received datagram; answers through `send`.
  void handle(const Bytes& datagram, const UdpEndpoint& from, const Sender& send);

  // ---- knobs
  void setResponder(Responder responder);
  // Replaces the responder (and is replaced by it); empty: back to the responder or the echo.
  void setAnswerMaker(AnswerMaker maker);
  // The next `count` requests are not answered (each transmission counts once).
  void dropRequests(int count) { dropRequests_ = count; }
  // The next `count` request transmissions each get an unsigned NOTIFY ACK first; with
  // `thenAnswer` false they get nothing else.
  void ackNextRequest(int count, bool thenAnswer = true);
  // The next request is answered with an E-flag packet carrying this exception code: its first
  // `length` bytes big-endian (0 to 4; a device may send a short one).
  void exceptionOnNextRequest(std::uint32_t code, int length = 4) {
    exceptionCode_ = code;
    exceptionLength_ = length < 0 ? 0 : (length > 4 ? 4 : length);
    exceptionPending_ = true;
  }
  // Answer a KEEP_ALIVE with a KEEP_ALIVE of the device's own.
  void answerKeepAlives(bool on) { answerKeepAlive_ = on; }
  // How streams opened after this call behave.
  void setStreamBehaviour(PeerBehaviour behaviour);
  // The stream side, made by the first stream packet; null before.
  StreamPeer* streamPeer();
  // Where the stream side sends between `handle` calls (its timers and posted completions
  // send then); `attach` sets the device's socket. Without one such packets wait for the next
  // call.
  void setStreamSender(Sender send);
  // Send a control message (tag 3) with `code` (and a counter for KEEP_ALIVE) to `to`.
  bool sendControl(const UdpEndpoint& to, std::uint32_t code, const Sender& send);

  // ---- records
  std::vector<std::uint32_t> keepAliveCounters() const;
  std::vector<std::uint32_t> controlCodes() const;
  int requests() const { return requests_.load(); }
  int answered() const { return answered_.load(); }
  // Received datagrams that did not decrypt.
  int rejected() const { return rejected_.load(); }
  // The last retransmission count (r-bits) seen on a request.
  int lastRBits() const { return lastRBits_.load(); }
  UdpEndpoint lastClient() const;

 private:
  Bytes seal(const Bytes& data, std::uint16_t tag, std::uint16_t sequence, bool exception);
  // A packet of the stream range, while `handle` holds the call's sender in the stream link.
  void handleStream(const std::shared_ptr<Packet>& packet);

  // Where the stream side sends (shared with its streams, which may outlive a call).
  struct StreamLink;
  std::shared_ptr<StreamLink> streamLink_;
  std::unique_ptr<StreamPeer> streamPeer_;
  int streamBehaviour_ = 0;

  std::shared_ptr<CryptoHelper> crypto_;
  mutable std::mutex mutex_;
  Responder responder_;
  AnswerMaker answerMaker_;
  std::vector<std::uint32_t> keepAlives_;
  std::vector<std::uint32_t> controls_;
  UdpEndpoint lastClient_;
  std::atomic<int> dropRequests_{0};
  std::atomic<int> acks_{0};
  std::atomic<bool> answerAfterAcks_{true};
  std::atomic<bool> exceptionPending_{false};
  std::atomic<std::uint32_t> exceptionCode_{0};
  std::atomic<int> exceptionLength_{4};
  std::atomic<bool> answerKeepAlive_{false};
  std::atomic<std::uint32_t> ownCounter_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> rejected_{0};
  std::atomic<int> lastRBits_{0};
};

}  // namespace tarvo::testing
