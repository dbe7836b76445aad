// Reads arbitrary bytes as a driver bundle's "manifest.json": no crash, no exception, and a
// failure always comes with the manifest error status.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/client/impl/html_dd/utarvo_manifest.h"
#include "base/error_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/tarvo-fuzz-manifest-" + std::to_string(getpid()) + ".json";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);
  tarvo::UTarvoManifest manifest;
  int status = 0;
  std::string error;
  const bool read = manifest.read(path, status, error);
  // The file lives for one input only, so a run that ends at its time limit leaves nothing.
  std::remove(path.c_str());
  if (read) {
    if (status != 0 || !error.empty()) abort();
  } else if (status != tarvo::MANIFEST_PARSE_ERROR || error.empty()) {
    abort();
  }
  return 0;
}
