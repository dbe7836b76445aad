// Test double of the stream manager: records every call the framing makes on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/framing/framingstreammanager.h"

namespace tarvo::test {

// Only stop, clearAcceptor, abortAll and deliverPacket leave a record; the stream overrides do
// nothing or return null. A test reads the names back through calls() to check which of the four
// came and in what order.
class RecordingStreamManager : public FramingStreamManager {
 public:
  // The pointer is kept for comparison through framing() and is neither dereferenced nor owned
  // here.
  explicit RecordingStreamManager(const Framing* framing) : framing_(framing) {}

  void stop() override { record("stop"); }
  void clearAcceptor() override { record("clearAcceptor"); }
  void abortAll() override { record("abortAll"); }
  // Both arguments are dropped, so a test can count deliveries but not inspect the packets.
  void deliverPacket(std::shared_ptr<Framing>, std::shared_ptr<Packet>) override {
    record("deliverPacket");
  }
  void addStream(const std::shared_ptr<StreamingInterface>&) override {}
  void removeStream(std::uint16_t) override {}
  void setAcceptor(std::shared_ptr<void>, std::shared_ptr<void>) override {}
  std::shared_ptr<StreamingInterface> acceptStream() override { return nullptr; }
  std::shared_ptr<StreamingInterface> openStream(const std::shared_ptr<Framing>&,
                                                 const FramingStreamConfig&) override {
    return nullptr;
  }
  std::shared_ptr<StreamingInterface> openStreamAndWait(const std::shared_ptr<Framing>&,
                                                        const FramingStreamConfig&,
                                                        std::int32_t) override {
    return nullptr;
  }

  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  const Framing* framing() const { return framing_; }

 private:
  void record(const char* call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.emplace_back(call);
  }

  const Framing* framing_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tarvo::test
