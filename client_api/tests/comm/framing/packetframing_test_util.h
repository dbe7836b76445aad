// Shared helpers of the packet framing tests: both ends' crypto and a scriptable transceiver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/nsi.h"
#include "comm/framing/transceiver.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

namespace tarvo::test {

using Bytes = std::vector<std::uint8_t>;

// The static is built on the first call and shared from then on, so both helpers in CryptoEnds get
// the same identity.
inline const Nsi& framingNsi() {
  static const Nsi nsi{4242, 7, 0x1122334455667788ULL};
  return nsi;
}

// Client (direction 1) and device (direction 0) crypto of one connection with data code `code`.
struct CryptoEnds {
  std::shared_ptr<CryptoHelper> client;
  std::shared_ptr<CryptoHelper> device;

  // Each end gets a context of its own, so state changed by one end cannot leak into the other.
  // Both must be set up with the same `code`.
  explicit CryptoEnds(int code) {
    auto clientContext = makeCryptoContext();
    auto deviceContext = makeCryptoContext();
    // This mode takes its keys from a block of bytes; with other codes just the mode is set and no
    // key is derived here.
    if (code == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
      std::uint8_t block[128];
      // The cast keeps the low eight bits: i = 19 gives 252, and i = 20 gives 265, stored as 9. A
      // fixed formula makes the keys the same in each run.
      for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 5);
      // Both ends derive from the same block and differ in the direction argument alone. Passing
      // the same direction twice would make them two equal ends instead of two opposite ones.
      clientContext->deriveDataKeys(1, block);
      deviceContext->deriveDataKeys(0, block);
    } else {
      clientContext->setDataMode(code);
      deviceContext->setDataMode(code);
    }
    client = std::make_shared<CryptoHelper>(clientContext, framingNsi(), 2);
    device = std::make_shared<CryptoHelper>(deviceContext, framingNsi(), 2);
  }
};

// Copies just the first length() bytes, since the buffer may be larger than the packet. The local
// pointer keeps the buffer alive during the copy.
inline Bytes wireOf(const std::shared_ptr<Packet>& packet) {
  std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
  return Bytes(buffer->begin(), buffer->begin() + packet->length());
}

