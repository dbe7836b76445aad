// Test fixture of the C interface and its facades: a data home in a temporary directory, a
// log core with a capture that the core owns (tarvoShutdown releases the core, so the capture
// must not be the test's), and a tarvoShutdown before and after each test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/data_home.h"

namespace tarvo::test {

// What the capture received; kept by the test after the core has gone.
struct CapturedLines {
  std::mutex mutex;
  std::vector<std::string> messages;  // without their headers
  std::vector<LogLevel> levels;

  // Messages equal to `text`.
  int exactly(const std::string& text);
  // Messages containing `text`.
  int containing(const std::string& text);
  int containing(LogLevel level, const std::string& text);
  std::size_t size();
  // Every message, one a line (for failure reports).
  std::string text();
  void clear();
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh log core with the capture installed and `settings` applied.
  void startLog(std::initializer_list<const char*> settings = {});
  // Writes "tarvo_config.ini" with these lines into the default data directory.
  void writeConfiguration(const std::vector<std::string>& lines);

  TestDataHome home_;
  std::shared_ptr<CapturedLines> lines_;
};

// Threads of this process now.
int processThreadCount();

}  // namespace tarvo::test
