// Packet encode and decode rates and allocations, and the cost of the packet trace when it is
// off.
//
// DATA: a data-phase packet with a tag and 1000 bytes of application data under AES-128-CBC +
// HMAC-SHA256 (code 8970), integrity added on encode and checked on decode. CP_REQ_SP: a
// handshake-sized request (about 190 bytes: SP_ID, VERSION, CAPABILITY, IPX, a null-crypto
// CRYPTO payload with a 64-byte nonce, VERIFY), without RSA so that the codec is measured.
// "allocs_per_packet" counts global operator new calls inside the timed loop. "Trace" is one
// logSentDatagram and one logReceivedDatagram per packet with the PROTOCOL trace level off.
// "...VsCrypto": the same DATA encode / decode beside its crypto floor done by hand on the same
// sizes in alternating batches (encode: header bytes copied, IV + AES-CBC sealed and the MAC
// added into a ready buffer; decode: the datagram copied to a scratch buffer, MAC checked and
// decrypted in place); "vs_crypto" is the floor's time over ours (goal at least 0.9).
// "DataDecodeInPlaceVsCrypto": the same with the packet taking the datagram and decrypting it in
// place (the receive path for DATA). The datagram's vector and its sender are what the socket
// hands over: made (and timed) per packet, their allocations are not counted.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/endpoint.h"
#include "base/log.h"
#include "comm/packet/logutil.h"
#include "comm/packet/packet.h"
#include "comm/packet/payloadcapability.h"
#include "comm/packet/payloadcrypto.h"
#include "comm/packet/payloadipx.h"
#include "comm/packet/payloadmisc.h"
#include "comm/packet/payloadnonce.h"
#include "comm/packet/payloadtypedbuf.h"
#include "comm/packet/payloadversion.h"
#include "crypto/cryptocontext.h"
#include "crypto/sharedkeycrypto.h"
#include "util/buffer.h"

#include "bench_compare.h"
#include "bench_support.h"

