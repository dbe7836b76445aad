/*
 * Keeps the samples of a data log and converts them to and from text. SaveDataLogFile() and
 * DatalogFileLines() both format the raw integers through appendDatalogLine(), so their lines
 * agree, while WriteChartExport() writes the scaled values of chosen channels. Both file writers
 * of a store collect their output in a ChunkWriter, in ISO-8859-1. In the other direction,
 * Utf8Check decides whether bytes are read as UTF-8 or ISO-8859-1 before they are split into
 * lines. Short columns or label lists are tolerated and give 0 or an empty field.
 */
#include "core/datalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/graph_math.h"

namespace brannic {

namespace {

constexpr std::size_t kFlushSize = 1 << 20;

// Appends `text` as ISO-8859-1 ('?' for what it cannot hold).
void appendLatin1(std::string& out, QStringView text) {
  for (const QChar c : text)
    out.push_back(c.unicode() < 256 ? static_cast<char>(c.unicode()) : '?');
}

void appendInt(std::string& out, long long value) {
  // The longest 64-bit number takes 20 characters with its sign. to_chars writes no terminating
  // NUL, so the end comes from result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Two decimals, C locale, with `separator` in place of '.'.
void appendFixed2(std::string& out, double value, char separator) {
  if (std::isnan(value)) return;  // a channel without a value (its graph point is unreadable)
  char buffer[64];
  int n = 0;
  // The bound keeps the product with 100 below 1e17, well inside the range of long long.
  if (std::isfinite(value) && std::fabs(value) < 1e15) {
    // Rounded to cents by integers: as printf does for these magnitudes, and much faster.
    const auto cents = static_cast<long long>(std::llround(value * 100.0));
    const long long whole = (cents < 0 ? -cents : cents) / 100;
    const long long frac = (cents < 0 ? -cents : cents) % 100;
    // The sign is written by hand because the whole part can be 0: -0.05 gives cents = -5, whole =
    // 0 and frac = 5, and so "-0.05". Taking the sign from `whole` would lose it.
    if (cents < 0) buffer[n++] = '-';
    n = static_cast<int>(std::to_chars(buffer + n, buffer + sizeof buffer, whole).ptr - buffer);
    buffer[n++] = separator;
    buffer[n++] = static_cast<char>('0' + frac / 10);
    buffer[n++] = static_cast<char>('0' + frac % 10);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%.2f", value);
    for (int i = 0; i < n; ++i)
      if (buffer[i] == '.') buffer[i] = separator;
  }
  out.append(buffer, static_cast<std::size_t>(n));
}

// A cell of a ';' row: quoted when it holds ';' or '"', inner quotes doubled.
void appendCell(std::string& out, const QString& cell) {
  if (!cell.contains(QLatin1Char(';')) && !cell.contains(QLatin1Char('"'))) {
    appendLatin1(out, cell);
    return;
  }
  // For example, the cell a;b"c is written as "a;b""c".
  out.push_back('"');
  for (const QChar c : cell) {
    if (c == QLatin1Char('"')) out.push_back('"');
    out.push_back(c.unicode() < 256 ? static_cast<char>(c.unicode()) : '?');
  }
  out.push_back('"');
}

// A file written in chunks, with the file system's error text kept.
class ChunkWriter {
 public:
  // Opening empties an existing file. If it fails, ok_ stays false, the later flushes only discard
  // their data, and the error comes out in finish().
  explicit ChunkWriter(const QString& path) : file_(path) {
    ok_ = file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The extra 4096 bytes let the row that crosses the threshold fit without a new allocation, as
    // long as it is not longer than that.
    buffer_.reserve(kFlushSize + 4096);
  }
  std::string& buffer() { return buffer_; }
  void maybeFlush() {
    if (buffer_.size() >= kFlushSize) flush();
  }
  // Must be called at the end: there is no destructor that writes the rest of the buffer. The
  // error text is read before close(), which may reset it.
  bool finish(QString* error) {
    flush();
    if (ok_) ok_ = file_.flush();
    if (!ok_ && error) *error = file_.errorString();
    file_.close();
    return ok_;
  }

 private:
  // A short write counts as a failure. The buffer is emptied even then, so a long export to a full
  // disk does not keep growing in memory.
  void flush() {
    if (ok_ && !buffer_.empty())
      ok_ = file_.write(buffer_.data(), static_cast<qint64>(buffer_.size())) ==
            static_cast<qint64>(buffer_.size());
    buffer_.clear();
  }
  QFile file_;
  std::string buffer_;
  bool ok_ = false;
};

// An index past the end gives empty text. A negative channel number cast to size_t becomes huge
// and lands here as well.
QString textAt(const QStringList& list, std::size_t i) {
  return i < static_cast<std::size_t>(list.size()) ? list[static_cast<qsizetype>(i)] : QString();
}

void appendDatalogLine(std::string& out, const DatalogStore& store, std::size_t i) {
  appendInt(out, static_cast<long long>(i) + 1);
  out.push_back(';');
  if (i < static_cast<std::size_t>(store.GraphDataLabelsDateText.size()))
    appendLatin1(out, store.GraphDataLabelsDateText[static_cast<qsizetype>(i)]);
  out.push_back(';');
  if (i < static_cast<std::size_t>(store.GraphDataLabelsTimeText.size()))
    appendLatin1(out, store.GraphDataLabelsTimeText[static_cast<qsizetype>(i)]);
  out.push_back(';');
  for (std::size_t c = 0; c < store.DataLogRawData.size(); ++c) {
    appendInt(out, store.raw(c, i));
    out.push_back(';');
  }
}

// One value for the whole process, changed through DecimalSeparatorScope.
QChar g_decimalSeparator = QLatin1Char('.');

// A strict UTF-8 check that can run over chunks: `pending` is the number of continuation bytes
// still expected, `min` the smallest code point the running sequence may encode.
class Utf8Check {
 public:
  // All state is in members, so a character split between two calls is still judged as one. Once a
  // byte is invalid, the rest is ignored.
  void feed(const char* data, qsizetype size) {
    for (qsizetype i = 0; i < size && valid_; ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      if (b > 127) high_ = true;
      if (pending_) {
        if ((b & 0xC0) != 0x80) {
          valid_ = false;
          break;
        }
        // Each continuation byte adds six bits: C3 A4 gives 3, then 3 * 64 + 0x24 = 0xE4.
        code_ = (code_ << 6) | (b & 0x3F);
        // At the last byte the code point is judged. Overlong forms fail (E0 80 80 gives 0, below
        // 0x800), as do surrogates and values above 0x10FFFF (F4 90 80 80 gives 0x110000).
        if (--pending_ == 0 &&
            (code_ < min_ || code_ > 0x10FFFF || (code_ >= 0xD800 && code_ <= 0xDFFF)))
          valid_ = false;
      } else if (b >= 0xC2 && b <= 0xDF) {
        // The range starts at C2 because C0 and C1 could only encode values below 0x80, which are
        // overlong.
        pending_ = 1, code_ = b & 0x1F, min_ = 0x80;
      } else if (b >= 0xE0 && b <= 0xEF) {
        pending_ = 2, code_ = b & 0x0F, min_ = 0x800;
      } else if (b >= 0xF0 && b <= 0xF4) {
        pending_ = 3, code_ = b & 0x07, min_ = 0x10000;
      } else if (b > 127) {
        // A continuation byte without a lead byte, or a byte that cannot start a sequence.
        valid_ = false;
      }
    }
  }
  // Valid UTF-8 that holds a byte above 127.
  bool isUtf8() const { return valid_ && high_ && pending_ == 0; }

 private:
  bool valid_ = true;
  bool high_ = false;
  int pending_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t min_ = 0;
};

}  // namespace

void DatalogStore::clear(int channels) {
  DatalogCount = 0;
  GraphDataLabelsDateText.clear();
  GraphDataLabelsTimeText.clear();
  // Leaves one empty column per channel; a negative count is taken as 0.
  DataLogRawData.assign(static_cast<std::size_t>(std::max(0, channels)), {});
  DataLogDataValues.assign(static_cast<std::size_t>(std::max(0, channels)), {});
}

// Channel 0 sets the count for all. Other channels may be shorter, so WriteChartExport() checks
// every column before reading it.
std::int64_t DatalogStore::sampleCount() const {
  return DataLogDataValues.empty() ? 0 : static_cast<std::int64_t>(DataLogDataValues[0].size());
}

// The first three fields are number, date and time; each one after them is a column, so five
// fields give two columns. The number of columns follows the line stored last. DatalogCount and
// the label lists are not touched, so the caller has to keep them in step.
void DatalogStore::storeRawLine(std::uint32_t index, const QStringList& fields) {
  const std::size_t columns = fields.size() > 3 ? static_cast<std::size_t>(fields.size() - 3) : 0;
  DataLogRawData.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    auto& column = DataLogRawData[c];
    // `index` counts from 0. Lines skipped before it are filled with 0.
    if (column.size() < static_cast<std::size_t>(index) + 1) column.resize(index + 1, 0);
    column[index] = LenientInteger(fields[static_cast<qsizetype>(c + 3)]);
  }
}

// Reading outside the stored data gives 0, so appendDatalogLine() can write columns of different
// lengths.
std::int32_t DatalogStore::raw(std::size_t column, std::size_t line) const {
  if (column >= DataLogRawData.size()) return 0;
  const auto& values = DataLogRawData[column];
  return line < values.size() ? values[line] : 0;
}

// `values` is the already joined rest of the line and goes in unchanged, so its own ';' become
// field separators.
QString MakeDatalogLine(std::uint32_t number, const QString& date, const QString& time,
                        const QString& values) {
  return QString::number(number) + QLatin1Char(';') + date + QLatin1Char(';') + time +
         QLatin1Char(';') + values;
}

QStringList SplitDatalogFields(const QString& line) { return line.split(QLatin1Char(';')); }

// The read list lines are joined without a separator, since the header has to stay on one line of
// the file.
QString CreateDatalogHeader(const QStringList& readListLines, const QString& profilePath) {
  return HeaderStartMarker() + readListLines.join(QString()) + profilePath +
         QStringLiteral("[HeaderEnd]");
}

bool SaveDataLogFile(const QString& path, const DatalogStore& store, const QString& header,
                     QString* error) {
  const QFileInfo info(path);
  // mkdir creates only the last directory of the path, so its parent must exist. Its result is not
  // needed here: if the directory is missing, opening the file fails and finish() reports it.
  if (!info.dir().exists()) QDir().mkdir(info.absolutePath());
  ChunkWriter writer(path);
  std::string& out = writer.buffer();
  // DatalogCount alone decides how many lines are written, not the length of the columns.
  for (std::size_t i = 0; i < store.DatalogCount; ++i) {
    appendDatalogLine(out, store, i);
    out.append("\r\n");
    writer.maybeFlush();
  }
  appendLatin1(out, header);
  out.append("\r\n");
  return writer.finish(error);
}

// Gives the lines SaveDataLogFile() writes, without line ends and with the header last. Decoding
// as Latin-1 loses nothing, because the line was built in that encoding; the header is added as it
// is and is reduced to Latin-1 only when it is encoded.
QStringList DatalogFileLines(const DatalogStore& store, const QString& header) {
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(store.DatalogCount) + 1);
  std::string line;
  for (std::size_t i = 0; i < store.DatalogCount; ++i) {
    line.clear();
    appendDatalogLine(line, store, i);
    lines << QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  }
  lines << header;
  return lines;
}

