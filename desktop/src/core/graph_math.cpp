/*
 * Does the number work behind the chart: it reads graph point rows, picks raw integers out of ';'
 * lines, scales them, and works out pages, label places and colours. A row goes through
 * ParseGraphPoint once; its column, type, offset and decimals then drive CalculateDatapointValue
 * for each line. Bad profile rows throw, while bad log fields quietly count as 0, so one damaged
 * line does not stop a plot. Apart from a constant table of powers of ten, nothing is kept between
 * calls.
 */
#include "core/graph_math.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/ini_file.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

// An empty field is no integer either, so it throws like any other bad text.
int requireInteger(const QString& row, int index) {
  const QString field = GetListField(row, index).trimmed();
  bool ok = false;
  const int value = field.toInt(&ok);
  if (!ok) throw ConversionError{QStringLiteral("'%1' is not a valid integer value").arg(field)};
  return value;
}

}  // namespace

GraphPoint ParseGraphPoint(const QString& row) {
  GraphPoint point;
  point.name = GetListField(row, 0).trimmed();
  // Unlike fields 3 to 6 the axis never throws: text that gives no number leaves 0.
  point.axis = KeepDigits(GetListField(row, 1)).toInt();
  point.colour = GetListField(row, 2).trimmed();
  point.column = requireInteger(row, 3);
  point.offset = requireInteger(row, 4);
  point.decimals = requireInteger(row, 5);
  point.type = requireInteger(row, 6);
  point.bitNames = GetListField(row, 7);
  point.drawn = GraphPointDrawn(row);
  return point;
}

bool GraphPointDrawn(const QString& row) { return GetListField(row, 12) == QLatin1String("1"); }

// Stricter than it sounds: only blanks in front are skipped, so "12 " with a trailing blank gives
// 0, as does a lone sign.
std::int32_t LenientInteger(QStringView text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && text[i] == QLatin1Char(' ')) ++i;
  bool negative = false;
  if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  if (i >= n) return 0;
  std::int64_t value = 0;
  for (; i < n; ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
    // Checked at each digit, so a long run of digits cannot overflow the 64-bit value. 2147483648
    // itself must pass, because with a minus sign it is the smallest 32-bit integer; without one
    // the test after the loop turns it into 0.
    if (value > 2147483648LL) return 0;  // out of range: not an integer
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return 0;
  return static_cast<std::int32_t>(value);
}

// Skips `column` separators and reads up to the next one: column 3 of "7;a;b;42;" gives 42. It
// scans from the start of the line on each call, while DatalogFields notes the field starts once
// for reading many columns.
std::int32_t DatalogFieldInteger(const QString& line, int column) {
  if (column < 0) return 0;
  qsizetype start = 0;
  for (int field = 0; field < column; ++field) {
    const qsizetype next = line.indexOf(QLatin1Char(';'), start);
    if (next < 0) return 0;
    start = next + 1;
  }
  qsizetype end = line.indexOf(QLatin1Char(';'), start);
  if (end < 0) end = line.size();
  return LenientInteger(QStringView(line).mid(start, end - start));
}

DatalogFields::DatalogFields(const QString& line) : line_(line) {
  starts_.reserve(32);
  // Field 0 starts at 0 even in an empty line, and each ';' starts another field, so a line closed
  // by ';' ends with an empty one.
  starts_.push_back(0);
  const QChar* data = line.constData();
  for (qsizetype i = 0, n = line.size(); i < n; ++i)
    if (data[i] == QLatin1Char(';')) starts_.push_back(i + 1);
}

QStringView DatalogFields::field(int index) const {
  if (index < 0 || index >= count()) return {};
  const qsizetype start = starts_[static_cast<std::size_t>(index)];
  // The next field's start less one is the position of the ';' between them; the last field has
  // none and runs to the end of the line.
  const qsizetype end =
      index + 1 < count() ? starts_[static_cast<std::size_t>(index) + 1] - 1 : line_.size();
  return line_.mid(start, end - start);
}

double CalculateDatapointValue(const GraphPoint& point, const DatalogFields& fields) {
  return ScaleRawValue(fields.integer(point.column), point);
}

namespace {
// 10^d as std::pow gives it, looked up for the decimals a profile uses.
double powerOfTen(int decimals) {
  constexpr int kReach = 22;
  // Filled on the first call and shared afterwards. Entry i holds 10^(i - 22), so 10^0 is at index
  // 22; exponents beyond 22 either way go to std::pow.
  static const std::array<double, 2 * kReach + 1> table = [] {
    std::array<double, 2 * kReach + 1> t{};
    for (int i = 0; i < static_cast<int>(t.size()); ++i) t[i] = std::pow(10.0, i - kReach);
    return t;
  }();
  if (decimals < -kReach || decimals > kReach) return std::pow(10.0, decimals);
  return table[static_cast<std::size_t>(decimals + kReach)];
}
}  // namespace

double ScaleRawValue(std::int32_t raw, const GraphPoint& point) {
  // A raw -1 becomes 65535 for unsigned types and stays -1 for the others.
  double value = point.type >= GraphPoint::kUnsignedType
                     ? static_cast<double>(static_cast<std::uint32_t>(raw) & 0xFFFFu)
                     : static_cast<double>(raw);
  // The offset is in raw units and must be added before the division: raw 250, offset -50 and one
  // decimal give 20.0. Negative decimals multiply.
  value += point.offset;
  return value / powerOfTen(point.decimals);
}

