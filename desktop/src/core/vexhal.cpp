/*
 * Turns device data and settings into text and back: semicolon-separated lists, a grid of strings,
 * bit strings, decimal numbers, a 16-bit CRC, and the paths of the configuration files.
 * ReadDelimited and WriteDelimited are the base of the list functions, of filling a grid and of
 * saving it. A raw setpoint value passes through ParseDecimal, is shifted and scaled by two fields
 * of its setpoint row, and is rounded by FixedText; FormatValueWithUnit can then add a unit. Apart
 * from the grid's own cells, the only lasting state is the CRC tables, which stay constant once
 * built.
 */
#include "core/vexhal.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"

namespace brannic {

// Both size setters leave every row with exactly columns_ cells, which cell and setCell rely on
// when they index a row after checking only columns_. A negative count is taken as zero, and
// shrinking discards the text.
void StringGrid::setRowCount(int rows) {
  rows_.resize(static_cast<std::size_t>(std::max(0, rows)));
  for (auto& row : rows_)
    while (row.size() < columns_) row << QString();
}

void StringGrid::setColumnCount(int columns) {
  columns_ = std::max(0, columns);
  for (auto& row : rows_) {
    while (row.size() < columns_) row << QString();
    while (row.size() > columns_) row.removeLast();
  }
}

QString StringGrid::cell(int column, int row) const {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columns_) return {};
  return rows_[static_cast<std::size_t>(row)][column];
}

// Writes outside the grid are dropped and never enlarge it, so the caller must set the size first.
void StringGrid::setCell(int column, int row, const QString& text) {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columns_) return;
  rows_[static_cast<std::size_t>(row)][column] = text;
}

QStringList StringGrid::row(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return rows_[static_cast<std::size_t>(row)];
}

// Quotes have a meaning only at the start of a field; there they protect semicolons: a;"b;c" gives
// a and b;c. An opening quote that is never closed takes the rest of the text. Empty text gives no
// fields at all, not one empty field.
QStringList ReadDelimited(const QString& text) {
  QStringList fields;
  if (text.isEmpty()) return fields;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (true) {
    QString field;
    if (i < n && text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          // A doubled quote inside a quoted field stands for one quote character; a single one
          // ends the quoted part.
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // Anything between the closing quote and the next ';' belongs to the field.
      while (i < n && text[i] != ';') field += text[i++];
    } else {
      const qsizetype end = text.indexOf(';', i);
      const qsizetype stop = end < 0 ? n : end;
      field = text.mid(i, stop - i);
      i = stop;
    }
    fields << field;
    if (i >= n) break;
    ++i;  // the ';'
    // A semicolon at the very end still opens a last, empty field, so "a;" has two fields. Without
    // this the loop would lose it.
    if (i >= n) {
      fields << QString();
      break;
    }
  }
  return fields;
}

// Quotes are added only where ReadDelimited needs them: a field a"b is written as "a""b". A list
// holding a single empty field becomes empty text, which reads back as no fields.
QString WriteDelimited(const QStringList& fields) {
  QStringList out;
  out.reserve(fields.size());
  for (const QString& field : fields) {
    if (field.contains(';') || field.contains('"')) {
      QString quoted = field;
      quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
      out << '"' + quoted + '"';
    } else {
      out << field;
    }
  }
  return out.join(';');
}

QString GetListField(const QString& listText, int index) {
  const QStringList fields = ReadDelimited(listText);
  if (index < 0 || index >= fields.size()) return {};
  return fields[index];
}

// An index outside the list returns "0" in place of a list and adds no field. The whole list is
// rewritten, so quotes that are not needed disappear from the other fields too.
QString SetListField(const QString& value, const QString& listText, int index) {
  QStringList fields = ReadDelimited(listText);
  if (index < 0 || index >= fields.size()) return QStringLiteral("0");
  fields[index] = value;
  return WriteDelimited(fields);
}

// Here the semicolon ends an item instead of separating two: "a;b;" gives a and b, and text after
// the last semicolon is not taken. Quotes have no meaning.
void SplitList(const QString& text, QStringList& list) {
  list.clear();
  qsizetype start = 0;
  while (true) {
    const qsizetype end = text.indexOf(';', start);
    if (end < 0) break;
    list << text.mid(start, end - start);
    start = end + 1;
  }
}

