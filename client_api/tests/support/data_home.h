// Test helper: points the per-user data folder into a temporary directory. XDG_DATA_HOME and
// HOME are set to folders inside it (restored afterwards), and the environment's overrides and
// explicit language are cleared on both ends, so the library's data directory is
// dataDir() = <temp>/xdg/Tarvo.
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tarvo::test {

class TestDataHome {
 public:
  TestDataHome();
  ~TestDataHome();
  TestDataHome(const TestDataHome&) = delete;
  TestDataHome& operator=(const TestDataHome&) = delete;

  // The temporary directory that holds everything.
  const std::string& root() const { return dir_.path(); }
  // root() + "/xdg", the value of XDG_DATA_HOME.
  std::string xdgDataHome() const { return dir_.file("xdg"); }
  // root() + "/home", the value of HOME.
  std::string home() const { return dir_.file("home"); }
  // The library's data directory (not created here).
  std::string dataDir() const { return xdgDataHome() + "/Tarvo"; }
  // dataDir() + "/" + name
  std::string dataFile(const std::string& name) const { return dataDir() + "/" + name; }

 private:
  struct SavedVariable {
    const char* name;
    std::optional<std::string> value;
  };
  static void restore(const SavedVariable& saved);

  TempDir dir_;
  SavedVariable xdg_;
  SavedVariable home_;
};

// Sets an environment variable (unsets it for nullopt) and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tarvo::test
