// For benchmarks and fuzz targets: the default configuration, read from a throw-away data
// directory once per process (code that reads configuration keys needs a read configuration).
// The log core is shut down first: with no adapter its records would only pile up.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"

namespace tarvo::testing {

inline void readThrowawayConfiguration() {
  static const bool done = [] {
    logShutdown();
    std::string pattern = "/tmp/tarvo-tool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return false;
    const std::string dir = name.data();
    const bool ok = Configuration::read(dir, true, std::string());
    std::remove((dir + "/tarvo_config.ini").c_str());
    std::remove(dir.c_str());
    return ok;
  }();
  if (!done) abort();
}

}  // namespace tarvo::testing
