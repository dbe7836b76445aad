// Bundle installation costs: unpacking a 20 MB bundle of 200 members beside inflating the same
// members with zlib's uncompress into memory and writing them with fwrite (goal: at most 1.5x),
// and the MD5 of a 100 MB file in reads of 1024 bytes beside Debian's md5sum of the same file
// (goal: at most 2x).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/client/impl/guirep/guirep_retriever.h"
#include "bench_compare.h"
#include "bench_support.h"
#include "bundles/zip_maker.h"
#include "scratch_folder.h"
#include "util/unzip/unzip_wrapper.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMembers = 200;
// 200 members of 100,000 bytes make the 20 MB of the bundle.
constexpr std::size_t kMemberSize = 100 * 1000;

std::string tempDir() { return benchsupport::scratchFolder("tarvo-bench-bundle-"); }

// Text that deflates to about half: letters from a small alphabet in a pseudo-random order.
std::string memberData(unsigned seed) {
  // The same seed gives the same text, so runs are comparable. The multiplier sets neighbouring
  // seeds far apart, and unsigned arithmetic wraps by definition.
  std::string data(kMemberSize, ' ');
  unsigned state = seed * 2654435761u + 1;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    // Sixteen letters carry 4 bits in each 8-bit character, hence the half. The shift skips the
    // generator's low bits, which repeat after short periods. With seed 0 the first state is
    // 1103527590; shifted it is 16838, modulo 16 it is 6, so the letter is 'g'.
    c = static_cast<char>('a' + ((state >> 16) % 16));
  }
  return data;
}

void BM_UnzipBundle(benchmark::State& state) {
  const std::string root = tempDir();
  std::vector<tarvo::testing::ZipMember> members;
  std::vector<std::string> compressed;  // zlib format, for the reference
  std::vector<uLongf> sizes;
  for (int i = 0; i < kMembers; ++i) {
    const std::string data = memberData(static_cast<unsigned>(i));
    members.push_back(tarvo::testing::member("static/file" + std::to_string(i) + ".js", data));
    // compressBound gives the worst case, so compress has room enough; it then replaces packedSize
    // with the real length, to which the string is cut.
    std::string packed(compressBound(data.size()), '\0');
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
             reinterpret_cast<const Bytef*>(data.data()), data.size());
    packed.resize(packedSize);
    compressed.push_back(packed);
    sizes.push_back(data.size());
  }
  const std::string zip = root + "/bundle.zip";
  if (!tarvo::testing::writeZip(zip, members)) benchsupport::fail("zip not written");
  const std::string oursDir = root + "/ours";
  const std::string rawDir = root + "/raw";
  fs::create_directories(oursDir);
  // The reference needs its static folder made beforehand, since fopen creates no folders.
  fs::create_directories(rawDir + "/static");
  std::vector<char> buffer(kMemberSize);

  // A batch of 1 means one whole unpacking by each side per iteration. Preparing the data above
  // stays outside both clocks.
  const auto times = benchsupport::alternateBatches(
      state, 1,
      [&] {
        if (!tarvo::unzipFile(zip, oursDir)) benchsupport::fail("unzip");
      },
      [&] {
        for (int i = 0; i < kMembers; ++i) {
          // Set again for each member because uncompress takes the room available in size and
          // returns the length written, which fwrite then uses.
          uLongf size = sizes[i];
          uncompress(reinterpret_cast<Bytef*>(buffer.data()), &size,
                     reinterpret_cast<const Bytef*>(compressed[i].data()), compressed[i].size());
          const std::string path = rawDir + "/static/file" + std::to_string(i) + ".js";
          std::FILE* out = std::fopen(path.c_str(), "wb");
          std::fwrite(buffer.data(), 1, size, out);
          std::fclose(out);
        }
      });
  // Seconds are totals over all iterations, not per unpacking; the ratio does not depend on the
  // count.
  state.counters["ours_s"] = times.first;
  state.counters["raw_s"] = times.second;
  state.counters["ratio"] = times.first / times.second;
  // The size must be read before remove_all deletes the zip.
  state.counters["zip_MB"] = static_cast<double>(fs::file_size(zip)) / 1e6;
  fs::remove_all(root);
}
// With a fixed count the library does not repeat the function to find one, which would build the
// bundle again.
BENCHMARK(BM_UnzipBundle)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Md5OfFile(benchmark::State& state) {
  const std::string root = tempDir();
  const std::string path = root + "/big.bin";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::string block = memberData(7);
    // 1000 blocks of 100,000 bytes give the 100 MB; fclose flushes the last of them before either
    // side reads.
    for (int i = 0; i < 1000; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  tarvo::GuiRepRetriever retriever;
  // The reference time includes starting a shell and the md5sum process, small beside hashing 100
  // MB.
  const std::string command = "md5sum '" + path + "' > /dev/null";
  const auto times = benchsupport::alternateBatches(
      state, 1,
      [&] {
        std::string hex;
        if (!retriever.impl().md5OfFile(path, hex)) benchsupport::fail("md5");
      },
      [&] {
        if (std::system(command.c_str()) != 0) benchsupport::fail(command);
      });
  state.counters["ours_s"] = times.first;
  state.counters["md5sum_s"] = times.second;
  state.counters["ratio"] = times.first / times.second;
  fs::remove_all(root);
}
BENCHMARK(BM_Md5OfFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
