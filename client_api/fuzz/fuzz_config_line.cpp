// Feeds arbitrary text to the configuration line reader and checks that the canonical text it
// renders reads back to itself.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/log.h"
#include "throwaway_configuration.h"

namespace {

std::string render(tarvo::ConfigurationImpl& impl) {
  std::ostringstream out;
  if (!impl.write(out)) abort();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::testing::readThrowawayConfiguration();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo::ConfigurationImpl& impl = tarvo::Configuration::instance()->impl();
  impl.resetValues();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  if (!impl.readLines(in)) abort();
  const std::string first = render(impl);

  impl.resetValues();
  std::istringstream again(first);
  if (!impl.readLines(again)) abort();
  if (render(impl) != first) abort();
  return 0;
}
