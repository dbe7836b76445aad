// The logger's SD-card datalog: 360 one-minute lines of 16 values, the time of the last line,
// and a marker line. Converted into datalog lines numbered from 0 and closed by the header
// marker line.
#pragma once

#include <QString>
#include <QStringList>

namespace brannic {

// The two marker texts of line 362 that identify an SD-card datalog.
inline constexpr const char* kSdCardMarkers[] = {"KT417_SD_datalog_by_Morvelund_A/S",
                                                 "SD_datalog_by_Morvelund_A/S"};
inline constexpr int kSdCardRecords = 360;
inline constexpr int kSdCardLines = 362;

bool IsSdCardMarker(const QString& line);

enum class SdCardResult {
  Ok,               // `out` holds 360 datalog lines and ";[HeaderStart]"
  NotValid,         // too few lines or no marker: nothing produced
  ConversionError,  // a malformed value or date field: `error` says which
};

// A value field: three decimal characters of the high part, then one or more of the low part.
// False when shorter than four characters or not all digits.
bool SdCardFieldValue(const QString& field, int& value);
// Converts the lines of one file (lines past 362 are ignored) and appends to `out`.
SdCardResult ConvertSdCardDatalog(const QStringList& fileLines, QStringList& out,
                                  QString* error = nullptr);

}  // namespace brannic
