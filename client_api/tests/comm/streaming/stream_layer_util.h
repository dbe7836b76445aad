// Fixture and helpers of the stream layer's tests: the layer installed, a configuration read,
// stream packets as the framing hands them over, and a framing that records what it sends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadstream.h"
#include "comm/streaming/streamc.h"
#include "crypto/cryptocontext.h"
#include "streaming/stream_peer.h"
#include "support/config_fixture.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/buffer.h"
#include "util/tarvo_io_service.h"

namespace tarvo::test {

class StreamLayerTest : public FreshLogTest {
 protected:
  // The configuration is in place before the layer is installed and, in TearDown, is dropped only
  // after the layer and the I/O service are gone.
  void SetUp() override {
    FreshLogTest::SetUp();
    configuration_ = std::make_unique<TestConfiguration>(
        std::initializer_list<std::string>{"streamDefaultTimeoutMsec=200"});
    installStreamLayer();
  }
  void TearDown() override {
    // Every test releases its streams; what a failed test left is released here.
    waitUntil([] { return StreamC::liveCount() == 0; }, std::chrono::seconds(5));
    uninstallStreamLayer();
    TarvoIoService::shutdownSingleton();
    configuration_.reset();
    FreshLogTest::TearDown();
  }
  std::unique_ptr<TestConfiguration> configuration_;
};

// A copy of one packet handed to the framing: the encoded stream header, the SACK pairs and the
// data. The first two stay empty when the packet carries no such payload.
struct SentStreamPacket {
  std::uint16_t tag = 0;
  Bytes window;
  std::vector<PayloadSack::Pair> sack;
  Bytes body;
};

// A framing that records every stream packet it is asked to send (and sends nothing).
class RecordingFraming {
 public:
  // The callback captures this, so the object must outlive any sending on its framing. It copies
  // the bytes, since it gets only pointers to them, and answers OK each time, so the stream takes
  // each packet as sent. No acknowledgement comes back unless the test feeds one in.
  RecordingFraming()
      : framing(std::make_shared<testing::CallbackFraming>(
            "recording", [this](std::uint16_t tag, const std::uint8_t* body, std::size_t length,
                                const std::vector<std::shared_ptr<Payload>>& extra) {
              SentStreamPacket sent;
              sent.tag = tag;
              sent.body.assign(body, body + length);
              for (const auto& payload : extra) {
                const std::uint8_t* bytes = nullptr;
                std::size_t size = 0;
                if (payload->window(bytes, size)) sent.window.assign(bytes, bytes + size);
                if (auto* sack = dynamic_cast<PayloadSack*>(payload.get()))
                  sent.sack = sack->pairs();
              }
              std::lock_guard<std::mutex> guard(mutex_);
              packets_.push_back(sent);
              return FramingResult::OK;
            })) {}
  // Returns a copy, so a test can walk through the packets while the stream goes on sending.
  std::vector<SentStreamPacket> packets() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return packets_;
  }
  // For polling without copying the whole list.
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return packets_.size();
  }

  std::shared_ptr<testing::CallbackFraming> framing;

 private:
  mutable std::mutex mutex_;
  std::vector<SentStreamPacket> packets_;
};

// A stream packet as the packet framing delivers it: sealed by one end, opened by the other.
inline std::shared_ptr<Packet> streamPacket(std::uint16_t tag, const Bytes& window,
                                            const Bytes& data = {},
                                            std::shared_ptr<Payload> sack = nullptr) {
  // Both ends use the same Nsi, data mode and direction argument; if they differed, the opener
  // could not be expected to accept what the sealer made.
  static const Nsi nsi{77, 88, 99};
  auto sealContext = makeCryptoContext();
  sealContext->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
  auto openContext = makeCryptoContext();
  openContext->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
  CryptoHelper sealer(sealContext, nsi, 2);
  CryptoHelper opener(openContext, nsi, 2);
  std::vector<std::shared_ptr<Payload>> extra;
  // An empty window leaves the payload out altogether, rather than sending one of length zero.
  if (!window.empty())
    extra.push_back(std::make_shared<PayloadWindow>(window.data(), window.size()));
  if (sack) extra.push_back(sack);
  std::uint16_t used = 0;
  std::shared_ptr<Packet> sealed =
      sealer.encrypt(data.data(), data.size(), tag, extra, std::nullopt, 0, used);
  // Null here or below means that sealing or opening failed, so a caller should check before it
  // relies on the packet.
  if (!sealed) return nullptr;
  std::shared_ptr<OBufferOwner> buffer = sealed->encodedBuffer();
  // Rebuilt from the encoded bytes, so the stream gets payloads parsed from the wire form and not
  // the objects passed in above.
  auto received = std::make_shared<Packet>(buffer->begin(), sealed->length(), Endpoint());
  if (!opener.decryptAndVerify(received)) return nullptr;
  return received;
}

// The array has room for a SYN header, and used() cuts the result to what the header's type really
// needed, for example 16 bytes for a plain ACK.
inline Bytes windowBytes(const stream_window_header& h) {
  std::uint8_t bytes[kStreamSynHeaderSize];
  OBuffer out(bytes, sizeof bytes);
  tarvo_stream_tcb_encode_header(h, out);
  return Bytes(bytes, bytes + out.used());
}

}  // namespace tarvo::test
