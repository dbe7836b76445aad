// The small routines every window uses: ';' lists and their grids, CRC-16, bit strings of
// 16-bit registers, decimal parsing, scaling of raw setpoint values, the system and language
// file lookup and the version text. They keep no state; the program folder is the one of
// program_folder.h.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brannic {

// Rows of text cells: the core's stand-in for a string grid (the windows copy it into theirs).
class StringGrid {
 public:
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int columnCount() const { return columns_; }
  void setRowCount(int rows);
  void setColumnCount(int columns);
  // Empty outside the grid.
  QString cell(int column, int row) const;
  // Ignored outside the grid.
  void setCell(int column, int row, const QString& text);
  QStringList row(int row) const;

 private:
  std::vector<QStringList> rows_;
  int columns_ = 0;
};

// ';'-delimited fields, strict: only ';' separates; a field holding ';' or '"' is quoted with
// inner quotes doubled, and read back whole. The text after the last ';' is a field; an empty
// text has none.
QStringList ReadDelimited(const QString& text);
QString WriteDelimited(const QStringList& fields);

// Field `index` (from 0); empty when negative or past the end.
QString GetListField(const QString& listText, int index);
// The list with field `index` replaced; "0" when the field does not exist.
QString SetListField(const QString& value, const QString& listText, int index);
// Each ';'-closed field in order (no quoting, empty fields kept, an unclosed tail dropped).
void SplitList(const QString& text, QStringList& list);

// Sorts `list` in place; row i gets the text of i and then the fields of line i. The column
// count is raised to the widest row, never lowered. An empty list sets no cells.
void ListToGrid(QStringList& list, StringGrid& grid);
// Every row as one ';' line (strict delimiter), 8-bit text, CR LF. False when not written.
bool SaveGridToCsv(const StringGrid& grid, const QString& fileName);
// More than two rows: cut to one. One or two: unchanged.
void ShrinkGrid(StringGrid& grid);
int MaxTextLength(const QStringList& list);

// Table-driven reflected CRC-16 (polynomial 0xA001), no final XOR; swap == 1 exchanges the two
// bytes of the result.
std::uint16_t Crc16Update(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count,
                          int swap);

// `width` characters, the most significant bit first; a negative value has 65536 added.
QString IntToBitString(int value, int width);
// '1' counts as a set bit (the last character is bit 0), anything else as clear.
int BitStringToInt(const QString& text);
// As BitStringToInt, with '1' and '2' both set.
int FlagStringToInt(const QString& text);

// ',' read as '.', whatever the locale; no trimming. errorPosition is 0 on success, else the
// 1-based position of the first character rejected (and the number 0).
double ParseDecimal(const QString& text, int& errorPosition);

// Thrown where a field that must be an integer is not one (decimals or offset of a row).
struct ConversionError {
  QString message;
};

// Fixed-point text of `value` rounded to `significant` digits, `decimals` digits after the point.
QString FixedText(double value, int significant, int decimals);
// (raw + offset) / 10^decimals, or x 10^|decimals| for decimals <= 0, from fields 5 and 6 of a
// setpoint row. An invalid raw text shows "Error Data not valid Code= <position>" and gives "".
// Throws ConversionError when the decimals or offset field is no integer.
QString FormatScaledValue(const QString& setpointRow, const QString& rawValue);
// The same over the row's fields (already split); with `error` the message goes there instead of
// being shown.
QString FormatScaledValue(const QStringList& setpointRow, const QString& rawValue,
                          QString* error = nullptr);
// Code 0: the value; code 7 or 10: the name after '=' of line <value> of the user units (every
// line, the last included); others: value + " " + the data unit named "code=name".
QString FormatValueWithUnit(const QString& value, const QString& unitCode,
                            const QStringList& dataUnits, const QStringList& userUnits);

// Keeps the characters of codes 0 to 255 that are in `set` (256 flags).
QString FilterChars(QStringView text, const std::vector<bool>& set);
// Digits and '-' only.
QString KeepDigits(QStringView text);
inline QString KeepDigits(const QString& text) { return KeepDigits(QStringView(text)); }
// " " + short date + " " + long time of the system locale, reduced by KeepDigits.
QString DateTimeDigits(const QDateTime& moment);

// "Version : major.minor.release Build: build" of the program.
QString GetVersionText();
// The one "system_*.inn" of <program folder>/cfg; empty for none or several.
QString FindSystemFile();
// <program folder>/cfg/ + key LanguageFile_Current of section System of the system file.
QString GetLanguageFile(const QString& systemFile);

}  // namespace brannic
