/*
 * Serves bulk reads in two steps: request works out the bytes and parks them in pending_, and
 * takePending hands them to the next stream. Flash content is not stored but computed from the
 * address, the current block and the epoch, while the eeprom is a byte array that the setters
 * fill. One non-recursive mutex guards the state, so a method that holds it calls only helpers
 * that take no lock.
 */
#include "device/logger_memory.h"

#include "device/logger_memory_rule.h"

namespace tarvo::testing {

namespace rule = logger_memory;

LoggerMemory::LoggerMemory() : eeprom_(rule::kEepromSize, 0) {
  setEpoch(1719750000);  // 2024-06-30, half past noon
  setCounters(100, 6608);
  // A few entries for the demo: error 37 came at 12:20 on 30/06/2024 and went at 13:05, error 4
  // came on 01/07/2024 at 08:00.
  setErrorLog({{0x6F18, 0x4A4B},
               {0x6F18, static_cast<std::uint16_t>((157 << 7) | (37 << 1))},
               {0x7098, static_cast<std::uint16_t>((96 << 7) | (4 << 1) | 1)}});
}

// Stores the word high byte first; the caller must hold mutex_. A word that would pass the end is
// dropped whole, so the last accepted address is 4094.
void LoggerMemory::writeWord(std::uint32_t address, std::uint16_t value) {
  if (address + 1 >= eeprom_.size()) return;
  eeprom_[address] = static_cast<std::uint8_t>(value >> 8);
  eeprom_[address + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

void LoggerMemory::setCounters(int current, int available) {
  std::lock_guard<std::mutex> guard(mutex_);
  current_ = current;
  writeWord(rule::kCountersAddress, static_cast<std::uint16_t>(current));
  writeWord(rule::kCountersAddress + 2, static_cast<std::uint16_t>(available));
}

void LoggerMemory::setEpoch(std::int64_t secondsUtc) {
  std::lock_guard<std::mutex> guard(mutex_);
  epoch_ = secondsUtc;
}

std::int64_t LoggerMemory::epoch() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return epoch_;
}

int LoggerMemory::current() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_;
}

// Dates fill the first half of the table and times the second: entry 1 has its date word at 514
// and its time word at 714. Zeroing first keeps a shorter list from leaving parts of a longer one
// behind.
void LoggerMemory::setErrorLog(const std::vector<ErrorEntry>& entries) {
  std::lock_guard<std::mutex> guard(mutex_);
  constexpr std::uint32_t half = rule::kErrorLogBytes / 2;
  for (std::uint32_t i = 0; i < rule::kErrorLogBytes; ++i) eeprom_[rule::kErrorLogAddress + i] = 0;
  for (std::size_t i = 0; i < entries.size() && i < half / 2; ++i) {
    writeWord(rule::kErrorLogAddress + 2 * static_cast<std::uint32_t>(i), entries[i].dateWord);
    writeWord(rule::kErrorLogAddress + half + 2 * static_cast<std::uint32_t>(i),
              entries[i].timeWord);
  }
}

void LoggerMemory::setFault(StreamFault fault, int refuseStatus) {
  std::lock_guard<std::mutex> guard(mutex_);
  fault_ = fault;
  refuseStatus_ = refuseStatus;
}

std::vector<std::uint8_t> LoggerMemory::flashBytes(std::uint32_t address,
                                                   std::uint32_t length) const {
  std::int64_t epoch;
  int current;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    epoch = epoch_;
    current = current_;
  }
  std::vector<std::uint8_t> out(length, 0xFF);
  std::uint16_t word = 0;
  int cachedWord = -1;  // (block, record, word) of `word`, flattened
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t a = address + i;
    const int block = rule::blockAt(a);
    if (block < 0) continue;
    // Address 135426, for example, is block 1 at offset 258: record 1, word 1, high byte.
    const std::uint32_t offset = a - rule::blockAddress(block);
    const int record = static_cast<int>(offset / rule::kRecordSize);
    const int w = static_cast<int>(offset % rule::kRecordSize) / 2;
    const int key = (block * 16 + record) * 128 + w;
    // Two neighbouring bytes share a word, so the date conversion in recordWord runs once a word,
    // not once a byte.
    if (key != cachedWord) {
      word = rule::recordWord(block, record, w, current, epoch);
      cachedWord = key;
    }
    out[i] = (offset % 2 == 0) ? static_cast<std::uint8_t>(word >> 8)
                               : static_cast<std::uint8_t>(word & 0xFF);
  }
  return out;
}

std::vector<std::uint8_t> LoggerMemory::eepromBytes(std::uint32_t address,
                                                    std::uint32_t length) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::uint8_t> out(length, 0);
  for (std::uint32_t i = 0; i < length && address + i < eeprom_.size(); ++i)
    out[i] = eeprom_[address + i];
  return out;
}

int LoggerMemory::request(const std::string& name, std::uint32_t address, std::uint32_t length) {
  StreamFault fault;
  {
    // The lock is released before the read functions below, which take it themselves. A refusal
    // leaves pending_ as it was.
    std::lock_guard<std::mutex> guard(mutex_);
    fault = fault_;
    if (fault == StreamFault::refuse) return refuseStatus_;
  }
  // A read larger than the whole ring is no read the program makes.
  if (length > rule::kBlocks * rule::kBlockSize) return 2;
  std::vector<std::uint8_t> bytes =
      name == "flashRead.json" ? flashBytes(address, length) : eepromBytes(address, length);
  Pending next;
  // Both faults keep half of the bytes, rounded down (5 become 2), and differ in closeAfter alone.
  if (fault == StreamFault::closeHalfway || fault == StreamFault::stall)
    bytes.resize(bytes.size() / 2);
  next.bytes = std::move(bytes);
  next.closeAfter = fault == StreamFault::closeHalfway;
  std::lock_guard<std::mutex> guard(mutex_);
  // An earlier answer that no stream has taken is replaced.
  pending_ = std::move(next);
  return 0;
}

LoggerMemory::Pending LoggerMemory::takePending() {
  std::lock_guard<std::mutex> guard(mutex_);
  Pending out = std::move(pending_);
  // Moving out the bytes does not clear closeAfter, so the whole struct is reset for the next
  // stream. A stream that finds nothing pending is counted too.
  pending_ = Pending();
  ++streams_;
  return out;
}

int LoggerMemory::streams() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return streams_;
}

}  // namespace tarvo::testing
