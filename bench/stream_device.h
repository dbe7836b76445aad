// Bench helper: a fake device whose data phase serves streams, the data code both ends derive
// from one fixed key block, and a connection factory that hands out adapters over one framing
// (a session's connects without a connect road).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/nsi.h"
#include "comm/handshake/cryptohelper.h"
#include "crypto/cryptocontext.h"
#include "device/data_phase.h"
#include "device/fake_device.h"
#include "streaming/stream_peer.h"

namespace benchsupport {

inline const tarvo::Nsi kStreamNsi{4242, 7, 0x1122334455667788ULL};

// The AES/HMAC data code of one direction (0 the device's, 1 the client's).
inline std::shared_ptr<tarvo::CryptoHelper> streamCrypto(int direction) {
  auto context = tarvo::makeCryptoContext();
  std::uint8_t block[128];
  for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 5);
  context->deriveDataKeys(direction, block);
  return std::make_shared<tarvo::CryptoHelper>(context, kStreamNsi, 2);
}

// The device: a data phase on a fake device socket whose streams behave as asked.
struct StreamDevice {
  tarvo::testing::FakeDevice device;
  std::unique_ptr<tarvo::testing::DataPhase> phase;

  StreamDevice(const std::string& address, tarvo::testing::PeerBehaviour behaviour)
      : device(0, address) {
    phase = std::make_unique<tarvo::testing::DataPhase>(streamCrypto(0));
    phase->setStreamBehaviour(behaviour);
    phase->attach(device);
    device.start();
  }
  ~StreamDevice() { device.stop(); }
  std::size_t received(std::uint16_t tag) {
    tarvo::testing::StreamPeer* peer = phase->streamPeer();
    return peer != nullptr ? peer->receivedCount(tag) : 0;
  }
};

// Hands out adapters over one framing (the session's connects).
class OneFramingFactory : public tarvo::ConnectionFactory {
 public:
  explicit OneFramingFactory(std::shared_ptr<tarvo::Framing> framing)
      : framing_(std::move(framing)) {}
  bool createConnection(std::shared_ptr<tarvo::AbstractConnection>& connection, const std::string&,
                        std::int32_t& error) override {
    connection = std::make_shared<tarvo::FramingConnectionAdapter>(framing_, true);
    error = 0;
    return true;
  }
  bool abortAll() override { return true; }

 private:
  std::shared_ptr<tarvo::Framing> framing_;
};

}  // namespace benchsupport
