// Shared pieces of the packet tests: payload decoding and encoding, a log fixture with a
// configuration read from a temporary directory. `hex` and `printed` come from tests/support.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_rate_limit.h"
#include "comm/packet/payload.h"
#include "support/config_fixture.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/printed.h"
#include "util/buffer.h"

namespace tarvo::test {

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// A payload header and body: type, flags, length = 4 + body.
inline Bytes payloadBytes(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
  const std::size_t length = body.size() + 4;
  Bytes out = {type, flags, static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length & 0xFF)};
  return concat(out, body);
}

// The result of decoding one payload from bytes.
struct Decoded {
  std::shared_ptr<Payload> payload;
  std::size_t consumed = 0;
  std::size_t left = 0;
};

inline Decoded decodeOne(const Bytes& bytes,
                         const std::shared_ptr<CryptoContext>& context = nullptr) {
  IBuffer in(bytes);
  Decoded result;
  result.payload = Payload::create(in, context);
  result.consumed = in.used();
  result.left = in.remaining();
  return result;
}

// A payload with the given body, decoded through the factory.
inline std::shared_ptr<Payload> decodeBody(std::uint8_t type, const Bytes& body,
                                           std::uint8_t flags = 0) {
  return decodeOne(payloadBytes(type, flags, body)).payload;
}

// The bytes a payload encodes to (empty when encoding fails); `room` limits the buffer.
inline Bytes encoded(const Payload& payload, std::size_t room = 70000) {
  Bytes out(room);
  OBuffer buffer(out.data(), out.size());
  if (!payload.encode(buffer)) return {};
  out.resize(buffer.used());
  return out;
}

// A fresh log core with the given levels on, captured synchronously, and a configuration read
// from a temporary directory.
class PacketLogTest : public FreshLogTest {
 protected:
  void SetUp() override {
    configuration = std::make_unique<TestConfiguration>();
    resetLog({"*.trace", "PROTOCOL.user1", "PROTOCOL.log"});
    // Each test sees the first lines of every fault, whatever ran before it.
    LogRateLimit::resetAll();
  }
  void TearDown() override {
    capture.reset();
    logShutdown();
  }

  std::unique_ptr<TestConfiguration> configuration;
};

}  // namespace tarvo::test
