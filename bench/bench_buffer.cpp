// Buffer codec: round trip of a mixed record through the view classes (which must not
// allocate) and through the owners (which do), and a hex dump line.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "util/buffer.h"

namespace {

using tarvo::IBuffer;
using tarvo::OBuffer;

// Header-like record: type, flags, length, ids, a time stamp, a name, a path and a payload.
bool writeRecord(OBuffer& out, const std::string& name, const std::string& path,
                 const std::uint8_t* payload, std::size_t payloadSize) {
  // readRecord must mirror this order. The && chain stops at the first write that fails, so no
  // later field follows a gap. The fixed fields take 1 + 1 + 2 + 4 + 4 + 8 = 20 bytes.
  return out.writeU8(0x42) && out.writeU8(0x80) && out.writeU16(18) && out.writeU32(0xDEADBEEF) &&
         out.writeU32(7) && out.writeU64(0x0123456789ABCDEFull) && out.writeString16(name) &&
         out.writeCString(path) && out.writeBytes(payload, payloadSize);
}

// The caller owns the destination strings and so decides whether their capacity lasts from one
// iteration to the next.
bool readRecord(IBuffer& in, std::string& name, std::string& path, std::uint8_t* payload,
                std::size_t payloadSize, std::uint64_t& sum) {
  std::uint8_t type = 0, flags = 0;
  std::uint16_t length = 0;
  std::uint32_t a = 0, b = 0;
  std::uint64_t stamp = 0;
  const bool ok = in.readU8(type) && in.readU8(flags) && in.readU16(length) && in.readU32(a) &&
                  in.readU32(b) && in.readU64(stamp) && in.readString16(name) &&
                  in.readCString(path) && in.readBytes(payload, payloadSize);
  // The sum gives the scalar reads a visible result: both callers pass it to DoNotOptimize, so the
  // compiler cannot drop them. Fields not reached after a failed read add zero.
  sum += type + flags + length + a + b + stamp;
  return ok;
}

void BM_ViewRoundTrip(benchmark::State& state) {
  const std::string name = "device-123456789012";
  const std::string path = "/api/1/cq/status";
  std::uint8_t payload[32] = {1, 2, 3};
  std::uint8_t readPayload[32];
  // The record needs 20 + (2 + 19) + (16 + 1) + 32 = 90 bytes, so it fits. A longer name or path
  // must keep the total within 128.
  std::uint8_t storage[128];
  // Destinations keep their capacity from one iteration to the next.
  std::string nameOut;
  std::string pathOut;
  // Reserved before counting starts, and larger than the 19 and 16 characters read back, so that
  // growth of the strings is not charged to the views.
  nameOut.reserve(64);
  pathOut.reserve(64);
  std::uint64_t sum = 0;
  // Counted around the body only: the benchmark loop itself allocates when it starts.
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t start = benchsupport::allocationCount();
    OBuffer out(storage, sizeof storage);
    if (!writeRecord(out, name, path, payload, sizeof payload)) state.SkipWithError("write failed");
    // Bounded by what was written, not by the size of storage, so a read past the record cannot
    // pick up stale bytes.
    IBuffer in(storage, out.used());
    if (!readRecord(in, nameOut, pathOut, readPayload, sizeof readPayload, sum)) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
    allocations += benchsupport::allocationCount() - start;
  }
  state.counters["allocs_per_iter"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  // One allocation in any iteration is enough to fail the benchmark, even where the average would
  // round to nothing.
  if (allocations != 0) state.SkipWithError("the view classes allocated");
  // Doubled because each byte is written once and read once: 2 * 90 = 180 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          (20 + 2 + name.size() + path.size() + 1 + sizeof payload));
}
BENCHMARK(BM_ViewRoundTrip);

// Same record and helpers as the view benchmark, but the buffers, the byte vector and the strings
// are built anew in each iteration, so their cost is part of the time and the count.
void BM_OwnerRoundTrip(benchmark::State& state) {
  const std::string name = "device-123456789012";
  const std::string path = "/api/1/cq/status";
  std::uint8_t payload[32] = {1, 2, 3};
  std::uint8_t readPayload[32];
  std::uint64_t sum = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t start = benchsupport::allocationCount();
    tarvo::OBufferOwner out(128);
    writeRecord(out, name, path, payload, sizeof payload);
    const std::vector<std::uint8_t> bytes = out.data();
    tarvo::IBufferOwner in(bytes.data(), bytes.size());
    std::string nameOut, pathOut;
    readRecord(in, nameOut, pathOut, readPayload, sizeof readPayload, sum);
    benchmark::DoNotOptimize(sum);
    allocations += benchsupport::allocationCount() - start;
  }
  state.counters["allocs_per_iter"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OwnerRoundTrip);

void BM_HexDump(benchmark::State& state) {
  std::uint8_t bytes[64];
  // The cast keeps the low eight bits: i = 36 gives 252, i = 37 gives 259 and is stored as 3.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    // A new stream each time keeps the text from piling up; its construction and the copy made by
    // str() are timed too.
    std::ostringstream out;
    out << tarvo::HexDump(bytes, sizeof bytes);
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_HexDump);

}  // namespace

BENCHMARK_MAIN();
