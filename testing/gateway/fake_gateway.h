// Test double of a relay gateway's TCP front: a loopback listener that reads peer packets back
// to back (16-bit total length in header bytes 14-15), answers the gateway handshake (GW_CONN_U
// plain, GW_CONN protected: it recovers the client's signed ids with the client's certificate,
// decrypts the sealed ids with its own key and answers sealed for the client), then acts as
// the device (echo, or a callback) or pairs two legs that carry the same gateway connection id.
//
// Each accepted connection (a "leg", numbered 0, 1, ... in accept order) runs on a thread of
// its own with blocking socket calls; `stop` (also the destructor) shuts every socket down and
// joins every thread. All members may be called from any thread; waits take a time-out and
// return false when it passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
class Certificate;
struct Nsi;
}  // namespace tarvo

namespace tarvo::test {

class FakeGateway {
 public:
  enum class Mode {
    record,  // no handshake: every packet is recorded; the test writes what it wants
    device,  // handshake, then every packet goes to the data callback (default: echo)
    pair,    // handshake, then packets go to the other leg with the same gateway id
  };
  enum class ReplyForm { asRequested, plain, secured };

  struct Knobs {
    ReplyForm replyForm = ReplyForm::asRequested;
    bool wrongNsi = false;                 // the reply names another connection id
    bool wrongId = false;                  // the reply's gateway id differs in its last byte
    std::size_t replyIdLength = 20;        // bytes of the id in the reply (19: short)
    std::uint8_t replyFlags = 3;           // GW_CONN_U reply: RELIABLE and KEEPALIVE
    std::uint8_t replyType = 0;            // GW_CONN_U reply: transport kind
    std::vector<std::uint8_t> rawReply;    // sent instead of the reply when not empty
    std::vector<std::uint8_t> afterReply;  // written in the same write as the reply
    std::size_t splitWrites = 0;           // 0: one write; n: pieces of n bytes (no delay)
    std::size_t echoBatch = 1;             // echoes gathered and written together
    // Echoes gathered while more bytes wait to be read, written together once none wait (or
    // 64 KB gathered), as a gateway that writes what it read does; echoBatch is then unused.
    bool echoWhenDrained = false;
    bool stallReads = false;      // stop reading after the handshake until releaseReads
    bool closeMidStream = false;  // after the reply, half a packet, then close
    bool record = true;           // keep the packets received after the handshake
  };

  // Writes to one leg (test callbacks).
  class Leg {
   public:
    virtual ~Leg() = default;
    virtual int index() const = 0;
    virtual bool write(const std::vector<std::uint8_t>& bytes) = 0;
    virtual void close() = 0;
  };
  using DataCallback = std::function<void(Leg&, const std::vector<std::uint8_t>& packet)>;

  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // `certificate`: the gateway's own certificate with its private key (needed for GW_CONN).
  explicit FakeGateway(Mode mode, std::shared_ptr<Certificate> certificate = nullptr);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Knobs and callback apply to legs accepted afterwards; set them before the client connects.
  void setKnobs(const Knobs& knobs);
  void setDataCallback(DataCallback callback);
  // The client's certificate, for a protected reply to a plain request.
  void setClientCertificate(std::shared_ptr<Certificate> certificate);

  // Listens on `address` port 0. False when that fails.
  bool start(const std::string& address = "127.0.0.1");
  void stop();
  std::uint16_t port() const { return port_; }

  // Raw bytes to a leg, whole or in pieces of `chunk` bytes. False when unknown or closed.
  bool send(int leg, const std::vector<std::uint8_t>& bytes, std::size_t chunk = 0);
  void closeLeg(int leg);
  void releaseReads();

  // Packets received on a leg after its handshake (every packet in record mode).
  std::vector<std::vector<std::uint8_t>> received(int leg) const;
  bool waitForLegs(std::size_t count, std::chrono::milliseconds wait = kDefaultWait) const;
  bool waitForPackets(int leg, std::size_t count,
                      std::chrono::milliseconds wait = kDefaultWait) const;
  bool waitForClosed(int leg, std::chrono::milliseconds wait = kDefaultWait) const;
  // Handshakes answered, refused (bad request), and the packet type of the last request.
  int answered() const;
  int refused() const;
  int lastRequestType() const;

 private:
  struct LegState;
  class LegWriter;
  void acceptLoop();
  void legLoop(const std::shared_ptr<LegState>& leg);
  bool handshake(const std::shared_ptr<LegState>& leg, const std::vector<std::uint8_t>& request,
                 const Knobs& knobs);
  void forward(const std::shared_ptr<LegState>& leg, const std::vector<std::uint8_t>& packet);
  bool writeTo(LegState& leg, const std::vector<std::uint8_t>& bytes, std::size_t chunk);
  void notify();

  const Mode mode_;
  std::shared_ptr<Certificate> certificate_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Knobs knobs_;
  DataCallback callback_;
  std::shared_ptr<Certificate> clientCertificate_;
  std::vector<std::shared_ptr<LegState>> legs_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  bool readsReleased_ = false;
  int answered_ = 0;
  int refused_ = 0;
  int lastRequestType_ = -1;
};

// Encoded packets for tests: a DATA packet of `size` bytes (at least 16) with the given Nsi
// and a running byte pattern after the header.
std::vector<std::uint8_t> makeDataPacket(std::uint32_t cp, std::uint32_t sp, std::size_t size,
                                         std::uint8_t seed = 0);

// The gateway's GW_CONN_U reply naming `nsi` and `id`, with the transport kind and flags.
std::vector<std::uint8_t> gwConnUReply(const Nsi& nsi, const std::vector<std::uint8_t>& id,
                                       std::uint8_t type, std::uint8_t flags);
// The reply to a GW_CONN_U request as the knobs shape it (wrongNsi, wrongId, replyIdLength,
// replyFlags, replyType, rawReply); empty when the request is no valid GW_CONN_U.
std::vector<std::uint8_t> answerGwConnU(const std::vector<std::uint8_t>& request,
                                        const FakeGateway::Knobs& knobs);

}  // namespace tarvo::test
