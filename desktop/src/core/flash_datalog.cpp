/*
 * Turns a period of the flash ring into address ranges, reads them from the device and writes them
 * out as text lines. CalcFlashRanges counts back from the current block and cuts the period where
 * the ring wraps and where the address layout changes. TFlashReader then sends a request, starts
 * the stream, collects the bytes and stops it, in that order. Whole records become ';' lines
 * numbered on across reads, while eeprom bytes become a plain word list. The error log functions
 * work on a text table they are handed and need no stream.
 */
#include "core/flash_datalog.h"

#include <QFile>
#include <QLocale>
#include <algorithm>
#include <vector>

#include "core/datetime_utils.h"
#include "core/tarvo.h"
#include "core/vexhal.h"

namespace brannic {

namespace {
// High byte first: 0x12 0x34 gives 4660. The pointer must be unsigned char, since a signed byte of
// 0x80 or more would be sign-extended and spoil the upper bits.
std::uint16_t wordAt(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

QString twoDigits(unsigned value) { return QString::number(value).rightJustified(2, '0'); }

// Splits a range of the ring at the block where the layout changes.
void addSplit(std::vector<FlashRange>& out, int start, int length) {
  // Both tests are strict: a range that ends exactly at block 2544 or starts on it lies on one
  // side and stays whole. Blocks 2000 to 2999 become (2000, 544) and (2544, 456).
  if (start < kFlashSplitBlock && start + length > kFlashSplitBlock) {
    out.push_back({start, kFlashSplitBlock - start});
    out.push_back({kFlashSplitBlock, start + length - kFlashSplitBlock});
  } else {
    out.push_back({start, length});
  }
}

// Reads `count` characters at `from`, counted from 0. "1__" gives 1, and a part that is blank, not
// a number or past the end of the text gives 0.
int numberAt(const QString& text, int from, int count) {
  bool ok = false;
  // The edit's mask shows unfilled places as '_'.
  const int value = text.mid(from, count).remove('_').trimmed().toInt(&ok);
  return ok ? value : 0;
}
}  // namespace

std::uint32_t FlashBlockAddress(int block) {
  const auto b = static_cast<std::uint32_t>(block);
  // The upper base is also added to the full block number, not to the distance from the split.
  // Block 2543 lies at 10547200 and block 2544 at 13828096, so the addresses jump there and one
  // read must not run across it.
  return (block < kFlashSplitBlock ? kFlashBase : kFlashUpperBase) + b * kFlashBlockSize;
}

// The list has six texts whatever the period: an unused range adds its address for block 0,
// "131072", and the length "0".
QStringList TFlashRanges::qlist() const {
  QStringList out;
  for (const FlashRange& r : range)
    out << QString::number(r.address()) << QString::number(r.bytes());
  return out;
}

// Start is inclusive and end exclusive. With count 100, upper 150 and lower 50 the start wraps to
// 6608 - 50 = 6558 and the end is 50, which gives the ranges (6558, 50) and (0, 50), oldest first.
TFlashRanges CalcFlashRanges(int count, int upper, int lower) {
  TFlashRanges r;
  // A thumb equal to `count` does not wrap: it lands on block 0.
  r.AbsolutStartWrapAround = upper > count;
  r.AbsolutSlutWrapAround = lower > count;
  r.AbsolutStartBlock = r.AbsolutStartWrapAround ? kFlashBlocks - (upper - count) : count - upper;
  r.AbsolutSlutBlock = r.AbsolutSlutWrapAround ? kFlashBlocks - (lower - count) : count - lower;
  const int start = r.AbsolutStartBlock, end = r.AbsolutSlutBlock;
  std::vector<FlashRange> parts;
  // With both ends wrapped the stretch is contiguous again: count 100, upper 300 and lower 200
  // give blocks 6408 to 6507, a length of 100.
  if (!r.AbsolutStartWrapAround || r.AbsolutSlutWrapAround) {
    // One stretch of the ring (split at 2544 when it runs across it).
    addSplit(parts, start, end - start);
  } else if (start >= kFlashSplitBlock) {
    addSplit(parts, start, kFlashBlocks - start);
    addSplit(parts, 0, end);
  } else {
    // The start wrapped but lies below the split, so the stretch up to the ring's end covers the
    // split and is cut there before the part from block 0 follows.
    parts.push_back({start, kFlashSplitBlock - start});
    parts.push_back({kFlashSplitBlock, kFlashBlocks - kFlashSplitBlock});
    addSplit(parts, 0, end);
  }
  // A zero-length range is no range; at most three remain (a wrapping start below 2544 means
  // the end lies below 2544 too).
  int used = 0;
  for (const FlashRange& p : parts)
    if (p.length > 0 && used < 3) r.range[used++] = p;
  return r;
}

// Position 49 is 49 * 32 = 1568 minutes, shown as "T:001S:02M:08". The zero padding keeps each
// part at the fixed place where DateTextToPosition looks for it.
QString PositionToDateText(int position) {
  const int minutes = kMinutesPerBlock * position;
  return QString::asprintf("T:%.3dS:%.2dM:%.2d", minutes / 1440, (minutes % 1440) / 60,
                           minutes % 60);
}

int DateTextToPosition(const QString& text) {
  // Characters 3-5, 8-9 and 12-13 counted from 1.
  const int days = numberAt(text, 2, 3), hours = numberAt(text, 7, 2),
            minutes = numberAt(text, 11, 2);
  // Integer division rounds down to a whole block: one hour is 60 / 32 = 1 position, which
  // PositionToDateText shows as 32 minutes.
  return (days * 1440 + hours * 60 + minutes) / kMinutesPerBlock;
}

QString DaysAnswerToDateText(const QString& answer) {
  bool ok = false;
  int days = KeepDigits(answer).toInt(&ok);
  if (!ok || days < 0) days = 0;
  // 146 whole days are 6570 positions, the last full day count that fits the ring's 6608 blocks;
  // 147 days would need 6615.
  days = std::min(days, 146);
  return QStringLiteral("T:") + QString::number(days) + "S:00" + "M:00";
}

// `record` must point to 256 readable bytes; nothing here checks it. Words 0 and 1 are the date
// and time, and word w from 2 on lands in field w + 1, so the first value is field 3, the
// numbering GraphPoint::column uses.
QString FlashRecordLine(int lineNumber, const unsigned char* record) {
  QString line;
  // 126 values of at most seven characters ("-32768;") take 882, so a line is built with little or
  // no reallocation.
  line.reserve(900);
  line += QString::number(lineNumber);
  line += ';';
  line += PackedDateToText(wordAt(record));
  line += ';';
  line += PackedTimeToText(wordAt(record + 2));
  line += ';';
  for (int w = 2; w < kFlashRecordSize / 2; ++w) {
    // The cast makes the word signed: 0xFFFF is written as -1. ScaleRawValue turns it back into
    // 65535 for graph points of an unsigned type.
    line += QString::number(static_cast<std::int16_t>(wordAt(record + 2 * w)));
    line += ';';
  }
  return line;
}

int AppendFlashRecords(const QByteArray& bytes, int& nextNumber, QStringList& lines) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
  // 600 bytes hold two records; the remaining 88 bytes are dropped, not carried over to the next
  // call.
  const qsizetype whole = bytes.size() / kFlashRecordSize;
  for (qsizetype i = 0; i < whole; ++i)
    lines << FlashRecordLine(nextNumber++, data + i * kFlashRecordSize);
  return static_cast<int>(whole);
}

QString EepromWordList(const QByteArray& bytes) {
  // An odd length cannot be cut into words, so the whole answer is rejected instead of losing its
  // last byte.
  if (bytes.isEmpty() || bytes.size() % 2 != 0) return {};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
  QString out;
  // A word takes at most six characters ("65535;") for two bytes, hence three per byte.
  out.reserve(bytes.size() * 3);
  for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
    out += QString::number(wordAt(data + i));
    out += ';';
  }
  return out;
}

