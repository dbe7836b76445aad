// Shared pieces of the crypto tests: hex input and a log fixture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/log_capture.h"

namespace tarvo::test {

inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(const std::uint8_t* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
  return toHex(bytes.data(), bytes.size());
}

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

  // Whether a line containing `text` was logged at `level`.
  bool logged(LogLevel level, const std::string& text) const {
    const std::vector<std::string> messages = capture->messages();
    const std::vector<LogLevel> levels = capture->levels();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (levels[i] == level && messages[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Number of lines at `level` or more severe (fatal, error, warn ...).
  int countAtOrAbove(LogLevel level) const {
    int n = 0;
    for (LogLevel l : capture->levels()) {
      if (levelBits(l) <= levelBits(level)) ++n;
    }
    return n;
  }
};

}  // namespace tarvo::test
