// The base-station handshake and the data-phase packet protection.
//
// BM_Handshake: complete handshakes per second against the test base station on loopback, both
// ends in this process; "rsa_share" is the part of one handshake's time that its RSA work takes
// (three operations at each end and the check of the base station's certificate), measured
// alone on the same keys. BM_ProtectSeal / BM_ProtectOpen: whole DATA packets per second built
// or checked and opened by CryptoHelper, beside the shared-key cipher it uses called directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base_station/fake_base_station.h"
#include "base_station/handshake_client.h"
#include "base_station/test_identities.h"
#include "bench_compare.h"
#include "bench_support.h"
#include "comm/handshake/cryptohelper.h"
#include "comm/handshake/facadecontextcpsp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificaterootstore.h"
#include "crypto/cryptocontext.h"
#include "util/buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvo;

testing::TestIdentities& identities() {
  // Initialised on the first call and shared by reference afterwards. BM_Handshake makes that call
  // before it starts its clock, so key generation is not part of the handshake time.
  static testing::TestIdentities ids;  // RSA key generation is slow: once per process
  return ids;
}

// The RSA work of one handshake, both ends.
void rsaWork(CryptoContext& client, CryptoContext& station, CertificateRootStore& roots,
             const std::shared_ptr<Certificate>& stationCertificate) {
  // The two outputs hold one 128-byte RSA block, the size of a 1024-bit modulus. PKCS#1 v1.5
  // padding needs at least 11 bytes of it, so an input may have at most 117 bytes; the 81, 80 and
  // 60 used below fit.
  std::uint8_t plain[116] = {};
  std::uint8_t sealed[128];
  std::uint8_t opened[128];
  // The calls form three pairs: client to station encrypted, client to station signed, station to
  // client encrypted. The second call of a pair reads the block that the first left in sealed, so
  // the order within a pair matters. Each end takes part in every pair, which gives it three
  // operations.
  client.encryptWithPublicKey(CryptoContext::CRYPT_W_PUBLIC_PKCS1, plain, 81, sealed, 128);
  station.decryptWithPrivateKey(CryptoContext::CRYPT_W_PUBLIC_PKCS1, sealed, 128, opened, 128);
  client.encryptWithPrivateKey(CryptoContext::SIGN_W_PRIVATE_PKCS1, plain, 80, sealed, 128);
  station.decryptWithRemotePublicKey(CryptoContext::SIGN_W_PRIVATE_PKCS1, sealed, 128, opened, 128);
  station.encryptWithPublicKey(CryptoContext::CRYPT_W_PUBLIC_PKCS1, plain, 60, sealed, 128);
  client.decryptWithPrivateKey(CryptoContext::CRYPT_W_PUBLIC_PKCS1, sealed, 128, opened, 128);
  benchmark::DoNotOptimize(roots.verify(stationCertificate));
}

void BM_Handshake(benchmark::State& state) {
  benchsupport::readConfiguration();
  testing::TestIdentities& ids = identities();
  testing::FakeBaseStationOptions stationOptions;
  stationOptions.certificate = ids.baseStation;
  testing::FakeBaseStation station(stationOptions);
  if (!station.start()) {
    state.SkipWithError("cannot bind the base station");
    return;
  }
  testing::HandshakeClientOptions client;
  client.baseStation = station.endpoint();
  client.certificate = ids.client;
  client.roots = ids.roots.get();
  client.expectedServerId = "bs@tarvo.test";
  client.limit = std::chrono::seconds(5);
  // Incremented before use, so the handshakes of one run carry 1001, 1002 and so on, and no two of
  // them share a client part.
  std::uint32_t clientPart = 1000;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    client.clientPart = ++clientPart;
    const testing::HandshakeClientResult result = testing::runHandshake(client);
    if (result.state != FacadeContextConnect::CONNECTED_TO_SP) {
      state.SkipWithError("handshake failed");
      // Returns instead of breaking, because the averages below divide by the full iteration
      // count, which an aborted loop has not reached.
      return;
    }
  }
  const double perHandshake = std::chrono::duration<double>(Clock::now() - start).count() /
                              static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());

  // The two contexts mirror each other: the local certificate of one is the remote certificate of
  // the other. rsaWork depends on this, since what one end seals with the remote public key must
  // open with the other end's private key.
  auto clientContext = makeCryptoContext();
  clientContext->setLocalCertificate(ids.client);
  clientContext->setRemoteCertificate(ids.baseStation);
  auto stationContext = makeCryptoContext();
  stationContext->setLocalCertificate(ids.baseStation);
  stationContext->setRemoteCertificate(ids.client);
  constexpr int kRsaRounds = 20;
  const Clock::time_point rsaStart = Clock::now();
  for (int i = 0; i < kRsaRounds; ++i) {
    rsaWork(*clientContext, *stationContext, *ids.roots, ids.baseStation);
  }
  // Average seconds for one round. If it is 0.003 and a handshake takes 0.004, rsa_share is 0.75
  // and rsa_us is 3000.
  const double perRsa = std::chrono::duration<double>(Clock::now() - rsaStart).count() / kRsaRounds;
  state.counters["rsa_share"] = perRsa / perHandshake;
  state.counters["rsa_us"] = perRsa * 1e6;
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both ends of a connection with the AES data code.
struct Ends {
  std::shared_ptr<CryptoContext> client = makeCryptoContext();
  std::shared_ptr<CryptoContext> device = makeCryptoContext();
  // The member initialisers have already created both contexts when this body runs. Both derive
  // from the same block and differ only in the first argument, 1 or 0, so that one end can open
  // what the other seals. The block is a fixed pattern cut to 8 bits (5, 18, 31, ..., with index
  // 20 giving 265 - 256 = 9), which keeps the key input equal from run to run.
  Ends() {
    std::uint8_t block[128];
    for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 5);
    client->deriveDataKeys(1, block);
    device->deriveDataKeys(0, block);
  }
};

