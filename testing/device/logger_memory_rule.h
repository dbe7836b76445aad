// How the simulated logger fills its flash datalog ring and its eeprom, as plain functions
// without dependencies, so that a test in another process can compute the same bytes.
//
// Flash: 6608 blocks of 4096 bytes (16 records of 256 bytes, 128 big-endian words). Block b
// lies at 131072 + b x 4096 below block 2544 and at 3407872 + b x 4096 from it on; other
// addresses read as erased flash (0xFF). The record r of block b is dated `ageMinutes` before
// the moment of the current block: 32 minutes a block counted back from it around the ring, 2
// minutes a record. Word 0 the packed date (day bits 0-4, month 5-8, year-2000 9-15), word 1
// the packed time (hour high byte, minute low byte), words 2 to 127 values from the block,
// record and word (word 2 is -1 on every seventh record, as a sensor fault reads).
//
// Eeprom: 4096 bytes; the two flash datalog counters (current block, blocks available) at
// kCountersAddress, the error log table of 400 bytes at kErrorLogAddress (100 date words, then
// 100 time words), everything else 0.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvo::testing::logger_memory {

constexpr int kBlocks = 6608;
constexpr int kSplitBlock = 2544;
constexpr std::uint32_t kBase = 131072;
constexpr std::uint32_t kUpperBase = 3407872;
constexpr std::uint32_t kBlockSize = 4096;
constexpr int kRecordSize = 256;
constexpr std::uint32_t kEepromSize = 4096;
constexpr std::uint32_t kCountersAddress = 1000;
constexpr std::uint32_t kErrorLogAddress = 512;
constexpr std::uint32_t kErrorLogBytes = 400;

// The block at `address`, or -1 outside the ring.
inline int blockAt(std::uint32_t address) {
  if (address >= kBase && address < kBase + kSplitBlock * kBlockSize)
    return static_cast<int>((address - kBase) / kBlockSize);
  const std::uint32_t upperStart = kUpperBase + kSplitBlock * kBlockSize;
  if (address >= upperStart && address < kUpperBase + kBlocks * kBlockSize)
    return static_cast<int>((address - kUpperBase) / kBlockSize);
  return -1;
}

inline std::uint32_t blockAddress(int block) {
  return (block < kSplitBlock ? kBase : kUpperBase) +
         static_cast<std::uint32_t>(block) * kBlockSize;
}

// Word `word` of record `record` of block `block`, the current block being `current` and its
// first record written at `epoch` (seconds since 1970, UTC).
inline std::uint16_t recordWord(int block, int record, int word, int current, std::int64_t epoch) {
  const int back = ((current - block) % kBlocks + kBlocks) % kBlocks;
  const std::int64_t t = epoch - static_cast<std::int64_t>(back) * 32 * 60 + record * 2 * 60;
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm parts{};
  gmtime_r(&tt, &parts);
  if (word == 0)
    return static_cast<std::uint16_t>(((parts.tm_year + 1900 - 2000) << 9) |
                                      ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  if (word == 1) return static_cast<std::uint16_t>((parts.tm_hour << 8) | parts.tm_min);
  if (word == 2 && record % 7 == 0) return 0xFFFF;
  return static_cast<std::uint16_t>((block * 16 + record) * 3 + word * 11) & 0x7FFF;
}

}  // namespace tarvo::testing::logger_memory
