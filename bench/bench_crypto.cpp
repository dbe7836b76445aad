// Data-phase cipher throughput beside the raw primitives, and RSA-1024 operations.
//
// Seal = encrypt a DATA payload into a packet and add its MAC; open = check the MAC and
// decrypt. Raw EVP AES-128-CBC + HMAC-SHA256 rounds doing the same work run alternately in the
// same process; "MBps" and "raw_MBps" are the two throughputs and "vs_raw" ours as a fraction
// of theirs (goal: at least 0.7). The reported time covers one batch of each.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/openssl_ptr.h"
#include "crypto/rsakey.h"
#include "crypto/sharedkeycrypto.h"

#include "bench_compare.h"

namespace {

using tarvo::EvpCipherCtxPtr;
using tarvo::EvpMacCtxPtr;
using tarvo::EvpPkeyCtxPtr;
using tarvo::EvpPkeyPtr;

// Bytes in front of the encrypted payload. Nothing here fills them in, but the MAC covers them as
// they stand.
constexpr std::size_t kHeader = 8;
// HMAC-SHA256 yields 32 bytes, of which a packet carries just the first 16.
constexpr std::size_t kMac = 16;

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// The raw primitives doing the same work as the cipher: a fresh IV per message, CBC with
// padding, HMAC-SHA256 over the packet, all on preallocated buffers.
class RawPrimitives {
 public:
  // Bytes 0 to 15 of the random block serve as the AES key and bytes 32 to 63 as the HMAC key. The
  // initializer of mac_ reads key_, so key_ has to stay declared before it.
  RawPrimitives()
      : key_(randomBytes(96)),
        enc_(EVP_CIPHER_CTX_new()),
        dec_(EVP_CIPHER_CTX_new()),
        mac_(tarvo::newHmacContext("SHA256", key_.data() + 32, 32)) {
    // The cipher and key are set once here. Later init calls pass null for both and change only
    // the IV, so key expansion stays out of the per-message cost.
    EVP_EncryptInit_ex(enc_.get(), EVP_aes_128_cbc(), nullptr, key_.data(), nullptr);
    EVP_DecryptInit_ex(dec_.get(), EVP_aes_128_cbc(), nullptr, key_.data(), nullptr);
  }

  // Writes header space, IV, ciphertext and MAC in that order and returns the total length. The
  // caller's buffer needs room for the plaintext plus padding of up to 16 bytes, besides the 40
  // bytes of header, IV and MAC.
  std::size_t seal(const std::uint8_t* plain, std::size_t n, std::uint8_t* packet) {
    std::uint8_t* iv = packet + kHeader;
    std::memcpy(iv, iv_, 16);
    ++iv_[0];
    int body = 0;
    int tail = 0;
    EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc_.get(), iv + 16, &body, plain, static_cast<int>(n));
    EVP_EncryptFinal_ex(enc_.get(), iv + 16 + body, &tail);
    // CBC padding adds 1 to 16 bytes, a full block when the input already fits: 64 bytes become 80
    // and the packet 8 + 16 + 80 + 16 = 120, while 1400 become 1408 and the packet 1448.
    const std::size_t length = kHeader + 16 + static_cast<std::size_t>(body + tail) + kMac;
    mac(packet, length, packet + length - kMac);
    return length;
  }

  // Reverses seal with the same keys. The length has to be at least 40, because the ciphertext
  // size is found by unsigned subtraction, and plain needs room for the padded size and a spare
  // block, not just for the message.
  bool open(const std::uint8_t* packet, std::size_t length, std::uint8_t* plain) {
    std::uint8_t check[kMac];
    mac(packet, length, check);
    // The MAC is checked before any decryption, with a comparison whose time doesn't depend on
    // where the bytes differ.
    if (CRYPTO_memcmp(check, packet + length - kMac, kMac) != 0) return false;
    const std::uint8_t* iv = packet + kHeader;
    int body = 0;
    int tail = 0;
    EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec_.get(), plain, &body, iv + 16,
                      static_cast<int>(length - kHeader - 16 - kMac));
    return EVP_DecryptFinal_ex(dec_.get(), plain + body, &tail) == 1;
  }

 private:
  // Takes the length of the whole packet and leaves the last 16 bytes out of the hash, so seal and
  // open can pass the same length. In seal, out points at those very bytes.
  void mac(const std::uint8_t* packet, std::size_t length, std::uint8_t* out) {
    std::uint8_t full[32];
    std::size_t written = 0;
    // A null key restarts the context with the key it was created with, so one context serves
    // every message.
    EVP_MAC_init(mac_.get(), nullptr, 0, nullptr);
    EVP_MAC_update(mac_.get(), packet, length - kMac);
    EVP_MAC_final(mac_.get(), full, &written, sizeof full);
    std::memcpy(out, full, kMac);
  }

  std::vector<std::uint8_t> key_;
  EvpCipherCtxPtr enc_;
  EvpCipherCtxPtr dec_;
  EvpMacCtxPtr mac_;
  std::uint8_t iv_[16] = {};
};