bool CanExportChart(const DatalogStore& store, const ChartExport& what) {
  (void)what;
  return store.sampleCount() > 0;
}

bool WriteChartExport(const QString& path, const DatalogStore& store, const ChartExport& what,
                      QChar decimalSeparator, QString* error) {
  // The separator must be a Latin-1 character; toLatin1() gives 0 for others.
  const char separator = decimalSeparator.toLatin1();
  const std::size_t columns = 1 + what.channels.size();
  const auto lines = static_cast<std::size_t>(store.sampleCount());
  ChunkWriter writer(path);
  std::string& out = writer.buffer();
  // Row 0: "LogStartDate", then start date, "Profile" and the profile path where columns exist.
  const QString row0[] = {QStringLiteral("LogStartDate"), what.logStartDate,
                          QStringLiteral("Profile"), what.profilePath};
  // The first row is as wide as the table: with one channel it ends after the start date, from
  // three channels on it holds the profile path, and columns past the fourth stay empty.
  for (std::size_t c = 0; c < columns; ++c) {
    if (c) out.push_back(';');
    if (c < 4) appendCell(out, row0[c]);
  }
  out.append("\r\n");
  appendCell(out, QStringLiteral("Time"));
  for (const int channel : what.channels) {
    out.push_back(';');
    appendCell(out, textAt(what.channelNames, static_cast<std::size_t>(channel)));
  }
  out.append("\r\n");
  for (std::size_t i = 0; i < lines; ++i) {
    if (i < static_cast<std::size_t>(store.GraphDataLabelsTimeText.size()))
      appendCell(out, store.GraphDataLabelsTimeText[static_cast<qsizetype>(i)]);
    // The ';' is written even where a channel has no sample, so later channels keep their column.
    for (const int channel : what.channels) {
      out.push_back(';');
      const auto ch = static_cast<std::size_t>(channel);
      if (ch < store.DataLogDataValues.size() && i < store.DataLogDataValues[ch].size()) {
        // A ',' decimal needs no quoting: only ';' and '"' do.
        appendFixed2(out, store.DataLogDataValues[ch][i], separator);
      }
    }
    out.append("\r\n");
    writer.maybeFlush();
  }
  return writer.finish(error);
}

