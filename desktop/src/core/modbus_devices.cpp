/*
 * Turns the device sections of a profile into devices with read and write lists, flattens the
 * lists of the enabled devices, and fills one register table per read list. The device list has to
 * be read first, since the later steps walk it and are not rerun when it changes. During
 * InitQuestionStringlistStructures() the member profile_ lends the parsed profile to the table
 * steps; outside it they load the file themselves.
 */
#include "core/modbus_devices.h"

#include <QSet>

#include "core/ini_file.h"

namespace brannic {

TMDevice* TMDeviceList::GetDevice(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return devices_[static_cast<std::size_t>(i)].get();
}

// Devices are held by pointer, so the returned reference stays valid while further ones are added,
// until Clear().
TMDevice& TMDeviceList::Add() {
  devices_.push_back(std::make_unique<TMDevice>());
  return *devices_.back();
}

namespace {

// "true"/"false" in any case or an integer (non-zero true); anything else is false.
bool entryBool(const QString& value) {
  const QString v = value.trimmed();
  if (v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  bool ok = false;
  // Base 10 only, so "0x1" fails to convert and reads as false.
  const long long n = v.toLongLong(&ok);
  return ok && n != 0;
}

}  // namespace

void TModbusProfile::InitQuestionStringlistStructures() {
  IniFile profile;  // no profile path: an empty profile
  if (!GlobalFilePath.isEmpty() && !GlobalPlsFilePath.isEmpty()) profile.load(GlobalPlsFilePath);
  InitQuestionStringlistStructures(profile);
}

void TModbusProfile::InitQuestionStringlistStructures(const IniFile& profile) {
  profile_ = &profile;
  // With an empty working path the existing devices stay, and the steps below rebuild from them.
  if (!GlobalFilePath.isEmpty()) ReadDeviceListFromIni(profile);
  BuildCycleReadList();
  BuildWriteList();
  CreateInputGrids();
  // The profile belongs to the caller and may be gone after this call, so the pointer must not
  // outlast it.
  profile_ = nullptr;
  CycleReadListCount = 0;
  WriteListCount = 0;
}

void TModbusProfile::ReadDeviceListFromFile() {
  if (GlobalFilePath.isEmpty()) return;
  IniFile profile;
  if (!GlobalPlsFilePath.isEmpty()) profile.load(GlobalPlsFilePath);
  ReadDeviceListFromIni(profile);
}

void TModbusProfile::ReadDeviceListFromIni(const IniFile& profile) {
  FMDeviceList.Clear();
  QSet<QString> seen;  // a repeated section name reads as the first of that name
  for (const QString& section : profile.sections()) {
    // Case matters here, so "MyDevice2" passes and "device2" does not, while repeats are detected
    // without regard to case.
    if (!section.contains(QLatin1String("Device"))) continue;
    const QString lower = section.toLower();
    if (seen.contains(lower)) continue;
    seen.insert(lower);
    if (!profile.valueExists(section, QStringLiteral("Enable"))) continue;
    TMDevice& device = FMDeviceList.Add();
    const QStringList entries = profile.readSectionValues(section);
    if (entries.size() > 1) {
      device.Enabled = entryBool(entries[0].mid(entries[0].indexOf('=') + 1));
      for (int i = 1; i < entries.size(); ++i) {
        const int eq = static_cast<int>(entries[i].indexOf('='));
        const QString key = entries[i].left(eq);
        // The section name is appended without a separator, so the value has to bring its own
        // closing ";". In section Device1 the second entry "R1=7;3;0;10;Regs;" is stored as
        // "7;3;0;10;Regs;Device1;0;". Entries with other keys are not stored but still count in
        // the position.
        const QString stored =
            entries[i].mid(eq + 1) + section + ';' + QString::number(i - 1) + ';';
        if (key.startsWith('R'))
          device.ReadList << stored;
        else if (key.startsWith('W'))
          device.WriteList << stored;
      }
    }
    device.Name = section;
  }
}

void TModbusProfile::BuildCycleReadList() {
  CycleReadList.clear();
  for (int i = 0; i < FMDeviceList.Count(); ++i) {
    const TMDevice* d = FMDeviceList.GetDevice(i);
    if (d->Enabled) CycleReadList << d->ReadList;
  }
}

void TModbusProfile::BuildWriteList() {
  WriteList.clear();
  for (int i = 0; i < FMDeviceList.Count(); ++i) {
    const TMDevice* d = FMDeviceList.GetDevice(i);
    if (d->Enabled && !d->WriteList.isEmpty()) WriteList << d->WriteList;
  }
}

void TModbusProfile::CreateInputGrids() {
  std::unique_ptr<IniFile> own;
  if (!profile_) {
    own = std::make_unique<IniFile>();
    if (!GlobalPlsFilePath.isEmpty()) own->load(GlobalPlsFilePath);
    // Lent through profile_ so that FillRegisterGrid() does not load the file again for every read
    // list.
    profile_ = own.get();
  }
  for (int i = 0; i < FMDeviceList.Count(); ++i) {
    TMDevice* d = FMDeviceList.GetDevice(i);
    d->ReadListText.clear();
    d->ReadListText.resize(static_cast<std::size_t>(d->ReadList.size()));
    for (int j = 0; j < d->ReadList.size(); ++j) {
      QStringList fields;
      SplitList(d->ReadList[j], fields);
      // Field 4 of a stored read list names its register table; value() gives an empty string when
      // there are fewer fields, and then no rows are collected.
      FillRegisterGrid(fields.value(4), d->ReadListText[static_cast<std::size_t>(j)]);
    }
  }
  // Reset before the local profile is freed; a pointer lent from outside is left alone.
  if (own) profile_ = nullptr;
}

void TModbusProfile::FillRegisterGrid(const QString& section, StringGrid& grid) {
  if (GlobalFilePath.isEmpty()) return;
  std::unique_ptr<IniFile> own;
  const IniFile* profile = profile_;
  if (!profile) {
    own = std::make_unique<IniFile>();
    if (!GlobalPlsFilePath.isEmpty()) own->load(GlobalPlsFilePath);
    profile = own.get();
  }
  QStringList rows;
  if (!section.isEmpty()) {
    const QStringList entries = profile->readSectionValues(section);
    rows.reserve(entries.size());
    for (const QString& entry : entries) {
      const QStringView all(entry);
      const qsizetype eq = all.indexOf(u'=');
      QString row;
      row.reserve(entry.size() + 1);
      // The value leads and the key moves behind it: "100=Flow;" becomes "Flow;100;".
      row.append(all.mid(eq + 1)).append(all.left(eq)).append(u';');
      rows << row;
    }
  }
  grid.setRowCount(0);
  ListToGrid(rows, grid);
}

int TModbusProfile::GetModbusIDFromDeviceName(const QString& name) const {
  for (int i = 0; i < FMDeviceList.Count(); ++i) {
    const TMDevice* d = FMDeviceList.GetDevice(i);
    if (d->Name != name) continue;
    if (d->ReadList.isEmpty()) return -1;
    bool ok = false;
    const int id = GetListField(d->ReadList.front(), 0).trimmed().toInt(&ok);
    return ok ? id : -1;
  }
  return -1;
}

void TModbusProfile::ClearCycleReadList() {
  CycleReadList.clear();
  CycleReadListCount = 0;
}

void TModbusProfile::CycleReadListAddQestion(const QString& s) {
  CycleReadList << s;
  CycleReadListCount = 0;
}

QString TModbusProfile::CycleReadListGetListText() const {
  QString text;
  for (const QString& line : CycleReadList) text += line + '\n';
  return text;
}

void TModbusProfile::StoreResponse(int index, const QString& answer) {
  TMDevice* first = FMDeviceList.GetDevice(0);
  // Answers may arrive in any order: index 2 on an empty list first adds three empty strings, then
  // fills the last.
  if (!first || index < 0) return;
  while (first->ResponsList.size() <= index) first->ResponsList << QString();
  first->ResponsList[index] = answer;
}

}  // namespace brannic
