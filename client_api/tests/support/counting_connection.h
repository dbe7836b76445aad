// Test double of a device connection: open until closed, counts its closes, and says whether
// its peer is a micro device. Nothing is sent or received.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/common/connection/abstract_connection.h"

namespace tarvo::test {

class CountingConnection : public AbstractConnection {
 public:
  explicit CountingConnection(bool microDevice = true) : microDevice_(microDevice) {}

  int waitForData(std::int64_t) override { return kClosed; }
  int receive(std::uint8_t*, std::size_t, std::size_t& length, std::uint16_t*) override {
    length = 0;
    return kClosed;
  }
  int send(const std::uint8_t*, std::size_t, std::uint16_t) override { return -1; }
  bool close() override {
    closes.fetch_add(1);
    return AbstractConnection::close();
  }
  bool disconnect() override { return close(); }
  bool shutdown() override { return close(); }
  bool hasFraming() override { return false; }
  bool isClosed() override { return !isOpen(); }
  bool isNotClosed() override { return isOpen(); }
  bool isOtherPeerMicroDevice() override { return microDevice_; }
  std::shared_ptr<Framing> framing() override { return nullptr; }

  std::atomic<int> closes{0};

 private:
  const bool microDevice_;
};

}  // namespace tarvo::test
