/*
 * Builds setpoint files from a device profile and a ';'-separated value string, reads them back,
 * and writes chosen setpoints to a device. Both builders share buildSetpointFile and differ only
 * in where a line goes, to strings or straight to bytes. PrepareWriteLists turns file lines into
 * two lists matched by index, and RunSetpointWrite sends those values through the host, collects
 * fresh value strings and compares. Datalog column 3 is the first field of a value string, in
 * building and in comparing alike.
 */
#include "core/setpoint_file.h"

#include <json/json.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/message_sink.h"
#include "core/setpoint_values.h"

namespace brannic {
namespace {

// fileCell hands out views of this string, so it has to outlive the lines being built.
const QString kBlank = QStringLiteral(" ");
const QString kTen = QString(10, ' ');

// The value of `key` in a name=value list (first match), and whether it is there.
bool valueOf(const QStringList& map, const QString& key, QString& value) {
  // The '=' is part of the prefix, so key "12" does not match "123=7". Without a match the
  // caller's value stays unchanged.
  const QString prefix = key + '=';
  for (const QString& line : map) {
    if (line.startsWith(prefix)) {
      value = line.mid(prefix.size());
      return true;
    }
  }
  return false;
}

bool toInteger(const QString& text, int& value) {
  bool ok = false;
  // A failed conversion leaves 0 in value, so only the returned flag tells a real 0 from bad text.
  value = text.trimmed().toInt(&ok);
  return ok;
}

// Name and value of a name=value entry (split at the first '=').
void nameValue(const QString& entry, QString& name, QString& value) {
  // "a=b=c" gives name "a" and value "b=c"; an entry without '=' is all name.
  const qsizetype eq = entry.indexOf('=');
  name = eq < 0 ? entry : entry.left(eq);
  value = eq < 0 ? QString() : entry.mid(eq + 1);
}

bool isSetpointList(const QString& readList) {
  return GetListField(readList, 1).trimmed() == QLatin1String("3");
}

// The raw value of a datalog column over the value string's fields (below).
QString rawValueOf(QStringView datalogColumn, const QList<QStringView>& fields);

}  // namespace

SetpointProfile SetpointProfileOf(const TMDeviceList& devices) {
  SetpointProfile profile;
  for (int i = 0; i < devices.Count(); ++i) {
    // Devices are taken in list order, so an index into the profile is also the device's number in
    // the list.
    const TMDevice* d = devices.GetDevice(i);
    profile.push_back({d->Name, d->ReadList, d->ReadListText});
  }
  return profile;
}

int GetSelectedDeviceListNumber(const SetpointProfile& profile, const QString& device) {
  int found = -1;
  // The loop runs on after a match, so of several devices with one name the last is chosen; -1
  // means none.
  for (int i = 0; i < static_cast<int>(profile.size()); ++i)
    if (profile[static_cast<std::size_t>(i)].name == device) found = i;
  return found;
}

void GetSelectedDeviceSetpointReadlist(const SetpointProfile& profile, int device,
                                       QStringList& Retsl) {
  Retsl.clear();
  // Retsl is already cleared, so a device number out of range gives an empty result.
  if (device < 0 || device >= static_cast<int>(profile.size())) return;
  const QStringList& lists = profile[static_cast<std::size_t>(device)].readLists;
  // The list's index is kept as text; callers turn it back into a number and use it on the
  // device's tables as well.
  for (int j = 0; j < lists.size(); ++j)
    if (isSetpointList(lists[j])) Retsl << QString::number(j);
}

int GetProfileListCellsNameValue(const SetpointProfile& profile, const QString& device,
                                 QStringList& resultsl, int NameCell, int ValueCell) {
  resultsl.clear();
  const int d = GetSelectedDeviceListNumber(profile, device);
  if (d < 0) return 0;
  const SetpointProfileDevice& dev = profile[static_cast<std::size_t>(d)];
  QStringList lists;
  GetSelectedDeviceSetpointReadlist(profile, d, lists);
  for (const QString& j : lists) {
    const std::size_t table = static_cast<std::size_t>(j.toInt());
    // A read list may have no table of its own; it then adds nothing.
    if (table >= dev.tables.size()) continue;
    const StringGrid& grid = dev.tables[table];
    for (int r = 0; r < grid.rowCount(); ++r)
      resultsl << KeepDigits(grid.cell(NameCell, r)) + '=' + KeepDigits(grid.cell(ValueCell, r));
  }
  return static_cast<int>(resultsl.size());
}

QString SetpointRawValue(const QString& datalogColumn, const QString& valueString) {
  return SetpointRawValue(datalogColumn, valueString.split(';'));
}

QString SetpointRawValue(const QString& datalogColumn, const QStringList& fields) {
  QList<QStringView> views;
  views.reserve(fields.size());
  // The views point into the caller's strings, which stay alive for the length of the call.
  for (const QString& field : fields) views.append(field);
  return rawValueOf(datalogColumn, views);
}

QStringList SetpointFileFields(const QStringList& registerCells, const QString& raw) {
  auto cell = [&](int i) {
    const QString text = i < registerCells.size() ? registerCells[i] : QString();
    return text.isEmpty() ? kBlank : text;
  };
  QStringList fields;
  // The order fixes the indexes used elsewhere: 0 name, 1 formatted value (left empty here), 2 raw
  // value, 5 decimals, 6 offset, 7 Modbus address, 8 unit. buildSetpointFile writes its columns in
  // the same order, and PrepareWriteLists reads 0, 1, 2 and 7 back.
  fields << cell(SetpointField::Name) << QString() << raw << cell(SetpointField::Min)
         << cell(SetpointField::Max) << cell(SetpointField::Decimals) << cell(SetpointField::Offset)
         << cell(SetpointField::ModbusAddress) << cell(SetpointField::Unit);
  for (int i = SetpointField::User1; i <= SetpointField::Extra; ++i) fields << cell(i);
  return fields;
}

QString SetpointFormattedField(const QStringList& fields, const QStringList& dataUnits,
                               const QStringList& userUnits, QString* error) {
  QString value;
  try {
    value = FormatScaledValue(fields, fields.value(2), error);
  } catch (const ConversionError& e) {
    // With an error pointer the caller collects the text; without one it is shown to the user at
    // once. Either way the value is cleared and the field becomes twenty blanks.
    if (error)
      *error = e.message;
    else
      ShowMessage(e.message);
    value.clear();
  }
  // An empty value gets no unit, so a failed conversion does not leave a unit standing alone.
  if (!value.isEmpty()) value = FormatValueWithUnit(value, fields.value(8), dataUnits, userUnits);
  return kTen + value + kTen;
}

QString SetpointValueProblemsSummary(const QStringList& problems, qsizetype total) {
  if (problems.isEmpty()) return {};
  constexpr qsizetype kShown = 10;
  QString text = QStringLiteral(
                     "%1 of %2 setpoints have no valid value (their formatted value "
                     "stays empty):")
                     .arg(problems.size())
                     .arg(total);
  // With 12 problems the first ten are listed, followed by "... and 2 more".
  for (qsizetype i = 0; i < problems.size() && i < kShown; ++i)
    text += QLatin1Char('\n') + problems[i];
  if (problems.size() > kShown)
    text += QStringLiteral("\n... and %1 more").arg(problems.size() - kShown);
  return text;
}

namespace {

// A setpoint line being written as text (for the list of lines).
struct TextLine {
  QString text;
  // BuildSetpointFileLines stores the finished text by implicit sharing; changing it here detaches
  // first, so the lines already in the list keep their contents.
  void start() { text.resize(0); }
  void add(QStringView part) { text.append(part.data(), part.size()); }
  void add(QChar c) { text += c; }
};

// A setpoint line being written straight into the file's bytes: 8-bit, as toLatin1 gives it ('?'
// beyond 8 bits).
struct ByteLine {
  QByteArray& bytes;
  // Nothing to reset: the bytes hold the whole file so far, and a new line simply continues after
  // the last line end.
  void start() {}
  void add(QStringView part) {
    const qsizetype at = bytes.size();
    bytes.resize(at + part.size());
    // Fetched after the resize, which may move the buffer.
    char* out = bytes.data() + at;
    for (const QChar c : part) *out++ = c.unicode() > 0xFF ? '?' : static_cast<char>(c.unicode());
  }
  void add(QChar c) { bytes += c.unicode() > 0xFF ? '?' : static_cast<char>(c.unicode()); }
};

// Appends one field of a setpoint line as WriteDelimited writes it, then its ';'.
template <class Line>
void appendField(Line& line, QStringView field) {
  // A field is quoted only when it holds a ';' or a quote, and inner quotes are doubled: 3" pipe
  // is written as "3"" pipe"; with the separator after the closing quote. ReadDelimited takes such
  // lines apart again in PrepareWriteLists.
  bool quoted = false;
  for (const QChar c : field) {
    if (c == u';' || c == u'"') {
      quoted = true;
      break;
    }
  }
  if (quoted) {
    line.add(u'"');
    for (const QChar c : field) {
      if (c == u'"') line.add(u'"');
      line.add(c);
    }
    line.add(u'"');
  } else {
    line.add(field);
  }
  line.add(u';');
}

// The register cell as the file writes it: one blank for an empty one.
QStringView fileCell(const QStringList& cells, int index) {
  // A column the row does not have counts as empty, by the same rule as in SetpointFileFields. The
  // view is valid only as long as cells is.
  const QStringView text = index < cells.size() ? QStringView(cells[index]) : QStringView();
  return text.isEmpty() ? QStringView(kBlank) : text;
}

// The raw value as SetpointRawValue gives it, over the value string's fields.
QString rawValueOf(QStringView datalogColumn, const QList<QStringView>& fields) {
  const QString columnText = KeepDigits(datalogColumn);
  // Problems are returned as text in place of the value and so end up in the file's raw column.
  // This text means that no column number is left after KeepDigits; the next one means a number
  // that does not fit an int or lies below 3.
  if (columnText.isEmpty()) return QStringLiteral("Error strucnumber");
  bool ok = false;
  const int column = columnText.toInt(&ok);
  if (!ok || column < 3) return QStringLiteral("Error structnumber");
  // Columns 0 to 2 are not part of the value string: column 5 reads field 2. A column past the end
  // counts as no value.
  const QString value = column - 3 < fields.size() ? KeepDigits(fields[column - 3]) : QString();
  return value.isEmpty() ? QStringLiteral("Error no value") : value;
}

// An integer text of at most 15 digits with an optional leading '-', which the general scaling
// reads as that number exactly.
bool plainInteger(QStringView text, long long& value) {
  qsizetype i = 0;
  const bool negative = !text.isEmpty() && text[0] == u'-';
  if (negative) ++i;
  // Refuses empty text and a lone '-'. Fifteen digits fit a long long with ample room, so neither
  // the loop below nor adding an int offset later can overflow.
  if (i == text.size() || text.size() - i > 15) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  value = negative ? -v : v;
  return true;
}

// The scaled value of an integer raw value plus offset, written straight from the integer: the
// text FormatScaledValue gives, as long as the sum has at most eight digits (the rounding to eight
// significant digits then keeps every digit) and |decimals| is at most 9. False otherwise.
bool scaledIntegerText(long long sum, int decimals, QString& text) {
  // Eight digits followed by at most nine zeros make 17 digits, which fit both the 64-bit
  // magnitude and the buffer.
  if (sum <= -100000000 || sum >= 100000000 || decimals < -9 || decimals > 9) return false;
  char buffer[40];
  char* end = buffer + sizeof buffer;
  // Digits are produced lowest first, so the text is written backwards from the end of the buffer
  // and p ends at its first character.
  char* p = end;
  const bool negative = sum < 0;
  unsigned long long magnitude =
      negative ? static_cast<unsigned long long>(-sum) : static_cast<unsigned long long>(sum);
  if (decimals <= 0) {
    // Negative decimals scale up: 1234 with -2 gives "123400".
    for (int i = 0; i < -decimals; ++i) magnitude *= 10;
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
  } else {
    // Exactly this many digits follow the point, zeros included: 1200 with 2 gives "12.00", and -5
    // with 2 gives "-0.05". The do loop below runs at least once, which supplies the 0 before the
    // point.
    for (int i = 0; i < decimals; ++i) {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    }
    *--p = '.';
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
  }
  if (negative && sum != 0) *--p = '-';
  text = QString::fromLatin1(p, end - p);
  return true;
}

// The section DataUnits read once for a whole file: key (trimmed) and text of each "code=text"
// line, in order.
struct DataUnitTable {
  // Kept as a list, not a map, so that with a repeated code the first entry wins.
  std::vector<std::pair<QString, QString>> entries;
  explicit DataUnitTable(const QStringList& dataUnits) {
    for (const QString& line : dataUnits) {
      const qsizetype eq = line.indexOf('=');
      // Only the key is trimmed; blanks in the unit text are kept. Lines without '=' are left out.
      if (eq >= 0) entries.emplace_back(line.left(eq).trimmed(), line.mid(eq + 1));
    }
  }
};

// FormatValueWithUnit for a value text without blanks around it, over the read unit table.
QString valueWithUnit(const QString& value, QStringView unitCode, const DataUnitTable& units,
                      const QStringList& dataUnits, const QStringList& userUnits) {
  const QStringView codeText = unitCode.trimmed();
  bool ok = false;
  const int code = codeText.toInt(&ok);
  // A blank or non-numeric unit cell and code 0 leave the value without a unit.
  if (!ok || code == 0) return value;
  // These two codes go to the general routine, which also gets the user units.
  if (code == 7 || code == 10)
    return FormatValueWithUnit(value, codeText.toString(), dataUnits, userUnits);
  // The number only served the checks above; the match is on text, so a key "05" does not answer
  // to code "5". An unknown code gives the bare value.
  for (const auto& [key, text] : units.entries)
    if (key == codeText) return value + u' ' + text;
  return value;
}

// Every line of the setpoint file in order, each written into `line` and then ended by
// `lineDone`; the number of setpoint lines.
template <class Line, class LineDone>
qsizetype buildSetpointFile(const SetpointProfile& profile, int device,
                            const SetpointFileHeader& header, const QString& valueString,
                            const QStringList& dataUnits, const QStringList& userUnits,
                            QStringList* problems, Line& line, LineDone&& lineDone) {
  // Four lines come before the setpoints, and ReadSetpointLines relies on that: it looks for the
  // titles in the fourth line and takes the setpoints from the fifth on.
  for (const QString& text : {QStringLiteral("Created at : ") + header.createdDate + ';',
                              QStringLiteral("Device name : ") + header.deviceName + ';',
                              QStringLiteral("Profile : ") + header.profilePath + ';',
                              QString::fromLatin1(kSetpointFileTitles)}) {
    line.start();
    line.add(text);
    lineDone();
  }
  // An unknown device still gets the header lines, with a count of 0.
  if (device < 0 || device >= static_cast<int>(profile.size())) return 0;
  const SetpointProfileDevice& dev = profile[static_cast<std::size_t>(device)];
  QStringList lists;
  GetSelectedDeviceSetpointReadlist(profile, device, lists);
  // Split once for all rows; the fields are views into valueString.
  const QList<QStringView> valueFields = QStringView(valueString).split(u';');
  const DataUnitTable units(dataUnits);
  qsizetype setpoints = 0;
  QString formatted;
  for (const QString& j : lists) {
    const std::size_t table = static_cast<std::size_t>(j.toInt());
    if (table >= dev.tables.size()) continue;
    const StringGrid& grid = dev.tables[table];
    for (int r = 0; r < grid.rowCount(); ++r) {
      const QStringList cells = grid.row(r);
      // Rows with a name shorter than two characters are neither written nor counted.
      if (cells.value(SetpointField::Name).size() < 2) continue;
      const QStringView datalogColumn = SetpointField::DatalogColumn < cells.size()
                                            ? QStringView(cells[SetpointField::DatalogColumn])
                                            : QStringView();
      const QString raw = rawValueOf(datalogColumn, valueFields);
      // The formatted value: straight from the integer for a plain raw value with integer
      // decimals and offset (the file's usual case), else through the general routines.
      long long rawNumber = 0;
      bool decimalsOk = false, offsetOk = false;
      // An empty cell arrives as one blank and fails here, which sends the row to the general
      // routines.
      const int decimals = fileCell(cells, SetpointField::Decimals).trimmed().toInt(&decimalsOk);
      const int offset = fileCell(cells, SetpointField::Offset).trimmed().toInt(&offsetOk);
      QString scaledText;
      // Raw "215" with offset 0 and decimals 1 becomes "21.5". The order of the tests matters:
      // rawNumber is set only once plainInteger has succeeded. The error texts of rawValueOf fail
      // that test and take the other branch.
      if (decimalsOk && offsetOk && plainInteger(raw, rawNumber) &&
          scaledIntegerText(rawNumber + offset, decimals, scaledText)) {
        // Emptied and refilled for each row; the ten blanks on both sides match what
        // SetpointFormattedField returns.
        formatted.resize(0);
        formatted += kTen;
        formatted += valueWithUnit(scaledText, fileCell(cells, SetpointField::Unit), units,
                                   dataUnits, userUnits);
        formatted += kTen;
      } else {
        const QStringList fields = SetpointFileFields(cells, raw);
        QString error;
        formatted =
            SetpointFormattedField(fields, dataUnits, userUnits, problems ? &error : nullptr);
        // error can be filled only when its address was passed, which needs a problems list, so
        // the pointer is not null here.
        if (!error.isEmpty()) *problems << fields[0] + QStringLiteral(": ") + raw + ": " + error;
      }
      line.start();
      // Has to stay in step with SetpointFileFields, because the indexes used when reading the
      // file back depend on this order.
      appendField(line, fileCell(cells, SetpointField::Name));
      appendField(line, formatted);
      appendField(line, raw);
      for (const int field :
           {SetpointField::Min, SetpointField::Max, SetpointField::Decimals, SetpointField::Offset,
            SetpointField::ModbusAddress, SetpointField::Unit})
        appendField(line, fileCell(cells, field));
      for (int i = SetpointField::User1; i <= SetpointField::Extra; ++i)
        appendField(line, fileCell(cells, i));
      lineDone();
      ++setpoints;
    }
  }
  return setpoints;
}

// The line as 8-bit text with CR LF.
void appendLatin1Line(QByteArray& bytes, const QString& line) {
  ByteLine{bytes}.add(line);
  bytes += "\r\n";
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // Truncating happens at the open, so after a failed write the former contents are gone.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // The flush hands buffered data to the system, so an error that shows only there is reported as
  // well.
  return file.write(bytes) == bytes.size() && file.flush();
}

}  // namespace

QStringList BuildSetpointFileLines(const SetpointProfile& profile, int device,
                                   const SetpointFileHeader& header, const QString& valueString,
                                   const QStringList& dataUnits, const QStringList& userUnits,
                                   QStringList* problems) {
  QStringList out;
  // Characters beyond 8 bits survive in these lines and become '?' only when WriteTextLines writes
  // them; the file then has the same bytes as BuildSetpointFile gives.
  TextLine line;
  buildSetpointFile(profile, device, header, valueString, dataUnits, userUnits, problems, line,
                    [&] { out << line.text; });
  return out;
}

SetpointFileText BuildSetpointFile(const SetpointProfile& profile, int device,
                                   const SetpointFileHeader& header, const QString& valueString,
                                   const QStringList& dataUnits, const QStringList& userUnits,
                                   QStringList* problems) {
  SetpointFileText file;
  // One buffer of 8-bit text for the whole file, the lines written straight into it.
  file.bytes.reserve(64 * 1024);
  ByteLine line{file.bytes};
  file.setpoints = buildSetpointFile(profile, device, header, valueString, dataUnits, userUnits,
                                     problems, line, [&file] { file.bytes += "\r\n"; });
  return file;
}

bool WriteFileBytes(const QString& path, const QByteArray& bytes) {
  return writeBytes(path, bytes);
}

bool WriteTextLines(const QString& path, const QStringList& lines) {
  qsizetype size = 0;
  // One byte for each character plus CR LF, so the reserved size is exact.
  for (const QString& line : lines) size += line.size() + 2;
  QByteArray bytes;
  bytes.reserve(size);
  for (const QString& line : lines) appendLatin1Line(bytes, line);
  return writeBytes(path, bytes);
}

bool ReadTextLines(const QString& path, QStringList& lines) {
  lines.clear();
  QFile file(path);
  // False means the file could not be opened; an empty file gives true with no lines.
  if (!file.open(QIODevice::ReadOnly)) return false;
  lines = SplitTextLines(file.readAll());
  return true;
}

QStringList SplitTextLines(const QByteArray& bytes) {
  const QString text = QString::fromLatin1(bytes);
  if (text.isEmpty()) return {};
  QStringList lines = text.split('\n');
  // "a\r\nb\r\n" splits into "a\r", "b\r" and an empty rest, which is dropped here. Only one is
  // dropped, so blank lines at the end of a file are kept, as is a last line without a line end.
  if (lines.last().isEmpty()) lines.removeLast();  // the last line's end
  for (QString& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  return lines;
}

LoadedSetpointFile ReadSetpointFile(const QString& path) {
  QStringList lines;
  // An unreadable file leaves no lines, so the result below is simply not accepted.
  ReadTextLines(path, lines);
  return ReadSetpointLines(lines);
}

LoadedSetpointFile ReadSetpointLines(const QStringList& lines) {
  LoadedSetpointFile loaded;
  loaded.eventLog << QStringLiteral("Number of setpoints %1").arg(lines.size());
  if (lines.size() < 4) return loaded;
  const QString title = GetListField(lines[3], 0);
  loaded.eventLog << title;
  // The title in the fourth line decides whether this is a setpoint file. On each early return
  // accepted is not set, while the event log still shows how far the reading got.
  if (title != QLatin1String("SetpointName")) return loaded;
  loaded.headline << title << GetListField(lines[3], 2) << QStringLiteral("Enabled");
  loaded.caption = lines[0] + ' ' + lines[1];
  loaded.lines = lines.mid(4);
  loaded.accepted = true;
  return loaded;
}

WriteOutcome ReadWriteOutcome(const QString& reply) {
  if (reply.isEmpty()) return {false, QStringLiteral("no reply")};
  // Comments in the reply are skipped.
  Json::Value root;
  if (!readJsonObject(reply, JsonComments::kSkip, root))
    return {false, QStringLiteral("unreadable reply")};
  // An error member outweighs any response beside it: {"error":{"event":5}} gives "error 5".
  if (root.isMember("error")) {
    const Json::Value& error = root["error"];
    // The object test comes first because get may only be called on an object or null.
    const Json::Value event = error.isObject() ? error.get("event", Json::Value()) : Json::Value();
    if (event.isIntegral()) return {false, QStringLiteral("error %1").arg(event.asLargestInt())};
    return {false, QStringLiteral("error")};
  }
  const Json::Value& response = root.get("response", Json::Value());
  const Json::Value status =
      response.isObject() ? response.get("status", Json::Value()) : Json::Value();
  // A missing status, or one that is text, is reported as "0" and counts as a failure.
  if (!status.isNumeric()) return {false, QStringLiteral("0")};
  if (status.isIntegral()) {
    const long long s = status.asLargestInt();
    // Status 1 alone means success: {"response":{"status":1}} gives true and "1".
    return {s == 1, QString::number(s)};
  }
  return {false, QString::number(status.asDouble())};
}

void PrepareWriteLists(const QStringList& lines, const std::vector<bool>& checked,
                       QStringList& ValueAdrList, QStringList& ValueNamelist) {
  ValueAdrList.clear();
  ValueNamelist.clear();
  for (int i = 0; i < lines.size(); ++i) {
    // Lines past the end of checked count as unchecked.
    if (static_cast<std::size_t>(i) >= checked.size() || !checked[static_cast<std::size_t>(i)])
      continue;
    const QStringList fields = ReadDelimited(lines[i]);
    // Both lists grow together, so entry k of each belongs to the same setpoint: for instance
    // "107=215" here and the name with its formatted value in the other. RunSetpointWrite depends
    // on this pairing.
    ValueAdrList << fields.value(7) + '=' + fields.value(2);
    ValueNamelist << fields.value(0) + '=' + fields.value(1);
  }
}

SetpointWriteResult RunSetpointWrite(SetpointWriteHost& host, const QStringList& ValueAdrList,
                                     const QStringList& ValueNamelist, const QStringList& writeMap,
                                     const std::function<QStringList()>& compareMap) {
  using Colour = SetpointWriteHost::Colour;
  SetpointWriteResult result;
  // Logging is stopped even when there is nothing to write.
  host.StopLog();
  const int count = static_cast<int>(ValueAdrList.size());
  if (count == 0) return result;

  QStringList captions;
  for (int k = 0; k < count; ++k) {
    QString name, formatted;
    nameValue(ValueNamelist.value(k), name, formatted);
    captions << QStringLiteral("Name: ") + name + QStringLiteral("Value: ") + formatted;
    // All setpoints appear in grey before the first is sent; each turns green or red in the loop
    // below.
    host.Category(k, captions[k], Colour::Grey);
  }

  for (int k = 0; k < count; ++k) {
    QString madr, raw;
    nameValue(ValueAdrList[k], madr, raw);
    host.Progress(k, QStringLiteral("Address : ") + madr + QStringLiteral(" Value : ") + raw);
    int value = 0;
    const bool haveValue = toInteger(raw, value);
    int address = 0;
    // 9999 stands for an address that cannot be used and is not looked up in the write map.
    if (!toInteger(madr, address)) address = 9999;
    // Starts as a failure, so a setpoint that is not sent, for example one without a map entry,
    // counts as a write error.
    WriteOutcome outcome{false, QStringLiteral("0")};
    QString mapped;
    if (address != 9999 && !writeMap.isEmpty() &&
        valueOf(writeMap, QString::number(address), mapped) && !mapped.isEmpty()) {
      // From here on address is the mapped one, shown as EEadr in the caption; -1 marks a map
      // entry that is not a number, and nothing is sent for it.
      if (!toInteger(mapped, address)) address = -1;
      // A value the file does not hold as a number is never sent as a made-up one.
      if (!haveValue)
        outcome.status = QStringLiteral("no value");
      else if (address >= 0)
        outcome = ReadWriteOutcome(host.SendValue(value, address, 0));
    }
    const QString shown = haveValue ? QString::number(value) : raw.trimmed();
    QString caption = captions[k];
    if (outcome.success) {
      caption += QStringLiteral(" success Madr : ") + madr + QStringLiteral(" -> EEadr ") +
                 QString::number(address) + QStringLiteral(" Value  = ") + shown;
      host.Category(k, caption, Colour::Green);
    } else {
      // The compare loop searches for "Write_Error" in this text to leave the setpoint out, so the
      // wording is more than display.
      caption += QStringLiteral(" _Write_Error Madr : ") + madr + QStringLiteral(" -> EEadr ") +
                 QString::number(address) + QStringLiteral(" Value  = ") + shown +
                 QStringLiteral(" Responsstatus ") + outcome.status;
      host.Category(k, caption, Colour::Red);
      ++result.ErrorCount;
    }
    // Line k of the result belongs to setpoint k, and the compare loop looks it up by that index.
    // Anything added to result.lines before or inside this loop would shift it.
    result.lines << caption;
  }

  host.Progress(count, QStringLiteral("Please wait reading of setpoints is in progress"));
  QStringList valueStrings;
  int mismatches = 0;
  const bool collected = host.CollectValueStrings(valueStrings, mismatches);
  // The compare reads the second value string, so two are needed; more than two mismatches also
  // rule it out.
  if (!collected || mismatches > 2 || valueStrings.size() < 2) {
    if (!collected) result.lines << QStringLiteral("Reading of setpoints timed out");
    result.lines << QStringLiteral(
        "Error reading device set/datapoint No compare of setpoints done");
    // Without a compare every setpoint counts as a read error, including those whose write failed.
    result.readErrors = count;
  } else {
    // An empty function is allowed and gives an empty map, so no struct number is found.
    const QStringList structs = compareMap ? compareMap() : QStringList();
    const QString comparing = QStringLiteral("compare written values with read values");
    host.Progress(count, comparing);
    result.lines << comparing;
    const QStringList readFields = valueStrings[1].split(';');
    for (int k = 0; k < count; ++k) {
      QString madr, raw;
      nameValue(ValueAdrList[k], madr, raw);
      if (result.lines.value(k).contains(QLatin1String("Write_Error"), Qt::CaseInsensitive)) {
        result.lines << QStringLiteral("Madr : ") + madr + QStringLiteral(" result :") +
                            QStringLiteral(" Read skipped since write went wrong");
        // Already counted as a write error, so it does not add a read error too.
        continue;
      }
      QString structNumber, read;
      // When nothing is found, read stays empty and the comparison below still runs.
      if (!valueOf(structs, KeepDigits(madr), structNumber)) {
        result.lines << QStringLiteral("Didnt find structnumber");
      } else {
        int s = 0;
        // The same shift as in rawValueOf: struct number 5 is field 2.
        if (toInteger(structNumber, s) && s >= 3 && s - 3 < readFields.size())
          read = readFields[s - 3];
      }
      const bool same = read.trimmed() == KeepDigits(raw);
      result.lines << QStringLiteral("Madr : ") + madr + QStringLiteral(" Structnumber : ") +
                          structNumber + QStringLiteral(" written value: ") + raw +
                          QStringLiteral(" read value: ") + read +
                          (same ? QStringLiteral(" result : Write/Read success")
                                : QStringLiteral(" result : Write/Read Error"));
      if (!same) ++result.readErrors;
    }
    if (result.readErrors > 0) {
      // The map is added to the report only after read errors, to show which struct number each
      // address led to.
      result.lines << QStringLiteral("DevStrucnumlist start") << structs
                   << QStringLiteral("DevStrucnumlist end");
    }
  }
  result.lines << QStringLiteral("Device set/datapoint dumb of readlists");
  // Also reached when the collecting failed, so there may be fewer than two strings to add.
  for (int i = 0; i < 2 && i < valueStrings.size(); ++i) result.lines << valueStrings[i];

  result.summary = QStringLiteral(
                       "Setpointwrite is done. Number of write Errors %1 Number of Read error %2 "
                       "Resultfile saved in systemlog folder")
                       .arg(result.ErrorCount)
                       .arg(result.readErrors);
  result.lines << QStringLiteral("Result of load setpoints") << result.summary;
  return result;
}

QString SetpointResultFileName(const QString& folder, const QString& stamp) {
  return folder + QStringLiteral("/WriteMultibleSetpointsResult ") + stamp + QStringLiteral(".csv");
}

}  // namespace brannic
