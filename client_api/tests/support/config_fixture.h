// Test helper: a configuration read from a fresh temporary data directory, so that tests of
// any layer can read configuration values (reading a settable key before the configuration
// file was read ends the process).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvo::test {

// Resets the configuration to its built-in state, writes "tarvo_config.ini" into a new
// temporary directory (when a text or lines are given) and reads it. The configuration keeps
// what was read after this object is gone; the directory is removed.
class TestConfiguration {
 public:
  // No file: every key keeps its default (the reader creates the file).
  TestConfiguration();
  // The file's whole text.
  explicit TestConfiguration(const std::string& fileText);
  // The file's lines, such as "timeoutCP=100"; each gets a line end.
  TestConfiguration(std::initializer_list<std::string> lines);

  const std::string& dataDir() const { return dir_.path(); }
  // Full path of the configuration file.
  std::string filePath() const;
  // Result of the read.
  bool readOk() const { return readOk_; }
  // Reads the file again (forced), for example after the test rewrote it.
  bool reread();

 private:
  void read(const std::string* fileText);

  TempDir dir_;
  bool readOk_ = false;
};

// A GoogleTest fixture whose set-up reads a default configuration.
class ConfiguredTest : public ::testing::Test {
 protected:
  void SetUp() override { configuration_ = std::make_unique<TestConfiguration>(); }
  std::unique_ptr<TestConfiguration> configuration_;
};

}  // namespace tarvo::test