// The date word holds the year since 2000 in bits 0-6, the day in 7-11 and the month in 12-15. The
// time word holds the state in bit 0, the number in bits 1-6 and the time in steps of five minutes
// above. 14232 and 16271 read as "Time 10:35 Date 15/03 2024 Errornumber 07 ON". Ranges are not
// checked, so a zero date word shows as 00/00 2000.
QString ErrorEntryText(std::uint16_t dateWord, std::uint16_t timeWord) {
  const unsigned m = (timeWord >> 7) * 5u;
  const unsigned year = 2000 + (dateWord & 0x7F);
  const unsigned day = (dateWord >> 7) & 0x1F;
  const unsigned month = dateWord >> 12;
  const unsigned number = (timeWord >> 1) & 0x3F;
  return QStringLiteral("Time ") + twoDigits(m / 60) + ':' + twoDigits(m % 60) + ' ' + "Date " +
         twoDigits(day) + '/' + twoDigits(month) + ' ' +
         QString::number(year).rightJustified(4, '0') + ' ' + "Errornumber " + twoDigits(number) +
         ' ' + ((timeWord & 1) ? "ON" : "OFF");
}

QStringList ErrorLogLines(const QString& s, bool includeValues, const QDateTime& now) {
  QStringList lines;
  if (s.isEmpty()) return lines;
  QStringList values;
  SplitList(s, values);
  const QLocale locale = QLocale::system();
  lines << locale.toString(now.date(), QLocale::ShortFormat) + ' ' +
               locale.toString(now.time(), QLocale::LongFormat);
  // The first half holds the dates and the second half the times: of four values, entry 1 uses
  // values 0 and 2. With an odd count the last value is ignored.
  const int entries = static_cast<int>(values.size()) / 2;
  auto word = [&values](int i) {
    bool ok = false;
    const int v = values.at(i).trimmed().toInt(&ok);
    // Text that is no integer counts as 0, and a larger number keeps only its low 16 bits.
    return static_cast<std::uint16_t>(ok ? v : 0);
  };
  for (int i = 0; i < entries; ++i) {
    const std::uint16_t date = word(i), time = word(entries + i);
    if (includeValues)
      lines << QStringLiteral("DataValues for calculation -> MoDy ") + QString::number(date) +
                   " MinErr " + QString::number(time);
    lines << QStringLiteral("Number") + QString::number(i + 1) + ' ' + ErrorEntryText(date, time);
  }
  return lines;
}

