// The flash datalog ring and the eeprom of the simulated logger (device/logger_memory_rule.h
// says what they hold), and the bulk reads the desktop program makes of them: a
// "flashRead.json" or "eepReadRaw.json" request with an address and a length is answered with
// status 0 and leaves exactly those bytes for the next stream the device opens. Knobs: refuse
// the reads (a status other than 0), close the stream after half of the bytes, or stall after
// half of them (the stream stays open and sends nothing more). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::testing {

class LoggerMemory {
 public:
  enum class StreamFault { none, refuse, closeHalfway, stall };
  struct ErrorEntry {
    std::uint16_t dateWord;
    std::uint16_t timeWord;
  };
  // What the next stream sends, and whether it then closes.
  struct Pending {
    std::vector<std::uint8_t> bytes;
    bool closeAfter = false;
  };

  LoggerMemory();

  // The current block and the blocks available (the eeprom counters), and the moment of the
  // current block's first record.
  void setCounters(int current, int available);
  void setEpoch(std::int64_t secondsUtc);
  std::int64_t epoch() const;
  int current() const;
  // Entries of the error log table (at most 100; the rest of the table is 0).
  void setErrorLog(const std::vector<ErrorEntry>& entries);
  void setFault(StreamFault fault, int refuseStatus = 5);

  std::vector<std::uint8_t> flashBytes(std::uint32_t address, std::uint32_t length) const;
  std::vector<std::uint8_t> eepromBytes(std::uint32_t address, std::uint32_t length) const;

  // Answers a bulk read request ("flashRead.json", "eepReadRaw.json"): the status to send.
  int request(const std::string& name, std::uint32_t address, std::uint32_t length);
  // The bytes for the stream being opened (taken: a second stream gets nothing).
  Pending takePending();
  // Streams handed out so far.
  int streams() const;

 private:
  void writeWord(std::uint32_t address, std::uint16_t value);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> eeprom_;
  int current_ = 0;
  std::int64_t epoch_ = 0;
  StreamFault fault_ = StreamFault::none;
  int refuseStatus_ = 5;
  Pending pending_;
  int streams_ = 0;
};

}  // namespace tarvo::testing