// Sorts the caller's list in place, and column 0 holds the position after sorting: "b;2" and "a;1"
// become the rows 0,a,1 and 1,b,2. An empty list leaves the grid as it was, and the column count
// never shrinks.
void ListToGrid(QStringList& list, StringGrid& grid) {
  list.sort();
  if (list.isEmpty()) return;
  std::vector<QStringList> rows;
  int widest = grid.columnCount();
  for (int i = 0; i < list.size(); ++i) {
    QStringList cells = ReadDelimited(list[i]);
    cells.prepend(QString::number(i));
    widest = std::max(widest, static_cast<int>(cells.size()));
    rows.push_back(std::move(cells));
  }
  grid.setColumnCount(widest);
  grid.setRowCount(list.size());
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < rows[r].size(); ++c) grid.setCell(c, r, rows[r][c]);
}

// The old content is gone as soon as the file opens, so a false result from a failed write leaves
// a partial file. Characters outside Latin-1 are not preserved.
bool SaveGridToCsv(const StringGrid& grid, const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (int r = 0; r < grid.rowCount(); ++r) {
    const QByteArray line = (WriteDelimited(grid.row(r)) + "\r\n").toLatin1();
    if (file.write(line) != line.size()) return false;
  }
  return true;
}

void ShrinkGrid(StringGrid& grid) {
  if (grid.rowCount() > 2) grid.setRowCount(1);
}

int MaxTextLength(const QStringList& list) {
  int longest = 0;
  for (const QString& text : list) longest = std::max(longest, static_cast<int>(text.size()));
  return longest;
}

namespace {
// The standard table (entries[0]) and seven derived ones, so that eight bytes are folded in per
// step ("slicing by eight"); the result is the same as one byte at a time.
struct Crc16Tables {
  std::uint16_t t[8][256];
  Crc16Tables() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t crc = static_cast<std::uint16_t>(i);
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      t[0][i] = crc;
    }
    // t[k][i] is the effect of byte i followed by k zero bytes, found by pushing one more zero
    // byte through the entry of t[k-1]. The tables must therefore be filled in rising order of k.
    for (int k = 1; k < 8; ++k)
      for (unsigned i = 0; i < 256; ++i)
        t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  }
};
// Built during start-up, so static initialisers in other files must not call Crc16Update: their
// order relative to this one is not fixed.
const Crc16Tables kCrc16;
}  // namespace

// The caller gives the starting value. To cover data in pieces, pass each result on as the next
// crc and ask for the swap only with the last piece, since a swapped value cannot be continued.
// The swap turns 0x1234 into 0x3412.
std::uint16_t Crc16Update(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count,
                          int swap) {
  const auto& t = kCrc16.t;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const std::uint8_t* b = bytes + i;
    // The running value reaches only the first two bytes of a block. They are joined low byte
    // first by hand, so neither the host's byte order nor the alignment matters. b[0] has seven
    // bytes after it and so uses t[7]; b[7] uses t[0].
    const unsigned c = crc ^ (b[0] | (b[1] << 8));
    crc = static_cast<std::uint16_t>(t[7][c & 0xFF] ^ t[6][c >> 8] ^ t[5][b[2]] ^ t[4][b[3]] ^
                                     t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
  }
  for (; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF]);
  if (swap == 1) crc = static_cast<std::uint16_t>((crc >> 8) | (crc << 8));
  return crc;
}

QString IntToBitString(int value, int width) {
  if (width <= 0) return {};
  // A negative value becomes its 16-bit pattern: -1 turns into 65535, sixteen ones at width 16.
  // Bits that do not fit the width are cut off on the left, so 5 at width 2 gives "01".
  long long v = value < 0 ? static_cast<long long>(value) + 65536 : value;
  QString text(width, '0');
  for (int bit = 0; bit < width && bit < 63; ++bit)
    if ((v >> bit) & 1) text[width - 1 - bit] = '1';
  return text;
}

