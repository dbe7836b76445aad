#include "core/setpoint_file.h"

#include <json/json.h>

#include <QFile>
#include <cstring>

#include "core/json_reader.h"
#include "core/message_sink.h"
#include "core/setpoint_values.h"

namespace brannic {
namespace {

const QString kBlank = QStringLiteral(" ");
const QString kTen = QString(10, ' ');

// The value of `key` in a name=value list (first match), and whether it is there.
bool valueOf(const QStringList& map, const QString& key, QString& value) {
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
  value = text.trimmed().toInt(&ok);
  return ok;
}

// Name and value of a name=value entry (split at the first '=').
void nameValue(const QString& entry, QString& name, QString& value) {
  const qsizetype eq = entry.indexOf('=');
  name = eq < 0 ? entry : entry.left(eq);
  value = eq < 0 ? QString() : entry.mid(eq + 1);
}

bool isSetpointList(const QString& readList) {
  return GetListField(readList, 1).trimmed() == QLatin1String("3");
}

}  // namespace

SetpointProfile SetpointProfileOf(const TMDeviceList& devices) {
  SetpointProfile profile;
  for (int i = 0; i < devices.Count(); ++i) {
    const TMDevice* d = devices.GetDevice(i);
    profile.push_back({d->Name, d->ReadList, d->ReadListText});
  }
  return profile;
}

int GetSelectedDeviceListNumber(const SetpointProfile& profile, const QString& device) {
  int found = -1;
  for (int i = 0; i < static_cast<int>(profile.size()); ++i)
    if (profile[static_cast<std::size_t>(i)].name == device) found = i;
  return found;
}

void GetSelectedDeviceSetpointReadlist(const SetpointProfile& profile, int device,
                                       QStringList& Retsl) {
  Retsl.clear();
  if (device < 0 || device >= static_cast<int>(profile.size())) return;
  const QStringList& lists = profile[static_cast<std::size_t>(device)].readLists;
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
  const QString columnText = KeepDigits(datalogColumn);
  if (columnText.isEmpty()) return QStringLiteral("Error strucnumber");
  bool ok = false;
  const int column = columnText.toInt(&ok);
  if (!ok || column < 3) return QStringLiteral("Error structnumber");
  const QString value = column - 3 < fields.size() ? KeepDigits(fields[column - 3]) : QString();
  return value.isEmpty() ? QStringLiteral("Error no value") : value;
}

QStringList SetpointFileFields(const QStringList& registerCells, const QString& raw) {
  auto cell = [&](int i) {
    const QString text = i < registerCells.size() ? registerCells[i] : QString();
    return text.isEmpty() ? kBlank : text;
  };
  QStringList fields;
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
    if (error)
      *error = e.message;
    else
      ShowMessage(e.message);
    value.clear();
  }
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
  for (qsizetype i = 0; i < problems.size() && i < kShown; ++i)
    text += QLatin1Char('\n') + problems[i];
  if (problems.size() > kShown)
    text += QStringLiteral("\n... and %1 more").arg(problems.size() - kShown);
  return text;
}

QStringList BuildSetpointFileLines(const SetpointProfile& profile, int device,
                                   const SetpointFileHeader& header, const QString& valueString,
                                   const QStringList& dataUnits, const QStringList& userUnits,
                                   QStringList* problems) {
  QStringList out;
  out << QStringLiteral("Created at : ") + header.createdDate + ';'
      << QStringLiteral("Device name : ") + header.deviceName + ';'
      << QStringLiteral("Profile : ") + header.profilePath + ';'
      << QString::fromLatin1(kSetpointFileTitles);
  if (device < 0 || device >= static_cast<int>(profile.size())) return out;
  const SetpointProfileDevice& dev = profile[static_cast<std::size_t>(device)];
  QStringList lists;
  GetSelectedDeviceSetpointReadlist(profile, device, lists);
  const QStringList valueFields = valueString.split(';');
  for (const QString& j : lists) {
    const std::size_t table = static_cast<std::size_t>(j.toInt());
    if (table >= dev.tables.size()) continue;
    const StringGrid& grid = dev.tables[table];
    for (int r = 0; r < grid.rowCount(); ++r) {
      const QStringList cells = grid.row(r);
      if (cells.value(SetpointField::Name).size() < 2) continue;
      const QString raw = SetpointRawValue(cells.value(SetpointField::DatalogColumn), valueFields);
      QStringList fields = SetpointFileFields(cells, raw);
      QString error;
      fields[1] = SetpointFormattedField(fields, dataUnits, userUnits, problems ? &error : nullptr);
      if (!error.isEmpty()) *problems << fields[0] + QStringLiteral(": ") + raw + ": " + error;
      out << WriteDelimited(fields) + ';';
    }
  }
  return out;
}

bool WriteTextLines(const QString& path, const QStringList& lines) {
  QByteArray bytes;
  for (const QString& line : lines) bytes += line.toLatin1() + "\r\n";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(bytes) == bytes.size() && file.flush();
}