namespace {

using namespace tarvo;
using Bytes = std::vector<std::uint8_t>;

struct Keys {
  Keys() {
    const std::uint8_t secret[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    client->deriveDataKeys(1, "bench-device", secret);
    device->deriveDataKeys(0, "bench-device", secret);
  }
  std::shared_ptr<CryptoContext> client = makeCryptoContext();
  std::shared_ptr<CryptoContext> device = makeCryptoContext();
};

Keys& keys() {
  static Keys k;
  return k;
}

std::shared_ptr<Packet> dataPacket(const std::shared_ptr<const Bytes>& data, std::uint16_t seq) {
  auto packet = std::make_shared<Packet>(2, PacketType::DATA, seq, Nsi{1001, 77, 0}, 5);
  packet->addPayload(std::make_shared<PayloadCrypto>(8970, keys().client, data));
  packet->setCryptoContext(keys().client);
  return packet;
}

std::shared_ptr<Packet> requestPacket(const std::shared_ptr<CryptoContext>& context) {
  auto packet = std::make_shared<Packet>(2, PacketType::CP_REQ_SP, 1001u);
  packet->addPayload(std::make_shared<PayloadSPId>(2, "device-000000000042"));
  packet->addPayload(std::make_shared<PayloadVersion>(PeerVersion{1, Version::current()}));
  auto capability = std::make_shared<PayloadCapability>();
  PeerCapability bits;
  bits.set(0, true);
  bits.set(1, true);
  bits.addEncryptionCode(8970);
  capability->setCapability(bits);
  packet->addPayload(capability);
  const boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address("192.168.1.20"), 50000);
  packet->addPayload(std::make_shared<PayloadIPX>(IpxInfo(local, local, 4), nullptr, 0));
  auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, context);
  const Bytes nonce(64, 0x5A);
  crypto->addEmbedded(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
  packet->addPayload(crypto);
  packet->addPayload(std::make_shared<PayloadVerify>(12));
  return packet;
}

Bytes bytesOf(Packet& packet) {
  std::shared_ptr<OBufferOwner> buffer = packet.encodedBuffer();
  return Bytes(buffer->begin(), buffer->begin() + buffer->size());
}

void report(benchmark::State& state, std::size_t allocations, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DataEncode(benchmark::State& state) {
  auto data = std::make_shared<const Bytes>(1000, 0x42);
  std::uint16_t seq = 0;
  std::size_t size = 0;
  const std::size_t before = benchsupport::allocationCount();
  for (auto _ : state) {
    std::shared_ptr<Packet> packet = dataPacket(data, ++seq);
    std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
    size = buffer->size();
    benchmark::DoNotOptimize(buffer->begin());
  }
  report(state, benchsupport::allocationCount() - before, size);
}
BENCHMARK(BM_DataEncode);

void BM_DataDecode(benchmark::State& state) {
  auto data = std::make_shared<const Bytes>(1000, 0x42);
  const Bytes bytes = bytesOf(*dataPacket(data, 1));
  const Endpoint peer(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 5566));
  const std::size_t before = benchsupport::allocationCount();
  for (auto _ : state) {
    Packet packet(bytes.data(), bytes.size(), peer);
    if (!packet.checkIntegrity(keys().device) || !packet.readPayloads(keys().device) ||
        !packet.isValid()) {
      state.SkipWithError("DATA packet did not decode");
      break;
    }
    benchmark::DoNotOptimize(packet.payloads().back().get());
  }
  report(state, benchsupport::allocationCount() - before, bytes.size());
}
BENCHMARK(BM_DataDecode);

// The crypto of one DATA packet by hand: its own cipher (same algorithm and sizes), buffers made
// once.
struct CryptoFloor {
  CryptoFloor() {
    const std::vector<std::uint8_t> material(96, 0x33);
    sender = makeSharedKeyCryptoAES(material, 1);
    receiver = makeSharedKeyCryptoAES(material, 0);
  }
  std::shared_ptr<SharedKeyCrypto> sender;
  std::shared_ptr<SharedKeyCrypto> receiver;
};

void setCounters(benchmark::State& state, double ours, double floor, std::size_t allocations,
                 std::size_t packets) {
  state.counters["ns_ours"] = ours * 1e9 / static_cast<double>(packets);
  state.counters["ns_crypto"] = floor * 1e9 / static_cast<double>(packets);
  state.counters["vs_crypto"] = floor / ours;
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(packets);
}

constexpr int kBatch = 32;

// Our side of a comparison: the packets it handled and the allocations they cost.
struct CountedPackets {
  template <class Work>
  void run(Work&& work) {
    const std::size_t before = benchsupport::allocationCount();
    work();
    allocations += benchsupport::allocationCount() - before;
    ++packets;
  }
  std::size_t packets = 0;
  std::size_t allocations = 0;
};

void BM_DataEncodeVsCrypto(benchmark::State& state) {
  auto data = std::make_shared<const Bytes>(1000, 0x42);
  const Bytes reference = bytesOf(*dataPacket(data, 1));
  const std::size_t headerBytes = reference.size() - 16 - SharedKeyCryptoAES::sealedSize(1000);
  CryptoFloor floor;
  Bytes out(reference.size());
  std::uint16_t seq = 0;
  CountedPackets counted;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, kBatch,
      [&] {
        counted.run([&] {
          std::shared_ptr<OBufferOwner> buffer = dataPacket(data, ++seq)->encodedBuffer();
          benchmark::DoNotOptimize(buffer->begin());
        });
      },
      [&] {
        std::memcpy(out.data(), reference.data(), headerBytes);
        const std::size_t sealed = floor.sender->encryptInto(
            data->data(), data->size(), out.data() + headerBytes, out.size() - headerBytes);
        if (sealed == 0 || !floor.sender->addMac(out.data(), out.size())) {
          state.SkipWithError("seal");
        }
        benchmark::DoNotOptimize(out.data());
      });
  setCounters(state, ours, raw, counted.allocations, counted.packets);
}
BENCHMARK(BM_DataEncodeVsCrypto);

// One received DATA packet of 1000 bytes, and the same packet sealed by the floor's own cipher
// for the by-hand side: MAC check and decryption in place of a copy.
struct DecodeFloor {
  DecodeFloor() {
    std::memcpy(sealed.data(), bytes.data(), headerBytes);
    floor.sender->encryptInto(data->data(), data->size(), sealed.data() + headerBytes,
                              sealed.size() - headerBytes);
    floor.sender->addMac(sealed.data(), sealed.size());
  }
  void open(benchmark::State& state) {
    std::memcpy(scratch.data(), sealed.data(), sealed.size());
    std::size_t plain = 0;
    if (!floor.receiver->verifyMac(scratch.data(), scratch.size()) ||
        !floor.receiver->decryptInPlace(scratch.data() + headerBytes,
                                        scratch.size() - headerBytes - 16, plain) ||
        plain != data->size()) {
      state.SkipWithError("open");
    }
    benchmark::DoNotOptimize(scratch.data());
  }

