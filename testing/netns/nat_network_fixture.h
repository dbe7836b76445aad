// Test helper: a GoogleTest fixture that owns a `NatNetwork` and skips, with the reason
// printed, where namespaces cannot be built (not root, tools missing).
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "netns/nat_network.h"

namespace tarvo::testing {

class NatNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!NatNetwork::available(&reason)) {
      std::cout << "Skipping: " << reason << std::endl;
      GTEST_SKIP() << reason;
    }
    network_ = std::make_unique<NatNetwork>();
  }
  // The namespaces go even when the test failed.
  void TearDown() override { network_.reset(); }

  // Builds the network or fails the test.
  void bringUp(NatKind natA, NatKind natB, int lossPercent) {
    std::string error;
    ASSERT_TRUE(network_->up(natA, natB, lossPercent, &error)) << error;
  }

  std::unique_ptr<NatNetwork> network_;
};

}  // namespace tarvo::testing
