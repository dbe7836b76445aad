// Test helper: a log adapter that keeps every line it receives.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logoutput.h"

namespace tarvo::test {

// Collects messages (without time text). With `install` it installs itself, activated, and
// switches the log to unbuffered mode so that lines arrive before the statement returns;
// it uninstalls itself when destroyed.
class LogCapture : public LogOutput {
 public:
  explicit LogCapture(bool install = true, const std::string& name = "test-capture");
  ~LogCapture() override;

  void output(LogLevel level, const LogTime& time, const std::string& timeText,
              const std::string& message) override;

  std::vector<std::string> messages() const;
  std::vector<LogLevel> levels() const;
  // Number of messages containing `text`.
  int count(const std::string& text) const;
  // Number of messages at `level` containing `text` (every message at `level` for "").
  int count(LogLevel level, const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  bool logged(LogLevel level, const std::string& text) const { return count(level, text) > 0; }
  // Number of messages at `level` or a more severe one (fatal, error, warn ...).
  int countAtOrAbove(LogLevel level) const;
  void clear();

 private:
  bool installed_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<LogLevel> levels_;
};

// A fresh log core (default masks, no adapters) with a synchronous capture of what it writes.
// Every log fixture of the tests derives from this one, so each test starts from a new core.
class FreshLogTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLog(); }
  void TearDown() override { capture.reset(); }
  // Restarts the log core, applies the log settings (as logEnable does) and installs a cleared
  // capture.
  void resetLog(std::initializer_list<const char*> settings = {});

  // Shorthands for the capture's counts.
  int count(LogLevel level, const std::string& text) const { return capture->count(level, text); }
  bool logged(LogLevel level, const std::string& text) const {
    return capture->logged(level, text);
  }
  bool loggedAnywhere(const std::string& text) const { return capture->contains(text); }

  std::unique_ptr<LogCapture> capture;
};

// The message part after the fixed 64-character header (or after "): " for longer headers).
std::string messageText(const std::string& message);

}  // namespace tarvo::test