// One packet through the cipher: header, encrypted payload, MAC.
const std::vector<std::uint8_t>& seal(tarvo::SharedKeyCrypto& crypto,
                                      const std::vector<std::uint8_t>& plain,
                                      std::vector<std::uint8_t>& packet) {
  // The encrypted payload arrives in a buffer of its own and is copied in behind the header, so
  // that copy counts towards the measured time.
  tarvo::SharedBytes payload = crypto.encrypt(plain.data(), plain.size());
  packet.resize(kHeader + payload->size() + kMac);
  std::memcpy(packet.data() + kHeader, payload->data(), payload->size());
  crypto.addMac(packet.data(), packet.size());
  return packet;
}

// Ours and the raw primitives alternate in batches, so that load on the machine weighs on both.
constexpr int kBatch = 64;

template <class Ours, class Raw>
void compare(benchmark::State& state, std::size_t size, Ours ours, Raw raw) {
  const auto [oursSeconds, rawSeconds] = benchsupport::alternateBatches(state, kBatch, ours, raw);
  // Only payload bytes count, without header, IV, padding or MAC. One iteration at size 1400
  // stands for 64 * 1400 = 89600 bytes on each side.
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations()) * kBatch;
  state.counters["MBps"] = bytes / oursSeconds / 1e6;
  state.counters["raw_MBps"] = bytes / rawSeconds / 1e6;
  // Both sides handle the same bytes, so the throughput ratio reduces to the inverse ratio of
  // times: 0.8 s raw against 1.0 s for ours gives 0.8.
  state.counters["vs_raw"] = rawSeconds / oursSeconds;
}

void BM_SharedKeySeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> keys = randomBytes(96);
  auto crypto = tarvo::makeSharedKeyCryptoAES(keys, 1);
  const std::vector<std::uint8_t> plain = randomBytes(size);
  // The extra 32 bytes leave room for a 16-byte IV and up to 16 bytes of padding.
  std::vector<std::uint8_t> packet(kHeader + size + 32 + kMac);
  std::vector<std::uint8_t> rawPacket(kHeader + size + 32 + kMac);
  RawPrimitives raw;
  compare(
      state, size, [&] { benchmark::DoNotOptimize(seal(*crypto, plain, packet).data()); },
      [&] { benchmark::DoNotOptimize(raw.seal(plain.data(), size, rawPacket.data())); });
}
BENCHMARK(BM_SharedKeySeal)->Arg(64)->Arg(512)->Arg(1400);

void BM_SharedKeyOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> keys = randomBytes(96);
  // Both ends get the same key bytes and differ only in the second argument, so that one can open
  // what the other sealed.
  auto client = tarvo::makeSharedKeyCryptoAES(keys, 1);
  auto peer = tarvo::makeSharedKeyCryptoAES(keys, 0);
  const std::vector<std::uint8_t> plain = randomBytes(size);
  std::vector<std::uint8_t> packet;
  // Sealed once before timing starts; the measured loop then opens this same packet again and
  // again.
  seal(*client, plain, packet);

  RawPrimitives raw;
  std::vector<std::uint8_t> rawPacket(kHeader + size + 32 + kMac);
  const std::size_t rawLength = raw.seal(plain.data(), size, rawPacket.data());
  std::vector<std::uint8_t> out(size + 32);
  compare(
      state, size,
      [&] {
        if (!peer->verifyMac(packet.data(), packet.size())) state.SkipWithError("MAC");
        tarvo::SharedBytes opened =
            peer->decrypt(packet.data() + kHeader, packet.size() - kHeader - kMac);
        benchmark::DoNotOptimize(opened->data());
      },
      [&] { benchmark::DoNotOptimize(raw.open(rawPacket.data(), rawLength, out.data())); });
}
BENCHMARK(BM_SharedKeyOpen)->Arg(64)->Arg(512)->Arg(1400);