namespace {
// The rightmost character is bit 0. Other characters count as zero but keep their place. With
// twoIsSet a '2' is a set bit as well: "0120" gives 6, and 4 without it.
int bitsToInt(const QString& text, bool twoIsSet) {
  long long value = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const qsizetype distance = n - 1 - i;
    const QChar c = text[i];
    if (distance >= 31) continue;  // beyond an int; registers are 16 bits
    if (c == '1' || (twoIsSet && c == '2')) value |= 1LL << distance;
  }
  return static_cast<int>(value);
}
}  // namespace

int BitStringToInt(const QString& text) { return bitsToInt(text, false); }
int FlagStringToInt(const QString& text) { return bitsToInt(text, true); }

namespace {
// One conversion with '.' as the decimal separator: sign, digits, fraction, exponent. Returns
// the 1-based position of the first character rejected, or 0.
int convertDecimal(const QString& text, double& value) {
  value = 0;
  const qsizetype n = text.size();
  if (n == 0) return 1;
  qsizetype i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  const qsizetype digitsStart = i;
  while (i < n && text[i].isDigit() && text[i].unicode() < 128) ++i;
  bool digits = i > digitsStart;
  if (i < n && text[i] == '.') {
    ++i;
    const qsizetype fractionStart = i;
    while (i < n && text[i].unicode() < 128 && text[i].isDigit()) ++i;
    // Digits on one side of the point are enough, so ".5" passes this test while "." alone is
    // rejected at position 2.
    digits = digits || i > fractionStart;
  }
  if (!digits) return static_cast<int>(i + 1);
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    qsizetype j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    const qsizetype expStart = j;
    while (j < n && text[j].unicode() < 128 && text[j].isDigit()) ++j;
    if (j == expStart) return static_cast<int>(j + 1);
    i = j;
  }
  if (i < n) return static_cast<int>(i + 1);
  bool ok = false;
  value = QLocale::c().toDouble(text, &ok);
  // Well-formed text can still be too large for a double; "1e999" reports its length, 5, as the
  // position.
  if (!ok || !std::isfinite(value)) {
    value = 0;
    return static_cast<int>(n);
  }
  return 0;
}
}  // namespace

double ParseDecimal(const QString& text, int& errorPosition) {
  QString dotted = text;
  dotted.replace(',', '.');
  double value = 0;
  errorPosition = convertDecimal(dotted, value);
  if (errorPosition == 0) return value;
  // This second pass supplies the position that is reported. convertDecimal takes no comma, so
  // text with a separator is rejected at its first one: "1.2x" reports 2, while "12x" reports 3.
  QString commas = dotted;
  commas.replace('.', ',');
  errorPosition = convertDecimal(commas, value);
  if (errorPosition != 0) return 0;
  return value;
}

namespace {
// A missing field is treated like an empty one and throws ConversionError, as does any text that
// is no whole number, so a setpoint row that is too short cannot pass as zeros.
int integerField(const QStringList& fields, int index) {
  const QString field = index < fields.size() ? fields[index].trimmed() : QString();
  bool ok = false;
  const int value = field.toInt(&ok);
  if (!ok) throw ConversionError{QStringLiteral("'%1' is not a valid integer value").arg(field)};
  return value;
}

}  // namespace

QString FixedText(double value, int significant, int decimals) {
  if (value != 0 && std::isfinite(value)) {
    // The number of digits before the point: 123.456 gives 3. With 8 significant digits, 5 are
    // then kept after the point; 123456789 has 9, so keep is -1 and it rounds to 123456790.
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 1;
    const int keep = significant - magnitude;
    const double scale = std::pow(10.0, keep);
    // For extreme magnitudes the power of ten overflows or becomes zero, and the value then stays
    // unrounded instead of turning into NaN or infinity.
    if (std::isfinite(scale) && scale != 0) value = std::round(value * scale) / scale;
  }
  QString text = QString::number(value, 'f', std::max(0, decimals));
  // A small negative value such as -0.3 without decimals would otherwise show as "-0".
  if (text == QLatin1String("-0")) text = QStringLiteral("0");
  return text;
}

QString FormatScaledValue(const QString& setpointRow, const QString& rawValue) {
  return FormatScaledValue(ReadDelimited(setpointRow), rawValue);
}