bool SaveTextLines(const QStringList& lines, const QString& path) {
  QFile file(path);
  // Opened without the Text flag, so the "\r\n" added below reaches the file unchanged on every
  // platform. An existing file is emptied at once, and a failed write leaves what was written so
  // far.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const QString& line : lines) {
    const QByteArray bytes = (line + "\r\n").toLatin1();
    if (file.write(bytes) != bytes.size()) return false;
  }
  return true;
}

// Replaces character by character, so the length stays the same and different texts can give the
// same name: "a b" and "a_b" both become "a_b". Only ASCII letters and digits count, so accented
// letters become '_' too.
QString FileNameSafe(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      u == '.' || u == '-';
    if (!keep) c = '_';
  }
  // A name made only of dots would leave the folder.
  if (!out.isEmpty() && out.count('.') == out.size()) out.fill('_');
  return out;
}

// Only the device part passes through FileNameSafe; folder and prefix go in as given. An empty
// folder gives a name without a directory part.
QString FlashFileName(const QString& folder, const QString& prefix, const QString& device,
                      const QDateTime& now) {
  QString dir = folder;
  if (!dir.isEmpty() && !dir.endsWith('/')) dir += '/';
  return dir + prefix + FileNameSafe(device) + '_' + DateTimeDigits(now) + ".csv";
}

// The reader keeps a reference to `tarvo`, which must outlive it.
TFlashReader::TFlashReader(TUTarvo& tarvo, QString device, Log log)
    : tarvo_(tarvo), device_(std::move(device)), log_(std::move(log)) {
  // Calling an empty std::function throws, so a missing log becomes one that does nothing and the
  // reads can log without checking.
  if (!log_) log_ = [](const QString&) {};
}

// Shared by both reads. The request tells the device what to stream, so it must be answered with
// status 0 before the stream is started. A refusal returns early, with neither a start nor a stop.
QByteArray TFlashReader::streamRead(const QString& request, std::uint32_t address,
                                    std::uint32_t length, FlashReadResult& result) {
  result.asked = length;
  const QString reply = tarvo_.SendQuery(device_, request, TUTarvo::FormatRWData(address, length));
  const int status = tarvo_.getResponseStatus(reply);
  if (status != 0) {
    result.refused = true;
    // Only a refused flash read is logged here; for the eeprom request the caller learns of it
    // through `refused`.
    if (request == QLatin1String("flashRead.json"))
      log_(QStringLiteral("Stream preperation error: ") + QString::number(status));
    return {};
  }
  log_(QStringLiteral("Preperation Success"));
  log_(QStringLiteral("Starting Stream..."));
  QByteArray bytes;
  if (tarvo_.StartStream(device_)) {
    result.opened = true;
    log_(QStringLiteral("Stream Started"));
    log_(QStringLiteral("Reading Stream..."));
    bytes = tarvo_.ReadStream(length);
    if (tarvo_.streamIncomplete()) {
      // What arrived before the stream broke is kept; nothing is made up for the rest.
      if (bytes.isEmpty()) bytes = tarvo_.partialRead();
      result.incomplete = true;
    }
    result.received = static_cast<std::uint32_t>(bytes.size());
    log_(QStringLiteral("Done Reading"));
    if (result.incomplete)
      log_(QStringLiteral("Read incomplete: %1 of %2 bytes received")
               .arg(result.received)
               .arg(result.asked));
  } else {
    // A stream that never opened counts as incomplete as well, which keeps ReadEepromRaw from
    // evaluating the empty answer.
    result.incomplete = true;
  }
  // Runs after a failed start too, so every accepted request ends with a stop.
  tarvo_.StopStream();
  return bytes;
}