  std::shared_ptr<const Bytes> data = std::make_shared<const Bytes>(1000, 0x42);
  Bytes bytes = bytesOf(*dataPacket(data, 1));
  Endpoint peer{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 5566)};
  CryptoFloor floor;
  std::size_t headerBytes = bytes.size() - 16 - SharedKeyCryptoAES::sealedSize(1000);
  Bytes sealed = Bytes(bytes.size());
  Bytes scratch = Bytes(bytes.size());
};

void BM_DataDecodeVsCrypto(benchmark::State& state) {
  DecodeFloor decode;
  const Bytes& bytes = decode.bytes;
  const Endpoint& peer = decode.peer;
  CountedPackets counted;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, kBatch,
      [&] {
        counted.run([&] {
          Packet packet(bytes.data(), bytes.size(), peer);
          if (!packet.checkIntegrity(keys().device) || !packet.readPayloads(keys().device) ||
              !packet.isValid()) {
            state.SkipWithError("DATA packet did not decode");
          }
          benchmark::DoNotOptimize(packet.payloads().back().get());
        });
      },
      [&] { decode.open(state); });
  setCounters(state, ours, raw, counted.allocations, counted.packets);
}
BENCHMARK(BM_DataDecodeVsCrypto);

// The receive path that takes the datagram: the packet adopts the vector the bytes were
// received into and decrypts in place. Filling that vector (a copy, as the socket's read would
// be, and its allocation) and the sender's endpoint are timed but not counted as allocations
// of the decode.
void BM_DataDecodeInPlaceVsCrypto(benchmark::State& state) {
  DecodeFloor decode;
  const Bytes& bytes = decode.bytes;
  const Endpoint& peer = decode.peer;
  const std::shared_ptr<const Bytes>& data = decode.data;
  CountedPackets counted;
  const auto [ours, raw] = benchsupport::alternateBatches(
      state, kBatch,
      [&] {
        Bytes datagram(bytes);
        Endpoint sender(peer);
        counted.run([&] {
          Packet packet(std::move(datagram), std::move(sender));
          if (!packet.openData(keys().device)) state.SkipWithError("DATA packet did not open");
          auto crypto = std::static_pointer_cast<PayloadCrypto>(packet.payloads().back());
          if (crypto->plainSize() != data->size()) state.SkipWithError("DATA plain size");
          benchmark::DoNotOptimize(crypto->plainData());
        });
      },
      [&] { decode.open(state); });
  setCounters(state, ours, raw, counted.allocations, counted.packets);
}
BENCHMARK(BM_DataDecodeInPlaceVsCrypto);

void BM_RequestEncode(benchmark::State& state) {
  auto context = makeCryptoContext();
  std::size_t size = 0;
  const std::size_t before = benchsupport::allocationCount();
  for (auto _ : state) {
    std::shared_ptr<Packet> packet = requestPacket(context);
    std::shared_ptr<OBufferOwner> buffer = packet->encodedBuffer();
    size = buffer->size();
    benchmark::DoNotOptimize(buffer->begin());
  }
  report(state, benchsupport::allocationCount() - before, size);
}
BENCHMARK(BM_RequestEncode);

void BM_RequestDecode(benchmark::State& state) {
  auto context = makeCryptoContext();
  const Bytes bytes = bytesOf(*requestPacket(context));
  const std::size_t before = benchsupport::allocationCount();
  for (auto _ : state) {
    Packet packet(bytes.data(), bytes.size(), Endpoint());
    if (!packet.readPayloads(context) || !packet.isValid()) {
      state.SkipWithError("CP_REQ_SP packet did not decode");
      break;
    }
    std::shared_ptr<Payload> crypto;
    benchmark::DoNotOptimize(packet.findPayload(PayloadType::NONCE, 0, crypto));
  }
  report(state, benchsupport::allocationCount() - before, bytes.size());
}
BENCHMARK(BM_RequestDecode);

void BM_TraceOff(benchmark::State& state) {
  logEnable("PROTOCOL.-trace", __FILE__, __LINE__);
  logEnable("PROTOCOL.-trffc", __FILE__, __LINE__);
  auto data = std::make_shared<const Bytes>(1000, 0x42);
  const Bytes bytes = bytesOf(*dataPacket(data, 1));
  const Endpoint peer(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 5566));
  const std::size_t before = benchsupport::allocationCount();
  for (auto _ : state) {
    logSentDatagram(5566, peer, bytes.data(), bytes.size());
    logReceivedDatagram(5566, peer, bytes.data(), bytes.size());
  }
  report(state, benchsupport::allocationCount() - before, 0);
}
BENCHMARK(BM_TraceOff);

}  // namespace

BENCHMARK_MAIN();