constexpr int kBatch = 64;

// Ours and the cipher alone alternate in batches, so that load on the machine weighs on both.
template <class Ours, class Raw>
void compare(benchmark::State& state, Ours ours, Raw raw) {
  // alternateBatches runs the benchmark loop itself, so the iteration count is read only after it
  // returns. With 1000 iterations each side has handled 64,000 packets. vs_raw is the cipher's
  // time over ours: 2 s against 2.5 s gives 0.8, and 1 would mean no added cost.
  const auto [oursSeconds, rawSeconds] = benchsupport::alternateBatches(state, kBatch, ours, raw);
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.counters["packets_per_s"] = packets / oursSeconds;
  state.counters["raw_per_s"] = packets / rawSeconds;
  state.counters["vs_raw"] = rawSeconds / oursSeconds;
}

void BM_ProtectSeal(benchmark::State& state) {
  benchsupport::readConfiguration();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Ends ends;
  CryptoHelper helper(ends.client, Nsi{1001, 7, 5}, 2);
  const std::vector<std::uint8_t> plain(size, 0x61);
  // Room for 24 header bytes, the ciphertext and a 16-byte integrity value. With a 16-byte IV and
  // up to 16 bytes of padding the extra is at most 72, so 128 suffices.
  std::vector<std::uint8_t> packet(size + 128);
  compare(
      state,
      [&] {
        std::uint16_t used = 0;
        auto sealed = helper.encrypt(plain.data(), size, 0, {}, std::nullopt, 0, used);
        if (!sealed) state.SkipWithError("encrypt");
        benchmark::DoNotOptimize(sealed.get());
      },
      [&] {
        SharedBytes cipher = ends.client->encryptData(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
                                                      plain.data(), size);
        std::copy(cipher->begin(), cipher->end(), packet.begin() + 24);
        // The length passed to addIntegrity includes the 16 bytes after the ciphertext that
        // receive the integrity value.
        const std::size_t length = 24 + cipher->size() + 16;
        ends.client->addIntegrity(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, packet.data(),
                                  length);
        benchmark::DoNotOptimize(packet.data());
      });
}
BENCHMARK(BM_ProtectSeal)->Arg(64)->Arg(1400);

void BM_ProtectOpen(benchmark::State& state) {
  benchsupport::readConfiguration();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Ends ends;
  CryptoHelper sender(ends.client, Nsi{1001, 7, 5}, 2);
  CryptoHelper receiver(ends.device, Nsi{1001, 7, 5}, 2);
  const std::vector<std::uint8_t> plain(size, 0x61);
  std::uint16_t used = 0;
  auto sealed = sender.encrypt(plain.data(), size, 0, {}, std::nullopt, 0, used);
  std::shared_ptr<OBufferOwner> encoded = sealed->encodedBuffer();
  // Copies only the packet's length() bytes out of the encoded buffer. The copy is const, so each
  // round can start from the same datagram.
  const std::vector<std::uint8_t> wire(encoded->begin(), encoded->begin() + sealed->length());

  SharedBytes cipher =
      ends.client->encryptData(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, plain.data(), size);
  std::vector<std::uint8_t> raw(24 + cipher->size() + 16);
  std::copy(cipher->begin(), cipher->end(), raw.begin() + 24);
  ends.client->addIntegrity(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, raw.data(), raw.size());
  compare(
      state,
      [&] {
        auto packet = std::make_shared<Packet>(wire.data(), wire.size(), Endpoint());
        // The same datagram is presented on every call, so this loop works only as long as the
        // receiver accepts a repeated packet. Building the Packet is part of the measured time.
        if (!receiver.decryptAndVerify(packet)) state.SkipWithError("decrypt");
      },
      [&] {
        if (ends.device->checkIntegrity(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, raw.data(),
                                        raw.size()) < 0) {
          state.SkipWithError("integrity");
        }
        // Skips the 24 header bytes, and the ciphertext's own size leaves out the 16 integrity
        // bytes at the end. raw must stay unchanged here, or the next round's integrity check
        // would fail.
        SharedBytes opened = ends.device->decryptData(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
                                                      raw.data() + 24, cipher->size());
        benchmark::DoNotOptimize(opened.get());
      });
}
BENCHMARK(BM_ProtectOpen)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