// Several ranges can go into one list: pass `newList` for the first and not for the others. After
// an incomplete read the whole records that arrived are still added, so check `incomplete` as well
// as `lines`.
FlashReadResult TFlashReader::ReadFlashDatalog(std::uint32_t address, std::uint32_t length,
                                               bool newList, QStringList& lines) {
  FlashReadResult result;
  if (newList) lines.clear();
  int next = 1;
  if (!lines.isEmpty()) {
    bool ok = false;
    const int last = lines.last().section(';', 0, 0).toInt(&ok);
    // Numbering follows the last line: after "17;..." comes 18. If that line does not start with a
    // number, the count of lines is used instead.
    next = ok ? last + 1 : static_cast<int>(lines.size()) + 1;
  }
  // Comes after the clearing above, so length 0 with `newList` still empties the list.
  if (length == 0) return result;
  log_(QStringLiteral("Preparing Stream..."));
  const QByteArray bytes = streamRead(QStringLiteral("flashRead.json"), address, length, result);
  result.lines = AppendFlashRecords(bytes, next, lines);
  return result;
}

QString TFlashReader::ReadEepromRaw(std::uint32_t address, std::uint32_t length,
                                    FlashReadResult* out) {
  FlashReadResult result;
  QString words;
  if (length != 0) {
    log_(QStringLiteral("Preparing Stream... Read Eeprom values"));
    log_(QStringLiteral("Read Address: ") + QString::number(address));
    log_(QStringLiteral("Read Length: ") + QString::number(length));
    const QByteArray bytes = streamRead(QStringLiteral("eepReadRaw.json"), address, length, result);
    // An incomplete read is not evaluated: its words would be taken for the device's.
    if (!result.refused && !result.incomplete) words = EepromWordList(bytes);
    if (result.opened) log_(QStringLiteral("Stream is Closed now "));
  }
  // Filled on every path; with length 0 the caller gets the default result, with no flag set.
  if (out) *out = result;
  return words;
}

QStringList FlashRangeReport(const TFlashRanges& r, int count, int lower, int upper,
                             const QString& startText, const QString& endText) {
  QStringList l;
  l << QStringLiteral("-----------------FC count Entry--------------------------");
  l << QStringLiteral("Slider L: ") + QString::number(lower) + " -> " + startText;
  l << QStringLiteral("Slider H: ") + QString::number(upper) + " -> " + endText;
  l << QStringLiteral("CurrentLogBlock: ") + QString::number(count);
  l << QStringLiteral("AbsolutStartBlock: ") + QString::number(r.AbsolutStartBlock);
  l << QStringLiteral("AbsolutSlutBlock: ") + QString::number(r.AbsolutSlutBlock);
  // All three ranges are printed, used or not. An unused one shows start 0 and length 0, and below
  // it the address 131072 with 0 bytes.
  for (int i = 0; i < 3; ++i) {
    l << QStringLiteral("BlockNumberStart%1: %2").arg(i + 1).arg(r.range[i].start);
    l << QStringLiteral("BlockNumberLength%1: %2").arg(i + 1).arg(r.range[i].length);
  }
  l << QStringLiteral("-----------------Adress----------------------------------");
  for (int i = 0; i < 3; ++i) {
    l << QStringLiteral("BlockAdrStart%1: %2").arg(i + 1).arg(r.range[i].address());
    l << QStringLiteral("BlockAdrLength%1: %2").arg(i + 1).arg(r.range[i].bytes());
  }
  l << QStringLiteral("-----------------End-------------------------------------");
  return l;
}

}  // namespace brannic
