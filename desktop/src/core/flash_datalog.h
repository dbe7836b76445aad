// The logger's flash datalog ring, its eeprom and its error log, without widgets: the arithmetic
// from slider positions to flash ranges, the decoding of 256-byte records into datalog lines,
// eeprom word lists, the decoded error log, and the reads over the device stream.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>

namespace brannic {

class TUTarvo;

// ---- the flash ring
constexpr int kFlashBlocks = 6608;
constexpr int kFlashSplitBlock = 2544;
constexpr std::uint32_t kFlashBase = 131072;
constexpr std::uint32_t kFlashUpperBase = 3407872;  // blocks from the split on
constexpr std::uint32_t kFlashBlockSize = 4096;
constexpr int kFlashRecordSize = 256;
constexpr int kFlashRecordsPerBlock = 16;
// One slider position is one block, 32 minutes.
constexpr int kMinutesPerBlock = 32;

// The start address of block `block` by the layout rule.
std::uint32_t FlashBlockAddress(int block);

struct FlashRange {
  int start = 0;
  int length = 0;  // blocks
  std::uint32_t address() const { return FlashBlockAddress(start); }
  std::uint32_t bytes() const { return static_cast<std::uint32_t>(length) * kFlashBlockSize; }
};

// The ranges of a period, counted back from the current block `count`: the upper thumb `upper`
// is the older end. Up to three ranges; a range that would run across block 2544 is split
// there (the blocks behind it lie elsewhere), which never needs a fourth. Unused ranges are
// (0, 0).
struct TFlashRanges {
  int AbsolutStartBlock = 0;
  int AbsolutSlutBlock = 0;
  bool AbsolutStartWrapAround = false;
  bool AbsolutSlutWrapAround = false;
  std::array<FlashRange, 3> range{};
  // The six values start 1, length 1 (bytes), start 2, ... as decimal texts.
  QStringList qlist() const;
};
TFlashRanges CalcFlashRanges(int count, int upper, int lower);

// ---- slider texts: "T:ddd" "S:hh" "M:mm"
QString PositionToDateText(int position);
// Days from characters 3-5, hours 8-9, minutes 12-13 (each 0 when no number).
int DateTextToPosition(const QString& text);
// The answer of the days question: digits and '-' kept, clamped to 0..146, as an edit text.
QString DaysAnswerToDateText(const QString& answer);

// ---- records and word lists
// The datalog line of one 256-byte record: number;date;time;126 signed values each with ';'.
QString FlashRecordLine(int lineNumber, const unsigned char* record);
// Appends a line for every whole record of `bytes` (a shorter rest is ignored), numbered on
// from `nextNumber`, which is advanced. Returns the number of lines added.
int AppendFlashRecords(const QByteArray& bytes, int& nextNumber, QStringList& lines);
// Big-endian unsigned 16-bit words, each in decimal followed by ';'; empty for an odd or zero
// number of bytes.
QString EepromWordList(const QByteArray& bytes);

// ---- the error log
// "Time hh:mm Date dd/mm yyyy Errornumber nn ON|OFF".
QString ErrorEntryText(std::uint16_t dateWord, std::uint16_t timeWord);
// The page's lines for the raw table `s` (';'-closed values: N/2 date words, then the time words
// of the same entries); nothing for an empty table.
QStringList ErrorLogLines(const QString& s, bool includeValues, const QDateTime& now);
// Writes lines with CR LF, 8-bit text. False when not written.
bool SaveTextLines(const QStringList& lines, const QString& path);

// ---- file names
// Letters, digits, '.' and '-' kept, anything else '_'.
QString FileNameSafe(const QString& text);
// <folder>/<prefix><device>_<stamp>.csv, the stamp as DateTimeDigits of `now`.
QString FlashFileName(const QString& folder, const QString& prefix, const QString& device,
                      const QDateTime& now);

// ---- reads over the device stream
// One read's outcome.
struct FlashReadResult {
  bool refused = false;     // the request was not answered with status 0
  bool opened = false;      // the stream opened
  bool incomplete = false;  // the stream gave fewer bytes than asked
  std::uint32_t asked = 0;
  std::uint32_t received = 0;
  int lines = 0;  // datalog lines added
};

class TFlashReader {
 public:
  using Log = std::function<void(const QString&)>;
  TFlashReader(TUTarvo& tarvo, QString device, Log log);

  // Reads `length` bytes of flash at `address` and appends their lines to `lines` (cleared
  // first and numbered from 1 with `newList`, else numbered on). Nothing is read for length 0.
  FlashReadResult ReadFlashDatalog(std::uint32_t address, std::uint32_t length, bool newList,
                                   QStringList& lines);
  // The eeprom word list of `length` bytes at `address`; empty when refused, not opened or
  // incomplete (`result` says which).
  QString ReadEepromRaw(std::uint32_t address, std::uint32_t length,
                        FlashReadResult* result = nullptr);

 private:
  QByteArray streamRead(const QString& request, std::uint32_t address, std::uint32_t length,
                        FlashReadResult& result);

  TUTarvo& tarvo_;
  QString device_;
  Log log_;
};

// The memo lines that describe a computed period (the debug memo of GetFlashData).
QStringList FlashRangeReport(const TFlashRanges& r, int count, int lower, int upper,
                             const QString& startText, const QString& endText);

}  // namespace brannic
