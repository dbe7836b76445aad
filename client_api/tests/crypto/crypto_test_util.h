// Shared pieces of the crypto tests: byte helpers and a log fixture (hex helpers come from
// tests/support).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace tarvo::test {

// Hex digits of a test vector as bytes (the shared parser).
inline std::vector<std::uint8_t> fromHex(const std::string& digits) { return hex(digits); }

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::uint8_t> repeated(std::uint8_t value, std::size_t n) {
  return std::vector<std::uint8_t>(n, value);
}

// Sends every log line to standard error, where death tests look for the fatal line. The
// log stage owns the adapter from then on.
inline void logToStderr() {
  static const LogCallbackFunction write = [](const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fputc('\n', stderr);
  };
  logInstallAdapter(new LogOutputCallback("stderr", write), true, __FILE__, __LINE__);
}

// A fresh log core with every level up to trace on, captured synchronously.
class CryptoLogTest : public test::FreshLogTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    resetLog({"*.trace"});
  }
  void TearDown() override {
    capture.reset();
    logShutdown();
  }

  int countAtOrAbove(LogLevel level) const { return capture->countAtOrAbove(level); }
};

}  // namespace tarvo::test
