// The decoders of the logger's flash and eeprom bytes on random byte arrays of random lengths:
// one line per whole record, one word per byte pair, one error entry per date and time word.
// The bytes are copied into a block of exactly their size so that a read past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/flash_datalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const QByteArray bytes = QByteArray::fromRawData(exact.get(), static_cast<qsizetype>(size));

  QStringList lines;
  int next = 1;
  const int added = brannic::AppendFlashRecords(bytes, next, lines);
  if (added != static_cast<int>(size / 256) || lines.size() != added || next != added + 1)
    std::abort();
  for (const QString& line : lines)
    if (line.count(';') != 129) std::abort();

  const QString words = brannic::EepromWordList(bytes);
  const qsizetype expected = (size % 2 == 0) ? static_cast<qsizetype>(size / 2) : 0;
  if (words.count(';') != expected) std::abort();

  const QStringList page = brannic::ErrorLogLines(words, true, QDateTime());
  if (!words.isEmpty() && page.size() != 1 + 2 * (expected / 2)) std::abort();
  // The raw bytes as a table text too: whatever its values, decoding stays in bounds.
  brannic::ErrorLogLines(QString::fromLatin1(bytes), false, QDateTime());
  return 0;
}