double CalculateDatapointValue(const GraphPoint& point, const QString& line) {
  return ScaleRawValue(DatalogFieldInteger(line, point.column), point);
}

QString BinaryText16(double value, const QString& gap) {
  const double truncated = std::trunc(value);
  // Clamped first, because converting a double outside int's range is undefined behaviour.
  int v = truncated > 2147483647.0    ? 2147483647
          : truncated < -2147483648.0 ? -2147483647 - 1
                                      : static_cast<int>(truncated);
  QString text = IntToBitString(v, 16);
  text.insert(8, gap);
  return text;
}

// The old value part is removed first, so repeated calls replace the value instead of adding
// another.
QString AppendValueToChannelName(const QString& name, double value) {
  return ChannelBaseName(name) + QStringLiteral(":[") + QString::number(value, 'f', 2) +
         QLatin1Char(']');
}

QString ChannelNameWithValue(const QString& name, double value, bool binary) {
  if (!binary) return AppendValueToChannelName(name, value);
  return ChannelBaseName(name) + QStringLiteral(":[") + BinaryText16(value) + QLatin1Char(']');
}

QString ChannelBaseName(const QString& name) {
  const qsizetype at = name.indexOf(QLatin1String(":["));
  if (at < 0) return name;
  // The value part is ":[" and at most 20 characters after it.
  QString base = name;
  // 22 is ":[" plus 20 characters; remove() stops at the end of a shorter name, so "Speed:[12.50]"
  // becomes "Speed". A binary part needs 18 after ":[" with a gap of one character, so a longer
  // gap than three would leave a rest behind.
  base.remove(at, 22);
  return base;
}

int XAxisMaximum(std::uint32_t xAxisJump, int zoom) {
  return static_cast<int>(std::lround(static_cast<double>(xAxisJump) * 1.1 * zoom));
}

int GraphPageCount(std::int64_t samples, int zoom, std::uint32_t xAxisJump) {
  const double width = static_cast<double>(xAxisJump) * zoom;
  // A zero jump or zoom would divide by zero below.
  if (width <= 0) return 0;
  // The first page already shows a tenth more than its width, so that much is taken off before
  // dividing. With jump 1000 and zoom 1, 1100 samples give 0 further pages, 1101 give 1 and 5000
  // give 4.
  const double pages = std::floor((samples - zoom - xAxisJump * 0.1) / width);
  return pages < 0 ? 0 : static_cast<int>(std::min(pages, 2147483647.0));
}

// Pages start one width apart but are 1.1 widths long, so neighbours overlap: with jump 1000 and
// zoom 1 page 2 covers 2000 to 3100 and page 3 starts at 3000. This rounds down where XAxisMaximum
// rounds to nearest, so the two can differ by one: jump 5 gives 5 here and 6 there.
PageRange GraphPageRange(std::int64_t page, std::uint32_t xAxisJump, int zoom) {
  const std::int64_t width = static_cast<std::int64_t>(xAxisJump) * zoom;
  PageRange range;
  range.min = page * width;
  range.max = range.min + static_cast<std::int64_t>(std::floor(width * 1.1));
  return range;
}

std::vector<std::int64_t> TimeLabelPositions(double min, double max, std::int64_t samples,
                                             int zoom) {
  std::vector<std::int64_t> positions;
  for (int i = 0; i < 5; ++i) {
    // Labels sit at 10, 30, 50, 70 and 90 percent of the range: 0 to 1100 gives 110, 330, 550, 770
    // and 990. With 800 samples and zoom 1 the last becomes -1 but keeps its place, so the index
    // still matches the label.
    const auto x = static_cast<std::int64_t>(std::floor(min + (0.1 + 0.2 * i) * (max - min)));
    positions.push_back(x >= samples - zoom || x < 0 ? -1 : x);
  }
  return positions;
}

// Names and '#' texts are tried first, and the two notations order the bytes differently:
// "#FF0000" is red, while "$FF0000" is blue because the low byte of a number is red.
QColor ReadGraphColour(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  if (QColor::isValidColorName(t)) return QColor::fromString(t);
  bool ok = false;
  qlonglong number = 0;
  if (t.startsWith(QLatin1Char('$')))
    number = t.mid(1).toLongLong(&ok, 16);
  else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
    number = t.mid(2).toLongLong(&ok, 16);
  else
    number = t.toLongLong(&ok, 10);
  if (!ok || number < 0 || number > 0xFFFFFF) return {};
  return QColor(static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF),
                static_cast<int>((number >> 16) & 0xFF));
}

// Inverse of the number form in ReadGraphColour: pure red gives "255". Alpha is not stored.
QString GraphColourText(const QColor& colour) {
  const int number = colour.red() | (colour.green() << 8) | (colour.blue() << 16);
  return QString::number(number);
}

// The limit to 1 is applied while the value is still signed; cast first, a -1 would become
// 4294967295 and pass.
UpdateTimerSettings ReadUpdateTimerSettings(const IniFile& systemFile) {
  const QString section = QStringLiteral("UpdateTimer");
  UpdateTimerSettings settings;
  settings.time = systemFile.readInteger(section, QStringLiteral("Time"), 1000);
  // A page of no lines or a save period below one line has no meaning: both count as 1.
  settings.xAxisJump = static_cast<std::uint32_t>(
      std::max(1, systemFile.readInteger(section, QStringLiteral("XAxisJump"), 1000)));
  settings.datalogCount = static_cast<std::uint32_t>(
      std::max(1, systemFile.readInteger(section, QStringLiteral("DatalogCount"), 50000)));
  return settings;
}

}  // namespace brannic
