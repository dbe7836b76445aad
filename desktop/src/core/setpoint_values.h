// Setpoint values between the logger's raw registers and what the user sees and types: the
// setpoint page's formatting (scaled minimum and maximum, values from a datalog line, the
// special texts of bit fields and two-character texts) and the value input dialog's way back
// (display value to raw value, range check, text units, bit names).
//
// Register rows are the setpoint panel's rows as ';'-lists: 1 name, 2 write address, 3 minimum,
// 4 maximum, 5 decimals, 6 offset, 7 Modbus address, 8 datalog column, 9 unit code, 10 first
// user field (bit names), 14 the extra argument of a write, 15 group name.
#pragma once

#include <QString>
#include <QStringList>

namespace brannic {

// Register row field numbers.
namespace SetpointField {
constexpr int Name = 1, WriteAddress = 2, Min = 3, Max = 4, Decimals = 5, Offset = 6,
              ModbusAddress = 7, DatalogColumn = 8, Unit = 9, User1 = 10, Extra = 14, Group = 15;
}

// The row with its minimum and maximum (fields 3, 4) scaled for display: (offset + value) /
// 10^decimals with that many decimals, or x 10^|decimals| without decimals for decimals < 1.
// Throws ConversionError when field 3, 4, 5 or 6 is no integer.
QString FormatSetpointLine(const QString& registerRow);

// One formatted value per setpoint row of `InSl`, from the datalog line `s` (';' fields; the
// value at the row's field 8). A minimum of 0 or more reads the field as unsigned 16 bits, a
// negative one as a signed real; a missing field counts as 0. Throws ConversionError when field
// 5, 6 or 8 of a row is no integer.
void FormatListValues(const QString& s, QStringList& OutSl, const QStringList& InSl);

// The text shown instead of the value for unit codes 100 (bits, when field 10 holds names), 101
// (doubled), 102 (low byte's character first) and 103 (high byte's first); empty otherwise.
QString SpecialSetpointText(const QString& registerRow, const QString& value);
// The same over the row's fields (already split).
QString SpecialSetpointText(const QStringList& fields, const QString& value);

// The unit column of the page: field 9, or its text in `dataUnits` ("code=text") when that list
// is not empty (empty when the code has none).
QString SetpointUnitText(const QString& registerRow, const QStringList& dataUnits);
QString SetpointUnitText(const QStringList& fields, const QStringList& dataUnits);

// Two characters for unit 102 (low byte first) or 103 (high byte first) of a 16-bit value.
QString TextUnitDisplay(int value, const QString& unitCode);

// The number a two-character text stands for with unit 102 or 103: empty gives 0; the first
// character's code in 32..126 or 129..255 gives its low byte and the second's (0 when none),
// any other first character 0. False when a character is not ISO-8859-1 (the file encoding).
bool TextUnitValue(const QString& text, const QString& unitCode, long long& number);

// The displayed value typed by the user turned back into the scaled integer s (offset not yet
// taken off): decimals >= 1 writes the value with that many decimals and keeps its digits (21.5
// with 1 gives 215); decimals <= 0 truncates and divides by 10^|decimals| towards zero.
long long InputToScaled(double parsed, int decimals);

// The range check of a write: minimum and maximum (display texts; invalid ones count as 0)
// scaled back to raw (x 10^decimals or / 10^|decimals|, less the offset); passes when
// min <= s - offset <= max. `min` and `max` receive the scaled bounds.
bool CheckRange(long long s, int decimals, int offset, const QString& minText,
                const QString& maxText, double& min, double& max);

// Sixteen bit names from a ',' list (quoted fields allowed), "Nu" for the missing ones, each cut
// to nine characters; element 0 names bit 15.
QStringList SetBitNames(const QString& text);

}  // namespace brannic