QString FormatScaledValue(const QStringList& setpointRow, const QString& rawValue, QString* error) {
  int errorPosition = 0;
  const double raw = ParseDecimal(rawValue, errorPosition);
  if (errorPosition != 0) {
    const QString message = QStringLiteral("Error Data not valid Code= %1").arg(errorPosition);
    // With an error pointer the message goes to the caller and nothing is shown. *error is not
    // cleared on success, so the caller must start with an empty string.
    if (error)
      *error = message;
    else
      ShowMessage(message);
    return {};
  }
  const int decimals = integerField(setpointRow, 5);
  const int offset = integerField(setpointRow, 6);
  // The offset is added in raw units, before scaling: raw 215 with offset -5 and one decimal gives
  // 210 / 10, "21.0". A negative decimals field multiplies instead, so 215 with -1 and no offset
  // gives "2150".
  const double value = raw + offset;
  if (decimals >= 1) return FixedText(value / std::pow(10.0, decimals), 8, decimals);
  return FixedText(value * std::pow(10.0, -decimals), 8, 0);
}

QString FormatValueWithUnit(const QString& value, const QString& unitCode,
                            const QStringList& dataUnits, const QStringList& userUnits) {
  const QString v = value.trimmed();
  const QString codeText = unitCode.trimmed();
  bool ok = false;
  int code = codeText.toInt(&ok);
  if (!ok) code = 0;
  if (code == 0) return v;
  // For these two codes the value is a position in userUnits, counted from 0, and the text after
  // '=' replaces it. The name before '=' is not compared, so the order of the lines matters.
  if (code == 7 || code == 10) {
    const int index = v.toInt(&ok);
    if (!ok || index < 0 || index >= userUnits.size()) return v;
    const QString& line = userUnits[index];
    const qsizetype eq = line.indexOf('=');
    return eq < 0 ? QString() : line.mid(eq + 1);
  }
  for (const QString& line : dataUnits) {
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    // Codes are compared as text, so "03" does not find a line "3=bar"; code "3" with value 21.5
    // gives "21.5 bar".
    if (line.left(eq).trimmed() == codeText) return v + ' ' + line.mid(eq + 1);
  }
  return v;
}

QString FilterChars(QStringView text, const std::vector<bool>& set) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const unsigned code = c.unicode();
    // A character whose code lies beyond the end of set is dropped, so a short table is allowed.
    if (code < 256 && code < set.size() && set[code]) out += c;
  }
  return out;
}

QString KeepDigits(QStringView text) {
  // A plain test per character: the setpoint file reads two fields per row through it.
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    // A minus is kept wherever it stands, but a decimal point is not: "-1.5" gives "-15".
    if ((c >= u'0' && c <= u'9') || c == u'-') out += c;
  }
  return out;
}

// The order and number of digits follow the system locale, and a date written with hyphens keeps
// them, so results from differently configured machines cannot be compared.
QString DateTimeDigits(const QDateTime& moment) {
  const QLocale locale = QLocale::system();
  return KeepDigits(' ' + locale.toString(moment.date(), QLocale::ShortFormat) + ' ' +
                    locale.toString(moment.time(), QLocale::LongFormat));
}

QString GetVersionText() {
  return QStringLiteral("Version : %1.%2.%3 Build: %4")
      .arg(BRANNIC_VERSION_MAJOR)
      .arg(BRANNIC_VERSION_MINOR)
      .arg(BRANNIC_VERSION_PATCH)
      .arg(BRANNIC_VERSION_BUILD);
}

QString FindSystemFile() {
  const QDir cfg(programPath(QStringLiteral("cfg")));
  if (!cfg.exists()) return {};
  const QStringList matches =
      cfg.entryList({QStringLiteral("system_*.inn")}, QDir::Files | QDir::Hidden);
  // Two matching files are treated like none, since nothing here could choose between them.
  if (matches.size() != 1) return {};
  return cfg.filePath(matches.front());
}

QString GetLanguageFile(const QString& systemFile) {
  const IniFile ini(systemFile);
  return programPath(QStringLiteral("cfg/")) +
         ini.readString(QStringLiteral("System"), QStringLiteral("LanguageFile_Current"));
}

}  // namespace brannic
