// The device part of the open profile, in memory: the profile's devices with their read and
// write lists and one register table per read list, the read lists asked in the cycle and the
// write lists of the enabled devices. No widgets: the hidden setpoint panel of the main window
// holds one of these.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "core/vexhal.h"

namespace brannic {

class IniFile;

struct TMDevice {
  bool Enabled = false;
  QString Name;  // the profile section's name
  // Stored form of a list: the profile value, the section's name, ";", the entry's position
  // after the first entry (from 0), ";".
  QStringList ReadList;
  QStringList WriteList;
  // The answers of the cycle, by question index (the first device's list receives them).
  QStringList ResponsList;
  // One register table per read list, in the order of ReadList.
  std::vector<StringGrid> ReadListText;
  int ErrorCount = 0;
};

class TMDeviceList {
 public:
  int Count() const { return static_cast<int>(devices_.size()); }
  // The i-th device (from 0); null out of range.
  TMDevice* GetDevice(int i) const;
  TMDevice& Add();
  void Clear() { devices_.clear(); }

 private:
  std::vector<std::unique_ptr<TMDevice>> devices_;
};

// The devices and lists of one profile, and the state the main window, the device window and
// the setpoint dialogs share through the setpoint panel.
class TModbusProfile {
 public:
  TModbusProfile() = default;
  virtual ~TModbusProfile() = default;

  void SetMpanelSystempath(const QString& path) { GlobalSysteminiPath = path; }
  void SetMpanelWorkingpath(const QString& path) { GlobalFilePath = path; }
  void SetMpanelPLSpath(const QString& path) { GlobalPlsFilePath = path; }

  // ReadDeviceListFromFile, BuildCycleReadList, BuildWriteList, CreateInputGrids; then both
  // counters 0.
  void InitQuestionStringlistStructures();
  // The same from a profile already read (the working path must be set for anything to load).
  void InitQuestionStringlistStructures(const IniFile& profile);
  // Nothing while the working path is empty; else the device list is read anew from the profile.
  void ReadDeviceListFromFile();
  void ReadDeviceListFromIni(const IniFile& profile);
  void BuildCycleReadList();
  void BuildWriteList();
  void CreateInputGrids();
  // The rows of register table `section` of the profile: value + key + ";" per entry, sorted,
  // the row number in front.
  void FillRegisterGrid(const QString& section, StringGrid& grid);
  // Field 0 of the first read list of the device named exactly `name`; -1 when there is no such
  // device or the field is no integer.
  int GetModbusIDFromDeviceName(const QString& name) const;

  void ClearCycleReadList();
  void CycleReadListAddQestion(const QString& s);
  int CycleReadListGetNumbersInList() const { return static_cast<int>(CycleReadList.size()); }
  // Every entry followed by a line break.
  QString CycleReadListGetListText() const;

  // The answer of question `index` of the cycle, kept in the first device's answer list.
  void StoreResponse(int index, const QString& answer);

  TMDeviceList FMDeviceList;
  QStringList CycleReadList;
  int CycleReadListCount = 0;
  QStringList WriteList;
  QString GlobalSysteminiPath, GlobalFilePath, GlobalPlsFilePath;
  bool doWrite = false, doWriteMultible = false, doneWriteMultible = false, doTest = false;
  QString PingTestModbusID;
  QString CurrentDeviceInfo;
  bool WannaClose = false;
  int WriteListValue = 0, WriteListCount = 0, WriteListAddress = 0;
  QByteArray WriteMultibleArray;
  int CurrentWritelistCount = 0;
  int LastPollResult = 0;
  QString LastPollString;

 private:
  const IniFile* profile_ = nullptr;  // during InitQuestionStringlistStructures
};

}  // namespace brannic
