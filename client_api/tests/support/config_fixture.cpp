/*
 * Each constructor ends in read(), which resets the process-wide configuration, writes the file if
 * text was given, and then loads the directory.
 */
#include "support/config_fixture.h"

#include "base/configuration.h"

namespace tarvo::test {

TestConfiguration::TestConfiguration() { read(nullptr); }

TestConfiguration::TestConfiguration(const std::string& fileText) { read(&fileText); }

TestConfiguration::TestConfiguration(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  read(&text);
}

std::string TestConfiguration::filePath() const {
  return dir_.file(Configuration::defaultConfigFileName());
}

bool TestConfiguration::reread() {
  readOk_ = Configuration::read(dir_.path(), true, std::string());
  return readOk_;
}

void TestConfiguration::read(const std::string* fileText) {
  // The reset comes first, so values from an earlier test cannot survive for keys the new file
  // leaves out.
  Configuration::resetForTesting();
  if (fileText != nullptr) writeFile(filePath(), *fileText);
  reread();
}

}  // namespace tarvo::test
