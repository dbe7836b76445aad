// Test helper: a temporary directory removed with everything in it when the object goes. Its
// name holds the process id ("tarvo-test-<pid>-XXXXXX"): the first one a process makes removes
// the directories of processes that no longer exist (killed before they could remove them).
#pragma once

#include <string>

namespace tarvo::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes the test directories in `base` whose process no longer exists.
void removeFoldersOfEndedProcesses(const std::string& base);

// Whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace tarvo::test
