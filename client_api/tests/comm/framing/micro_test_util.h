// Shared set-up of the tests that talk to the legacy dialogue responder over loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/framing/utarvoconnection.h"
#include "device/legacy_dialogue.h"
#include "support/config_fixture.h"

namespace tarvo::test {

using Bytes = std::vector<std::uint8_t>;

class MicroDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration_ = std::make_unique<TestConfiguration>();
    device_ = std::make_unique<testing::LegacyDialogueResponder>();
  }
  void TearDown() override { device_.reset(); }

  // An open micro connection towards the responder.
  std::shared_ptr<UTarvoConnection> openConnection(const std::string& name = "micro") {
    auto ucon = std::make_shared<UTarvoConnection>(name);
    EXPECT_TRUE(ucon->open(device_->endpoint()));
    return ucon;
  }

  std::unique_ptr<TestConfiguration> configuration_;
  std::unique_ptr<testing::LegacyDialogueResponder> device_;
};

// The 12 header bytes a request with `sequence` starts with.
inline Bytes requestHeader(std::uint32_t sequence) {
  return {0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(sequence),
          static_cast<std::uint8_t>(sequence >> 8),
          static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 24),
          0,
          0,
          0,
          0};
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tarvo::test