// Big-endian, most significant byte first: 0x00011170 becomes 00 01 11 70.
inline Bytes u32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A transceiver the test drives: connect and receive complete when the test says so (always
// posted to the shared IO service), sends are recorded and answered with a chosen result.
class ScriptedTransceiver : public Transceiver {
 public:
  ScriptedTransceiver(int kind, bool tagged = true, int interval = 0, int timeout = 0)
      : Transceiver(tagged, "scripted"), kind_(kind), interval_(interval), timeout_(timeout) {}

  int getConnectionType() const override { return kind_; }
  bool isOpen() const override { return !closed_.load(); }
  bool isClosed() const override { return closed_.load(); }
  int keepAliveInterval() const override { return interval_; }
  int keepAliveTimeout() const override { return timeout_; }
  // Records the packet whatever result is set, so a test can look at a send that was reported as
  // failed. The pointer is stored, not a copy: later changes to the packet show up in sent().
  int trSendPacket(const std::shared_ptr<Packet>& packet) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sent_.push_back(packet);
    return sendResult_;
  }
  int sendState() const override { return sendState_.load(); }
  // There is one receive slot, and a second call replaces the first. The buffer stays the caller's
  // and must live until the handler has run, because deliver() writes straight into it.
  void trRecvPacket(void* buffer, std::size_t size, RecvHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
      // Posted, not called here: mutex_ is held and not recursive, so a handler that called back
      // into this object would deadlock.
      post([handler] { handler(boost::asio::error::operation_aborted, 0); });
      return;
    }
    recvBuffer_ = buffer;
    recvSize_ = size;
    recvHandler_ = std::move(handler);
  }
  void trConnect(ConnectHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connectHandler_ = std::move(handler);
  }
  void trClose() override {
    RecvHandler pending;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // exchange() returns the old value, so a repeated close leaves here and closeCalls_ never
      // goes above 1.
      if (closed_.exchange(true)) return;
      ++closeCalls_;
      // A moved-from std::function has an unspecified value. Setting it to null makes the slot
      // reliably empty for the checks in deliver() and failReceive().
      pending = std::move(recvHandler_);
      recvHandler_ = nullptr;
    }
    if (pending) post([pending] { pending(boost::asio::error::operation_aborted, 0); });
  }

  // Completes the connect (posted); returns once the framing's handler has run.
  bool completeConnect(const boost::system::error_code& error) {
    ConnectHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Copied, not moved, so connectStarted() stays true after the connect has completed.
      handler = connectHandler_;
    }
    if (!handler) return false;
    // Shared with the posted task, which may still run after the wait has given up and this frame
    // is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    post([handler, error, done] {
      handler(error);
      *done = true;
    });
    return waitFor([&] { return done->load(); });
  }
  // Delivers one datagram to the outstanding receive (posted); false when none is outstanding.
  bool deliver(const Bytes& datagram) {
    RecvHandler handler;
    void* buffer = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!waitForLocked([&] { return static_cast<bool>(recvHandler_); })) return false;
      handler = std::move(recvHandler_);
      recvHandler_ = nullptr;
      buffer = recvBuffer_;
      if (datagram.size() > recvSize_) return false;
    }
    // The bytes are in place before the handler is posted, so it finds them when it runs.
    std::memcpy(buffer, datagram.data(), datagram.size());
    const std::size_t size = datagram.size();
    post([handler, size] { handler({}, size); });
    return true;
  }
  // Fails the outstanding receive.
  bool failReceive(const boost::system::error_code& error) {
    RecvHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!waitForLocked([&] { return static_cast<bool>(recvHandler_); })) return false;
      handler = std::move(recvHandler_);
      recvHandler_ = nullptr;
    }
    post([handler, error] { handler(error, 0); });
    return true;
  }

  std::vector<std::shared_ptr<Packet>> sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  int closeCalls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closeCalls_;
  }
  bool connectStarted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(connectHandler_);
  }
  void setSendResult(int result) {
    std::lock_guard<std::mutex> guard(mutex_);
    sendResult_ = result;
  }
  void setSendState(int state) { sendState_ = state; }

 private:
  template <class F>
  static void post(F task) {
    boost::asio::post(TarvoIoService::getIoService(), std::move(task));
  }
  template <class C>
  static bool waitFor(C condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // With mutex_ held: waits (releasing it between looks) for the condition.
  template <class C>
  bool waitForLocked(C condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      mutex_.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      mutex_.lock();
    }
    return true;
  }

  const int kind_;
  const int interval_;
  const int timeout_;
  mutable std::mutex mutex_;
  // Atomic because isOpen() and isClosed() read it without mutex_. trClose() still sets it under
  // mutex_, so a receive is either stored in time to be aborted or sees the closed flag.
  std::atomic<bool> closed_{false};
  int closeCalls_ = 0;
  std::vector<std::shared_ptr<Packet>> sent_;
  int sendResult_ = 0;
  std::atomic<int> sendState_{0};
  ConnectHandler connectHandler_;
  RecvHandler recvHandler_;
  void* recvBuffer_ = nullptr;
  std::size_t recvSize_ = 0;
};

}  // namespace tarvo::test

namespace tarvo::test {

// What the device end reads from a packet the client sent: its tag and plain body; empty
// body and tag 0xFFFF when it does not open.
struct Opened {
  std::uint16_t tag = 0xFFFF;
  Bytes body;
  std::uint16_t sequence = 0;
};
Opened openAtDevice(CryptoHelper& device, const std::shared_ptr<Packet>& sent);

}  // namespace tarvo::test
