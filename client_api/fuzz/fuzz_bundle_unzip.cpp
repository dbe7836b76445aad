// Unpacks arbitrary bytes as a zip bundle into a fresh folder and checks that every entry
// written lies below it and that the unpacked total stays within the limit given.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/unzip/unzip_wrapper.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 4u << 20;

std::string makeRoot() {
  char name[] = "/tmp/tarvo-fuzz-unzip-XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // root/bundle.zip is the input, root/dest the folder; a sibling folder catches escapes.
  const std::string root = makeRoot();
  const std::string zip = root + "/bundle.zip";
  const std::string dest = root + "/dest";
  fs::create_directory(dest);
  fs::create_directory(root + "/beside");
  std::FILE* file = std::fopen(zip.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);

  tarvo::unzipFile(zip, dest, kLimit);

  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    const std::string path = entry.path().string();
    const bool inside = path.compare(0, dest.size() + 1, dest + "/") == 0;
    if (path == zip || path == dest || path == root + "/beside") continue;
    if (!inside) abort();  // written outside the bundle's folder
    if (entry.is_symlink()) abort();
    if (entry.is_regular_file()) total += entry.file_size();
  }
  if (total > kLimit) abort();
  fs::remove_all(root, error);
  return 0;
}
