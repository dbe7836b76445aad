// For benchmarks and fuzz targets: a configuration read from a throw-away data directory (code
// that reads configuration keys needs a read configuration). The log core is shut down first:
// with no adapter its records would only pile up.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"

namespace tarvo::testing {

// Reads a fresh configuration whose file holds `lines` ("key=value"); the directory is removed
// again. False when it could not be read.
inline bool readThrowawayConfiguration(const std::vector<std::string>& lines) {
  logShutdown();
  std::string pattern = "/tmp/tarvo-tool-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return false;
  const std::string dir = name.data();
  const std::string file = dir + "/" + Configuration::defaultConfigFileName();
  {
    std::ofstream out(file);
    for (const auto& line : lines) out << line << "\n";
  }
  Configuration::resetForTesting();
  const bool ok = Configuration::read(dir, true, std::string());
  std::remove(file.c_str());
  std::remove(dir.c_str());
  return ok;
}

// The default configuration, read once per process; ends the process when it cannot be read.
inline void readThrowawayConfiguration() {
  static const bool done = readThrowawayConfiguration(std::vector<std::string>());
  if (!done) abort();
}

}  // namespace tarvo::testing
