// The chart's arithmetic without widgets: graph points of a profile, the scaling of a raw value
// into a plotted one, the value part of channel names, the bit texts of binary values, paging
// through a long log, the places of the time labels and the colours of graph points.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace brannic {

// One entry of a profile's section GraphPoints (';' fields, counted from 0).
struct GraphPoint {
  QString name;        // field 0, trimmed
  int axis = 0;        // field 1: 1, 2 or 3 (digits and '-' only; 0 when empty)
  QString colour;      // field 2 as written
  int column = 0;      // field 3: the datalog field of the raw value (3 is the first value)
  int offset = 0;      // field 4
  int decimals = 0;    // field 5
  int type = 0;        // field 6: 100 binary, 200 and above unsigned 16-bit
  QString bitNames;    // field 7, for type 100: 16 names separated by ','
  bool drawn = false;  // field 12 == "1"

  static constexpr int kBinaryType = 100;
  static constexpr int kUnsignedType = 200;
  bool isBinary() const { return type == kBinaryType; }
};

// Reads a graph point row. Fields 3 to 6 must be integers: ConversionError (vexhal.h) otherwise.
GraphPoint ParseGraphPoint(const QString& row);
// True when field 12 of the row is "1" (no other field is read).
bool GraphPointDrawn(const QString& row);

// The integer of field `column` of a datalog line: leading blanks allowed, 0 when the field is
// missing or not an integer.
std::int32_t DatalogFieldInteger(const QString& line, int column);
// Leading blanks allowed, then an optional sign and digits up to the end; 0 otherwise.
std::int32_t LenientInteger(QStringView text);
// (raw + offset) / 10^decimals; type 200 and above keeps only the low 16 bits of raw, unsigned.
double ScaleRawValue(std::int32_t raw, const GraphPoint& point);
// The scaled value of `point` in the datalog line `line`.
double CalculateDatapointValue(const GraphPoint& point, const QString& line);

// The 16-digit binary text of a value truncated to an integer (a negative one plus 65536), the
// most significant bit first, with `gap` inserted after the eighth digit.
QString BinaryText16(double value, const QString& gap = QStringLiteral(" "));
// "name:[0000 ... ]" for a binary graph point, else AppendValueToChannelName.
QString ChannelNameWithValue(const QString& name, double value, bool binary);
// Replaces a value part ":[" + 20 characters, if any, by ":[" value with two decimals "]".
QString AppendValueToChannelName(const QString& name, double value);
// The name without its value part (":[" and the 20 characters after it).
QString ChannelBaseName(const QString& name);

// Paging of the log (lines on the X axis): the first page's X maximum
// round(xAxisJump x 1.1 x zoom), the number of pages beyond the first, a page's X range and the
// line indices it draws (every zoom-th line up to the smaller of the page end and samples - 1).
int XAxisMaximum(std::uint32_t xAxisJump, int zoom);
int GraphPageCount(std::int64_t samples, int zoom, std::uint32_t xAxisJump);
struct PageRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
PageRange GraphPageRange(std::int64_t page, std::uint32_t xAxisJump, int zoom);
// The x of the time labels 0..4 over the X range [min, max]; -1 where a label is hidden
// (x at or beyond samples - zoom).
std::vector<std::int64_t> TimeLabelPositions(double min, double max, std::int64_t samples,
                                             int zoom);

// A graph point's colour: a name or "#rrggbb" as QColor reads it, else a number in the
// 0x00BBGGRR notation (decimal, "$" or "0x" hexadecimal). Invalid QColor when unreadable.
QColor ReadGraphColour(const QString& text);
// The 0x00BBGGRR number of a colour, as profiles store it.
QString GraphColourText(const QColor& colour);

// The system file's section UpdateTimer.
struct UpdateTimerSettings {
  int time = 1000;
  std::uint32_t xAxisJump = 1000;
  std::uint32_t datalogCount = 50000;  // at least 1
};
class IniFile;
UpdateTimerSettings ReadUpdateTimerSettings(const IniFile& systemFile);

}  // namespace brannic
