// The setpoint file (four header lines, then one line of fourteen ';' fields per setpoint, 8-bit
// text, CR LF), the name/value maps of a device's register rows, the outcome of a setpoint write
// and the write-and-compare run of the setpoint load dialog over a small device interface.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "core/modbus_devices.h"
#include "core/vexhal.h"

namespace brannic {

// One device of the profile as the setpoint code sees it: its name, its stored read lists
// (field 1 is the function code, "3" for setpoint lists) and one register table per read list.
struct SetpointProfileDevice {
  QString name;
  QStringList readLists;
  std::vector<StringGrid> tables;
};
using SetpointProfile = std::vector<SetpointProfileDevice>;
// The setpoint panel's devices, copied.
SetpointProfile SetpointProfileOf(const TMDeviceList& devices);

// Position of the last device named exactly `device`; -1 when none.
int GetSelectedDeviceListNumber(const SetpointProfile& profile, const QString& device);
// Positions (decimal texts) of the device's read lists whose field 1 is "3".
void GetSelectedDeviceSetpointReadlist(const SetpointProfile& profile, int device,
                                       QStringList& Retsl);
// name=value for every register row of the device's setpoint read lists, both reduced to digits
// and '-'; the number of entries (0 for an unknown device).
int GetProfileListCellsNameValue(const SetpointProfile& profile, const QString& device,
                                 QStringList& resultsl, int NameCell, int ValueCell);

constexpr const char* kSetpointFileTitles =
    "SetpointName;Formatted value;RawValue;Min;Max;Decimal;Offset;ModbusAdr;Enhed;User1;User2;"
    "User3;User4;User5;";

// The raw value of a setpoint from its datalog column and the second collected value string:
// the field (column - 3), digits and '-' only; or "Error strucnumber" (no column), "Error
// structnumber" (column below 3), "Error no value" (no such field, or nothing left of it).
QString SetpointRawValue(const QString& datalogColumn, const QString& valueString);
// The same over the value string's fields (split at ';').
QString SetpointRawValue(const QString& datalogColumn, const QStringList& valueFields);

// The setpoint file's fourteen fields of a register row (an empty field becomes one blank), with
// `raw` as RawValue and the formatted value still empty.
QStringList SetpointFileFields(const QStringList& registerCells, const QString& raw);

// Ten blanks, the scaled raw value with its unit, ten blanks. An invalid raw value leaves the value
// empty; its message ("Error Data not valid Code= <position>") goes to `error`, or is shown when
// `error` is null.
QString SetpointFormattedField(const QStringList& fields, const QStringList& dataUnits,
                               const QStringList& userUnits, QString* error = nullptr);

// One message for every setpoint whose value is no number (entries "name: raw: message"), in
// place of a box per setpoint: how many of `total`, the first ten, how many more. Empty when
// `problems` is empty.
QString SetpointValueProblemsSummary(const QStringList& problems, qsizetype total);

struct SetpointFileHeader {
  QString createdDate;  // already reduced to digits and '-'
  QString deviceName;
  QString profilePath;
};

// Every line of the file: the header, then each register row of the device's setpoint read lists
// (in order) whose name has two characters or more. `valueString` is the second collected cycle.
// The setpoints whose value is no number are listed in `problems` (see
// SetpointValueProblemsSummary), or named one message each when it is null.
QStringList BuildSetpointFileLines(const SetpointProfile& profile, int device,
                                   const SetpointFileHeader& header, const QString& valueString,
                                   const QStringList& dataUnits, const QStringList& userUnits,
                                   QStringList* problems = nullptr);

// The same file as its bytes (what WriteTextLines writes of those lines), built in one buffer, and
// the number of setpoint lines in it.
struct SetpointFileText {
  QByteArray bytes;
  qsizetype setpoints = 0;
};
SetpointFileText BuildSetpointFile(const SetpointProfile& profile, int device,
                                   const SetpointFileHeader& header, const QString& valueString,
                                   const QStringList& dataUnits, const QStringList& userUnits,
                                   QStringList* problems = nullptr);
// The bytes as the whole file. False when the file cannot be written whole.
bool WriteFileBytes(const QString& path, const QByteArray& bytes);

// 8-bit text, CR LF after every line. False when the file cannot be written whole.
bool WriteTextLines(const QString& path, const QStringList& lines);
// The lines of an 8-bit text file (CR LF or LF); false when it cannot be read.
bool ReadTextLines(const QString& path, QStringList& lines);
// The lines of 8-bit text (CR LF or LF; a last line end adds no line).
QStringList SplitTextLines(const QByteArray& bytes);

// What the load dialog takes from a setpoint file.
struct LoadedSetpointFile {
  bool accepted = false;
  QStringList lines;     // the setpoint lines (header removed)
  QStringList headline;  // name title, RawValue title, "Enabled"
  QString caption;       // line 1, a blank, line 2
  QStringList eventLog;  // the lines for the event memo
};
// Refused when the file has fewer than four lines or its fourth line's field 0 is not exactly
// "SetpointName".
LoadedSetpointFile ReadSetpointFile(const QString& path);
LoadedSetpointFile ReadSetpointLines(const QStringList& lines);

// The outcome of a setpoint write: a success only for a JSON object without "error" whose
// response.status is 1. `status` is the text shown after "Responsstatus ".
struct WriteOutcome {
  bool success = false;
  QString status;
};
WriteOutcome ReadWriteOutcome(const QString& reply);

// What the write-and-compare run needs of the program.
class SetpointWriteHost {
 public:
  virtual ~SetpointWriteHost() = default;
  // The reply of "setpointWriteValue.json" (empty when none came).
  virtual QString SendValue(int value, int address, int obj) = 0;
  // Starts logging afresh, waits (bounded) for two collected value strings, stops logging.
  // Returns false on a time-out; `errors` gets the mismatch count.
  virtual bool CollectValueStrings(QStringList& valueStrings, int& errors) = 0;
  virtual void StopLog() = 0;
  virtual void EventLog(const QString& line) = 0;
  // Progress of the run: position and the progress label's text.
  virtual void Progress(int position, const QString& text) = 0;
  // A category of the result list (index from 0) got its caption and colour.
  enum class Colour { Grey, Green, Red };
  virtual void Category(int index, const QString& caption, Colour colour) = 0;
};

struct SetpointWriteResult {
  QStringList lines;  // LastWriteResultList
  int ErrorCount = 0;
  int readErrors = 0;
  QString summary;
};

// ValueAdrList / ValueNamelist of the checked lines (field 7 "=" field 2, field 0 "=" field 1).
void PrepareWriteLists(const QStringList& lines, const std::vector<bool>& checked,
                       QStringList& ValueAdrList, QStringList& ValueNamelist);

// Writes each checked setpoint (the write map gives ModbusAdr=write address), reads back through
// two collected cycles, compares (the compare map gives ModbusAdr=struct number) and returns the
// result lines with the summary. The compare map is asked for only when it is needed.
SetpointWriteResult RunSetpointWrite(SetpointWriteHost& host, const QStringList& ValueAdrList,
                                     const QStringList& ValueNamelist, const QStringList& writeMap,
                                     const std::function<QStringList()>& compareMap);

// "<folder>/WriteMultibleSetpointsResult <DateTimeDigits>.csv".
QString SetpointResultFileName(const QString& folder, const QString& stamp);

}  // namespace brannic
