// Test helper: bounded polling for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace tarvo::test {

// Polls `condition` every millisecond until it holds or `limit` has passed; returns whether it
// holds. The limit is only reached when a test fails, so it is generous.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvo::test