bool ReadTextLines(const QString& path, QStringList& lines) {
  lines.clear();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  lines = SplitTextLines(file.readAll());
  return true;
}

QStringList SplitTextLines(const QByteArray& bytes) {
  const QString text = QString::fromLatin1(bytes);
  if (text.isEmpty()) return {};
  QStringList lines = text.split('\n');
  if (lines.last().isEmpty()) lines.removeLast();  // the last line's end
  for (QString& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  return lines;
}

LoadedSetpointFile ReadSetpointFile(const QString& path) {
  QStringList lines;
  ReadTextLines(path, lines);
  return ReadSetpointLines(lines);
}

LoadedSetpointFile ReadSetpointLines(const QStringList& lines) {
  LoadedSetpointFile loaded;
  loaded.eventLog << QStringLiteral("Number of setpoints %1").arg(lines.size());
  if (lines.size() < 4) return loaded;
  const QString title = GetListField(lines[3], 0);
  loaded.eventLog << title;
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
  if (root.isMember("error")) {
    const Json::Value& error = root["error"];
    const Json::Value event = error.isObject() ? error.get("event", Json::Value()) : Json::Value();
    if (event.isIntegral()) return {false, QStringLiteral("error %1").arg(event.asLargestInt())};
    return {false, QStringLiteral("error")};
  }
  const Json::Value& response = root.get("response", Json::Value());
  const Json::Value status =
      response.isObject() ? response.get("status", Json::Value()) : Json::Value();
  if (!status.isNumeric()) return {false, QStringLiteral("0")};
  if (status.isIntegral()) {
    const long long s = status.asLargestInt();
    return {s == 1, QString::number(s)};
  }
  return {false, QString::number(status.asDouble())};
}

void PrepareWriteLists(const QStringList& lines, const std::vector<bool>& checked,
                       QStringList& ValueAdrList, QStringList& ValueNamelist) {
  ValueAdrList.clear();
  ValueNamelist.clear();
  for (int i = 0; i < lines.size(); ++i) {
    if (static_cast<std::size_t>(i) >= checked.size() || !checked[static_cast<std::size_t>(i)])
      continue;
    const QStringList fields = ReadDelimited(lines[i]);
    ValueAdrList << fields.value(7) + '=' + fields.value(2);
    ValueNamelist << fields.value(0) + '=' + fields.value(1);
  }
}

SetpointWriteResult RunSetpointWrite(SetpointWriteHost& host, const QStringList& ValueAdrList,
                                     const QStringList& ValueNamelist, const QStringList& writeMap,
                                     const std::function<QStringList()>& compareMap) {
  using Colour = SetpointWriteHost::Colour;
  SetpointWriteResult result;
  host.StopLog();
  const int count = static_cast<int>(ValueAdrList.size());
  if (count == 0) return result;

  QStringList captions;
  for (int k = 0; k < count; ++k) {
    QString name, formatted;
    nameValue(ValueNamelist.value(k), name, formatted);
    captions << QStringLiteral("Name: ") + name + QStringLiteral("Value: ") + formatted;
    host.Category(k, captions[k], Colour::Grey);
  }

  for (int k = 0; k < count; ++k) {
    QString madr, raw;
    nameValue(ValueAdrList[k], madr, raw);
    host.Progress(k, QStringLiteral("Address : ") + madr + QStringLiteral(" Value : ") + raw);
    int value = 0;
    const bool haveValue = toInteger(raw, value);
    int address = 0;
    if (!toInteger(madr, address)) address = 9999;
    WriteOutcome outcome{false, QStringLiteral("0")};
    QString mapped;
    if (address != 9999 && !writeMap.isEmpty() &&
        valueOf(writeMap, QString::number(address), mapped) && !mapped.isEmpty()) {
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
      caption += QStringLiteral(" _Write_Error Madr : ") + madr + QStringLiteral(" -> EEadr ") +
                 QString::number(address) + QStringLiteral(" Value  = ") + shown +
                 QStringLiteral(" Responsstatus ") + outcome.status;
      host.Category(k, caption, Colour::Red);
      ++result.ErrorCount;
    }
    result.lines << caption;
  }

  host.Progress(count, QStringLiteral("Please wait reading of setpoints is in progress"));
  QStringList valueStrings;
  int mismatches = 0;
  const bool collected = host.CollectValueStrings(valueStrings, mismatches);
  if (!collected || mismatches > 2 || valueStrings.size() < 2) {
    if (!collected) result.lines << QStringLiteral("Reading of setpoints timed out");
    result.lines << QStringLiteral(
        "Error reading device set/datapoint No compare of setpoints done");
    result.readErrors = count;
  } else {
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
        continue;
      }
      QString structNumber, read;
      if (!valueOf(structs, KeepDigits(madr), structNumber)) {
        result.lines << QStringLiteral("Didnt find structnumber");
      } else {
        int s = 0;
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
      result.lines << QStringLiteral("DevStrucnumlist start") << structs
                   << QStringLiteral("DevStrucnumlist end");
    }
  }
  result.lines << QStringLiteral("Device set/datapoint dumb of readlists");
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