QChar DecimalSeparator() { return g_decimalSeparator; }

DecimalSeparatorScope::DecimalSeparatorScope(QChar separator) { g_decimalSeparator = separator; }
// Goes back to '.' and not to the value before, so scopes must not be nested.
DecimalSeparatorScope::~DecimalSeparatorScope() { g_decimalSeparator = QLatin1Char('.'); }

QString DecodeDatalogText(const QByteArray& bytes) {
  Utf8Check check;
  check.feed(bytes.constData(), bytes.size());
  // Pure ASCII is not reported as UTF-8 and takes the Latin-1 way, which gives the same text.
  return check.isUtf8() ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

// "a\r\nb\n\nc" gives a, b, an empty line and c. A line end at the very end of the text adds no
// empty line after it.
QStringList SplitTextLines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
    lines << text.mid(start, i - start);
    if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) ++i;
    start = i + 1;
  }
  if (start < n) lines << text.mid(start);
  return lines;
}

// Reads the file twice, first to choose the decoding and then to split it. `lines` is cleared only
// after the first pass and the seek, so when opening or seeking fails the caller's list is
// unchanged.
bool ReadTextFileLines(const QString& path, QStringList& lines, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  // First pass: which decoding (the file is never held whole as bytes and text at once).
  Utf8Check check;
  for (QByteArray chunk; !(chunk = file.read(1 << 20)).isEmpty();)
    check.feed(chunk.constData(), chunk.size());
  const bool utf8 = check.isUtf8();
  if (!file.seek(0)) {
    if (error) *error = file.errorString();
    return false;
  }
  lines.clear();
  // Lines end at LF, CR LF or a lone CR.
  QByteArray pending;
  // Decodes whole lines and not chunks, so a UTF-8 character split between two chunks is complete
  // again when it gets here.
  auto addLine = [&](const char* begin, qsizetype size) {
    lines << (utf8 ? QString::fromUtf8(begin, size) : QString::fromLatin1(begin, size));
  };
  bool lastWasCr = false;
  for (QByteArray chunk; !(chunk = file.read(1 << 20)).isEmpty();) {
    const char* data = chunk.constData();
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
      const char c = data[i];
      if (c == '\n' && lastWasCr && i == start && pending.isEmpty()) {
        // The LF of a CR LF split across chunks or right after a CR.
        start = i + 1;
        lastWasCr = false;
        continue;
      }
      lastWasCr = false;
      if (c != '\n' && c != '\r') continue;
      // A line that lies within one chunk is decoded in place; `pending` holds only the beginning
      // of a line that started in an earlier chunk.
      if (pending.isEmpty()) {
        addLine(data + start, i - start);
      } else {
        pending.append(data + start, i - start);
        addLine(pending.constData(), pending.size());
        pending.clear();
      }
      if (c == '\r') {
        if (i + 1 < chunk.size()) {
          if (data[i + 1] == '\n') ++i;
        } else {
          // The CR is the last byte of the chunk, so whether an LF belongs to it shows only in the
          // next one. Without this flag that LF would add an empty line.
          lastWasCr = true;
        }
      }
      start = i + 1;
    }
    // Keeps the unfinished line for the next chunk; after a line end at the chunk's last byte this
    // appends nothing.
    pending.append(data + start, chunk.size() - start);
  }
  // The last line may lack a line end. If the file ends with one, `pending` is empty and no extra
  // line is added, as in SplitTextLines().
  if (!pending.isEmpty()) addLine(pending.constData(), pending.size());
  return true;
}

// Every line gets CR LF, the last one too, and characters outside Latin-1 become '?'.
QByteArray EncodeLines(const QStringList& lines) {
  std::string out;
  for (const QString& line : lines) {
    appendLatin1(out, line);
    out.append("\r\n");
  }
  return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

bool WriteLinesFile(const QString& path, const QStringList& lines, QString* error) {
  QFile file(path);
  const QByteArray bytes = EncodeLines(lines);
  // The flush is part of the test because write() may only fill a buffer, so a full disk can show
  // up as late as here.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace brannic