// RSA-1024 in the forms peers speak: PKCS#1 v1.5 private-key signature (recovered with the
// public key) and public-key encryption.
EVP_PKEY* rsaKey() {
  // Generated on the first call and shared by all the RSA benchmarks. They build their contexts
  // before their loops, so key generation is not timed. The static keeps ownership and callers
  // must not free the pointer.
  static EvpPkeyPtr key = tarvo::createRsaPkey(1024);
  return key.get();
}

// The init function selects the operation and has to run before the padding is set, since OpenSSL
// accepts that setting only on an initialised context. The result is reused for a whole loop.
EvpPkeyCtxPtr rsaContext(int (*init)(EVP_PKEY_CTX*)) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsaKey(), nullptr));
  init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  return ctx;
}

// No signature digest is set on the context, so these 20 bytes are padded and signed as they are,
// without hashing or a digest identifier.
const unsigned char kDigest[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void BM_Rsa1024Sign(benchmark::State& state) {
  EvpPkeyCtxPtr ctx = rsaContext(EVP_PKEY_sign_init);
  unsigned char out[128];
  for (auto _ : state) {
    // The length is both input and output: the call reads the buffer size from it and overwrites
    // it with the bytes written, so it is reset on each pass.
    std::size_t length = sizeof out;
    if (EVP_PKEY_sign(ctx.get(), out, &length, kDigest, sizeof kDigest) != 1) {
      state.SkipWithError("sign");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa1024Sign);

void BM_Rsa1024Verify(benchmark::State& state) {
  EvpPkeyCtxPtr sign = rsaContext(EVP_PKEY_sign_init);
  unsigned char signature[128];
  std::size_t signatureLength = sizeof signature;
  // One signature made up front, so the loop measures only the public-key side.
  EVP_PKEY_sign(sign.get(), signature, &signatureLength, kDigest, sizeof kDigest);
  EvpPkeyCtxPtr ctx = rsaContext(EVP_PKEY_verify_recover_init);
  unsigned char out[128];
  for (auto _ : state) {
    std::size_t length = sizeof out;
    if (EVP_PKEY_verify_recover(ctx.get(), out, &length, signature, signatureLength) != 1) {
      state.SkipWithError("verify");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa1024Verify);

void BM_Rsa1024Encrypt(benchmark::State& state) {
  EvpPkeyCtxPtr ctx = rsaContext(EVP_PKEY_encrypt_init);
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 128-byte modulus takes at most 117; 64 fits.
  const std::vector<std::uint8_t> secret = randomBytes(64);
  unsigned char out[128];
  for (auto _ : state) {
    std::size_t length = sizeof out;
    if (EVP_PKEY_encrypt(ctx.get(), out, &length, secret.data(), secret.size()) != 1) {
      state.SkipWithError("encrypt");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa1024Encrypt);

void BM_Rsa1024Decrypt(benchmark::State& state) {
  EvpPkeyCtxPtr encrypt = rsaContext(EVP_PKEY_encrypt_init);
  const std::vector<std::uint8_t> secret = randomBytes(64);
  unsigned char cipher[128];
  std::size_t cipherLength = sizeof cipher;
  // Encrypted once outside the loop, which leaves only the private-key operation to be timed.
  EVP_PKEY_encrypt(encrypt.get(), cipher, &cipherLength, secret.data(), secret.size());
  EvpPkeyCtxPtr ctx = rsaContext(EVP_PKEY_decrypt_init);
  unsigned char out[128];
  for (auto _ : state) {
    std::size_t length = sizeof out;
    if (EVP_PKEY_decrypt(ctx.get(), out, &length, cipher, cipherLength) != 1) {
      state.SkipWithError("decrypt");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa1024Decrypt);

}  // namespace

BENCHMARK_MAIN();
