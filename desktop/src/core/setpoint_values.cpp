/*
 * Turns raw register values into display text and typed display values back into raw integers.
 * Rows arrive as ';' lists; display is (offset + raw) / 10^decimals, and the way back undoes the
 * scaling in InputToScaled and the offset in CheckRange. A malformed offset, decimals or column
 * throws ConversionError, while an unreadable datalog value counts as 0. No state is kept between
 * calls.
 */
#include "core/setpoint_values.h"

#include <cmath>

#include "core/vexhal.h"

namespace brannic {
namespace {

// A field past the end of the row reads as empty text, which toInt refuses, so a short row throws
// like a non-numeric one.
int integerOf(const QStringList& fields, int index) {
  const QString field = index < fields.size() ? fields[index].trimmed() : QString();
  bool ok = false;
  const int value = field.toInt(&ok);
  if (!ok) throw ConversionError{QStringLiteral("'%1' is not a valid integer value").arg(field)};
  return value;
}

// (offset + value) scaled for display.
QString scaled(double value, int decimals) {
  // With decimals 1 a sum of 215 becomes 21.5; with -2 the line below turns 5 into 500.
  if (decimals >= 1) return FixedText(value / std::pow(10.0, decimals), 8, decimals);
  return FixedText(value * std::pow(10.0, -decimals), 8, 0);
}

// The datalog line's fields: plain ';' cuts, no quoting (the line format).
QStringList lineFields(const QString& line) { return line.split(';'); }

QChar latin1(int code) { return QChar(static_cast<char16_t>(code & 0xFF)); }

}  // namespace

QString FormatSetpointLine(const QString& registerRow) {
  QStringList fields = ReadDelimited(registerRow);
  const int decimals = integerOf(fields, SetpointField::Decimals);
  const int offset = integerOf(fields, SetpointField::Offset);
  for (const int index : {SetpointField::Min, SetpointField::Max}) {
    const int value = integerOf(fields, index);
    // The index exists because integerOf has already thrown for a missing field. Adding as double
    // avoids integer overflow: offset 10, value 200 and decimals 1 give 21.0.
    fields[index] = scaled(static_cast<double>(offset) + value, decimals);
  }
  return WriteDelimited(fields);
}

// OutSl is emptied before InSl is read, so they must be different lists. A row that throws leaves
// the earlier rows' values in OutSl.
void FormatListValues(const QString& s, QStringList& OutSl, const QStringList& InSl) {
  OutSl.clear();
  OutSl.reserve(InSl.size());
  const QStringList line = lineFields(s);
  for (const QString& row : InSl) {
    const QStringList fields = ReadDelimited(row);
    const int column = integerOf(fields, SetpointField::DatalogColumn);
    const int offset = integerOf(fields, SetpointField::Offset);
    const int decimals = integerOf(fields, SetpointField::Decimals);
    bool ok = false;
    const double minimum =
        (SetpointField::Min < fields.size() ? fields[SetpointField::Min].trimmed() : QString())
            .toDouble(&ok);
    const QString field = column >= 0 && column < line.size() ? line[column].trimmed() : QString();
    double raw = 0;
    // ok still belongs to the minimum here, so an unreadable minimum also takes the unsigned path.
    // There -1 becomes 65535, 70000 becomes 4464, and 12.5 fails the integer parse and gives 0.
    if (!ok || minimum >= 0) {
      const long long whole = field.toLongLong(&ok);
      raw = ok ? static_cast<double>(whole & 0xFFFF) : 0;
    } else {
      raw = field.toDouble(&ok);
      if (!ok || !std::isfinite(raw)) raw = 0;
    }
    OutSl << scaled(offset + raw, decimals);
  }
}

QString SpecialSetpointText(const QString& registerRow, const QString& value) {
  return SpecialSetpointText(ReadDelimited(registerRow), value);
}

QString SpecialSetpointText(const QStringList& fields, const QString& value) {
  const QString unit =
      SetpointField::Unit < fields.size() ? fields[SetpointField::Unit].trimmed() : QString();
  if (unit != QLatin1String("100") && unit != QLatin1String("101") &&
      unit != QLatin1String("102") && unit != QLatin1String("103"))
    return {};
  bool ok = false;
  const long long number = value.trimmed().toLongLong(&ok);
  // Only the low 16 bits count: -1 becomes 65535, which unit 101 then shows as 131070.
  const int v = ok ? static_cast<int>(number & 0xFFFF) : 0;
  if (unit == QLatin1String("100")) {
    if (SetpointField::User1 >= fields.size() || fields[SetpointField::User1].trimmed().isEmpty())
      return {};
    const QString bits = IntToBitString(v, 16);
    return bits.left(8) + QStringLiteral("  ") + bits.mid(8);
  }
  if (unit == QLatin1String("101")) return QString::number(2 * v);
  return TextUnitDisplay(v, unit);
}

QString SetpointUnitText(const QString& registerRow, const QStringList& dataUnits) {
  return SetpointUnitText(ReadDelimited(registerRow), dataUnits);
}

QString SetpointUnitText(const QStringList& fields, const QStringList& dataUnits) {
  const QString code = fields.value(SetpointField::Unit);
  if (dataUnits.isEmpty()) return code;
  const QString key = code.trimmed();
  // The first line with the code wins. Only its first '=' separates, so the text may contain more
  // of them; it is returned untrimmed.
  for (const QString& line : dataUnits) {
    const qsizetype eq = line.indexOf('=');
    if (eq >= 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1);
  }
  return {};
}

QString TextUnitDisplay(int value, const QString& unitCode) {
  const QChar low = latin1(value), high = latin1(value >> 8);
  if (unitCode.trimmed() == QLatin1String("103")) return QString(high) + low;
  return QString(low) + high;
}

// Reverse of TextUnitDisplay: AB with unit 103 gives 66 + 256 * 65 = 16706, with 102 it gives
// 16961. Characters after the second are only checked for their range.
bool TextUnitValue(const QString& text, const QString& unitCode, long long& number) {
  number = 0;
  for (const QChar c : text)
    if (c.unicode() > 255) return false;
  if (text.isEmpty()) return true;
  const int first = text[0].unicode();
  int b1 = 0, b2 = 0;
  if ((first >= 32 && first <= 126) || (first >= 129 && first <= 255)) {
    b1 = first & 0xFF;
    b2 = text.size() > 1 ? text[1].unicode() & 0xFF : 0;
  }
  number = unitCode.trimmed() == QLatin1String("103") ? b2 + 256LL * b1 : b1 + 256LL * b2;
  return true;
}

long long InputToScaled(double parsed, int decimals) {
  if (!std::isfinite(parsed)) return 0;
  if (decimals >= 1) {
    bool ok = false;
    const long long s = KeepDigits(FixedText(parsed, 8, decimals)).toLongLong(&ok);
    return ok ? s : 0;
  }
  long long divisor = 1;
  // The divisor stops growing at 10^17, so the multiplication stays inside 64 bits. With decimals
  // -2, 1234.9 is cut to 1234 and divided to 12.
  for (int i = 0; i < -decimals && divisor < 1000000000000000000LL / 10; ++i) divisor *= 10;
  const double truncated = std::trunc(parsed);
  // Casting a double beyond the 64-bit range is undefined, so values are refused just below that
  // limit.
  if (std::fabs(truncated) > 9.0e18) return 0;
  return static_cast<long long>(truncated) / divisor;
}

bool CheckRange(long long s, int decimals, int offset, const QString& minText,
                const QString& maxText, double& min, double& max) {
  // Inverse of the display scaling: the text 21.0 with decimals 1 and offset 10 goes back to 200,
  // and s = 210 is compared as 200 too.
  auto back = [&](const QString& text) {
    int error = 0;
    double value = ParseDecimal(text.trimmed(), error);
    if (error != 0) value = 0;
    if (decimals >= 1) return value * std::pow(10.0, decimals) - offset;
    return value / std::pow(10.0, -decimals) - offset;
  };
  min = back(minText);
  max = back(maxText);
  const double compared = static_cast<double>(s - offset);
  // Bounds are real numbers scaled from decimal texts: allow for the last bit of the scaling.
  const double slack = 1e-9 * std::max(1.0, std::fabs(compared));
  return min - slack <= compared && compared <= max + slack;
}

QStringList SetBitNames(const QString& text) {
  QStringList names;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    QString name;
    // A quote opens a quoted part only at the start of a name; inside it a comma is text. An
    // unclosed quote runs to the end of the list.
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            name += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name += text[i++];
      }
    }
    while (i < n && text[i] != ',') name += text[i++];
    names << name;
    if (i < n) {
      ++i;  // the ','
      if (i == n) names << QString();
    }
  }
  while (names.size() < 16) names << QStringLiteral("Nu");
  for (QString& name : names) name.truncate(9);
  return names;
}

}  // namespace brannic
