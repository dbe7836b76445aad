// Fuzzes what the stream layer does with stream packets from a device: the input is decoded
// into a packet (WINDOW missing, top-level or inside CRYPTO; SACK with 0 to many pairs; data
// empty or long) and handed to an open client stream and to its framing's stream manager (which
// answers unknown tags with a reset). No input may crash or read out of bounds; the stream uses
// at most four SACK pairs.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/endpoint.h"
#include "base/nsi.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadstream.h"
#include "comm/streaming/streamc.h"
#include "crypto/cryptocontext.h"
#include "streaming/stream_peer.h"
#include "throwaway_configuration.h"
#include "util/buffer.h"

namespace {

using namespace tarvo;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::vector<std::uint8_t> take(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0 && pos_ < size_) out.push_back(data_[pos_++]);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::shared_ptr<CryptoHelper> nullCrypto() {
  static const Nsi nsi{31, 32, 33};
  auto context = makeCryptoContext();
  context->setDataMode(CryptoContext::CRYPT_W_NULL_DATA);
  return std::make_shared<CryptoHelper>(context, nsi, 2);
}

struct Setup {
  std::shared_ptr<testing::CallbackFraming> framing;
  std::shared_ptr<StreamC> stream;
  std::shared_ptr<CryptoHelper> sealer = nullCrypto();
  std::shared_ptr<CryptoHelper> opener = nullCrypto();

  Setup() {
    testing::readThrowawayConfiguration();
    installStreamLayer();
    framing = std::make_shared<testing::CallbackFraming>(
        "fuzz", [](std::uint16_t, const std::uint8_t*, std::size_t,
                   const std::vector<std::shared_ptr<Payload>>&) { return FramingResult::OK; });
    stream = std::dynamic_pointer_cast<StreamC>(
        framing->getStreamManager()->openStream(framing, testing::streamTestConfig(1400, 16)));
    // Open it with the device's answer to its SYN.
    const tcb block = stream->snapshot();
    stream_window_header synAck;
    synAck.type = STREAM_TYPE_SYN_ACK;
    synAck.idCP = block.idCP;
    synAck.idSP = 7;
    synAck.seq = 100;
    synAck.ack = block.xmitSeq + 1;
    synAck.options = stream_config{1400, 16, 1400, 16, 12, 200, 1, 1};
    stream->handlePacket(packet(4097, encode(synAck), {}, {}, false));
  }

  static std::vector<std::uint8_t> encode(const stream_window_header& h) {
    std::uint8_t bytes[kStreamSynHeaderSize];
    OBuffer out(bytes, sizeof bytes);
    tarvo_stream_tcb_encode_header(h, out);
    return std::vector<std::uint8_t>(bytes, bytes + out.used());
  }

  // A packet as the packet framing delivers it, or null when it does not seal or open.
  std::shared_ptr<Packet> packet(std::uint16_t tag, const std::vector<std::uint8_t>& window,
                                 const std::vector<std::uint8_t>& sackBody,
                                 const std::vector<std::uint8_t>& data, bool sackPayload) {
    std::vector<std::shared_ptr<Payload>> extra;
    if (!window.empty()) {
      extra.push_back(std::make_shared<PayloadWindow>(window.data(), window.size()));
    }
    if (sackPayload) {
      IBuffer in(sackBody.data(), sackBody.size());
      extra.push_back(std::make_shared<PayloadSack>(in));
    }
    std::uint16_t used = 0;
    std::shared_ptr<Packet> sealed =
        sealer->encrypt(data.data(), data.size(), tag, extra, std::nullopt, 0, used);
    if (!sealed) return nullptr;
    std::shared_ptr<OBufferOwner> buffer = sealed->encodedBuffer();
    if (!buffer) return nullptr;
    auto received = std::make_shared<Packet>(buffer->begin(), sealed->length(), Endpoint());
    if (!opener->decryptAndVerify(received)) return nullptr;
    return received;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* setup = new Setup();
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  std::shared_ptr<Packet> packet;
  const std::uint16_t tag =
      (mode & 0x01) != 0 ? 4097 : static_cast<std::uint16_t>(0x1000 + in.u8());
  if ((mode & 0x02) != 0) {
    // The whole rest is a datagram for the packet decoder.
    std::vector<std::uint8_t> datagram = in.take(size);
    packet = std::make_shared<Packet>(datagram.data(), datagram.size(), Endpoint());
    if (!setup->opener->decryptAndVerify(packet)) packet.reset();
  } else {
    const std::vector<std::uint8_t> window = in.take(in.u8() % 40);
    const std::size_t pairs = in.u8() % 12;
    const std::vector<std::uint8_t> sackBody = in.take(pairs * 8 + (mode >> 5));
    const std::vector<std::uint8_t> body = in.take(static_cast<std::size_t>(in.u8()) * 8);
    packet = setup->packet(tag, window, sackBody, body, (mode & 0x04) != 0);
  }
  if (!packet) return 0;
  setup->stream->handlePacket(packet);
  if ((mode & 0x08) != 0) {
    setup->framing->getStreamManager()->deliverPacket(setup->framing, packet);
  }
  return 0;
}
