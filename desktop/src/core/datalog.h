// The log in memory and its files: the datalog line of one question cycle, the stores of raw
// integers and scaled chart values, the datalog CSV file with its header line, the export of the
// chart's values, and the reading of datalog files.
//
// Files are ISO-8859-1 with CR LF and ';' fields; numbers are written with the C locale. A file
// read back is taken as UTF-8 only when it is valid UTF-8 and holds a byte above 127; anything
// else is ISO-8859-1.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace brannic {

// The log since it was last cleared. Line i has date and time texts i, raw integers
// rawData[column][i] and the scaled value values[channel][i] of every drawn graph point. The
// arrays grow by amortised appends.
struct DatalogStore {
  std::uint32_t DatalogCount = 0;  // update steps since clearing; the next line's number
  QStringList GraphDataLabelsDateText;
  QStringList GraphDataLabelsTimeText;
  std::vector<std::vector<std::int32_t>> DataLogRawData;  // [value column][line]
  std::vector<std::vector<double>> DataLogDataValues;     // [graph channel][line]

  // Empties everything; `channels` empty value arrays remain.
  void clear(int channels);
  // Length of channel 0's values (0 without channels).
  std::int64_t sampleCount() const;
  // Stores the raw integers of line `index` from its fields (fields 3 onward are the values);
  // the column count follows the line, earlier lines of a new column read as 0.
  void storeRawLine(std::uint32_t index, const QStringList& fields);
  // Raw integer of `column` in line `line`, 0 where the line was never stored.
  std::int32_t raw(std::size_t column, std::size_t line) const;
};

// The line of one update step: number ";" date ";" time ";" values (values as the cycle gave
// them, each followed by "; ").
QString MakeDatalogLine(std::uint32_t number, const QString& date, const QString& time,
                        const QString& values);
// Every ';' separates; the text after the last ';' is a field, also when empty.
QStringList SplitDatalogFields(const QString& line);

// ";[HeaderStart]" + the read-list lines (each already ending in ';') + profile path +
// "[HeaderEnd]".
QString CreateDatalogHeader(const QStringList& readListLines, const QString& profilePath);
inline const QString& HeaderStartMarker() {
  static const QString marker = QStringLiteral(";[HeaderStart]");
  return marker;
}

// Lines 0 .. DatalogCount-1 as "i+1;date;time;raw;raw;...;" then the header line, CR LF.
// Creates the file's folder (one level) when missing; overwrites. False with the file system's
// error text in `error`.
bool SaveDataLogFile(const QString& path, const DatalogStore& store, const QString& header,
                     QString* error = nullptr);
// The same lines as a list (the user datalog), header last.
QStringList DatalogFileLines(const DatalogStore& store, const QString& header);

// The chart export: column 0 "LogStartDate"/"Time"/the time texts, then one column per visible
// channel (its shown name in row 1, its values with two decimals below); row 0 holds the log's
// start date, "Profile" and the profile path in columns 1 to 3 as far as there are columns.
struct ChartExport {
  QString logStartDate;
  QString profilePath;
  std::vector<int> channels;  // visible channels, chart order
  QStringList channelNames;   // by chart channel
};
// False when there is nothing to export (no stored values or no line).
bool CanExportChart(const DatalogStore& store, const ChartExport& what);
// Writes the table, decimals with `decimalSeparator`, ';' cells quoted when they hold ';' or '"'.
bool WriteChartExport(const QString& path, const DatalogStore& store, const ChartExport& what,
                      QChar decimalSeparator, QString* error = nullptr);

// The process-wide decimal separator ('.' except while the chart export runs). The guard sets
// one and restores '.' when it ends, however it ends.
QChar DecimalSeparator();
class DecimalSeparatorScope {
 public:
  explicit DecimalSeparatorScope(QChar separator);
  ~DecimalSeparatorScope();
  DecimalSeparatorScope(const DecimalSeparatorScope&) = delete;
  DecimalSeparatorScope& operator=(const DecimalSeparatorScope&) = delete;
};

// Text of a datalog file by the reading rule above.
QString DecodeDatalogText(const QByteArray& bytes);
// The lines of a file (CR LF, LF or CR endings; no empty last line for a final line end).
// False when it cannot be read.
bool ReadTextFileLines(const QString& path, QStringList& lines, QString* error = nullptr);
// Lines of an 8-bit text (ISO-8859-1/UTF-8 rule applied), split as above.
QStringList SplitTextLines(const QString& text);
// ISO-8859-1 bytes of the lines, each ending with CR LF; characters beyond it become '?'.
QByteArray EncodeLines(const QStringList& lines);
bool WriteLinesFile(const QString& path, const QStringList& lines, QString* error = nullptr);

}  // namespace brannic
