// The main window's part of the flash datalog, the eeprom reads and the device error log: the
// device window's flash panel and its hooks, the "ErrorLog" page, and showing a read flash
// datalog on the chart with the flash profile.
#include <QFile>

#include "core/datalog.h"
#include "core/modbus_devices.h"
#include "core/vexhal.h"
#include "ui/errorlogpage.h"
#include "ui/flashpanel.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/scope.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

TFlashSettings TFormMain::FlashSettings() const {
  TFlashSettings s;
  s.DF_FDCountNum = static_cast<std::uint32_t>(std::max(0, FlashPage.DF_FDCountNum));
  s.ErrorLogOffset = static_cast<std::uint32_t>(std::max(0, FlashPage.ErrorLogOffset));
  s.logFolder = GetFlashLogLogpath();
  s.flashProfile = GetFlashLogProfilepath();
  return s;
}

void TFormMain::AttachFlashPanel() {
  if (!TarvoDevice || FlashPanel) return;
  FlashPanel = new TFlashDatalogPanel(TarvoDevice->wrapper(), TarvoDevice);
  FlashPanel->hide();
  FlashPanel->setTexts(TFlashTexts::read(Paths().Languagefile));
  FlashPanel->Log = [this](const QString& line) { TarvoDevice->memoDebug->appendPlainText(line); };
  FlashPanel->ClearLog = [this] { TarvoDevice->memoDebug->clear(); };
  FlashPanel->Settings = [this] { return FlashSettings(); };
  FlashPanel->CurrentDevice = [this] { return TarvoDevice->DeviceID(); };
  FlashPanel->DatalogHeader = [this] { return CreateDatalogHeader(); };
  FlashPanel->ShowDatalog = [this](const QString& path, const QString& profile) {
    ShowFlashDatalog(path, profile);
  };
  FlashPanel->EvalErrorlog = [this](const QString& s) { EvalErrorlog(s); };
  // The panel may outlive this window (it belongs to the device window): its hooks go first.
  TFlashDatalogPanel* panel = FlashPanel;
  QObject::connect(this, &QObject::destroyed, panel, [panel] {
    panel->Log = nullptr;
    panel->ClearLog = nullptr;
    panel->Settings = nullptr;
    panel->CurrentDevice = nullptr;
    panel->DatalogHeader = nullptr;
    panel->ShowDatalog = nullptr;
    panel->EvalErrorlog = nullptr;
  });
  TarvoDevice->setFlashDatalogPanel(FlashPanel);
  QObject::connect(TarvoDevice->ButFlashDatalog, &QPushButton::clicked, this,
                   [this] { FlashPanel->ButFlashDatalogClick(); });
  QObject::connect(TarvoDevice->ButErorlog, &QPushButton::clicked, this,
                   [this] { FlashPanel->ButErorlogClick(); });
}

void TFormMain::ShowDebugPanels() {
  AttachFlashPanel();
  if (!FlashPanel) return;
  // The raw flash read and the eeprom list, on the panel, shown at once.
  FlashPanel->ShowDebugInputs(ShowFlashPanelRequested, ShowEEPanelRequested);
  if (ShowFlashPanelRequested || ShowEEPanelRequested) FlashPanel->show();
}

void TFormMain::EvalErrorlog(const QString& s) {
  ErrorLog.ErrorLogActive = false;
  ErrorLog.ErrorLogCount = 0;
  StopLog();
  const QString path = ShowErrorLog(*TheTab, s, ErrorLog.doIncludeValuesInFile);
  if (path.isEmpty()) AddEvent(QStringLiteral("Error log not saved"));
  if (ModbusPanel) ModbusPanel->InitQuestionStringlistStructures();
}

void TFormMain::Errorlog1Click() {
  if (!ProfileLoaded) return;
  StopLog();
  if (ModbusPanel) {
    const int before = ModbusPanel->CycleReadListGetNumbersInList();
    ModbusPanel->ClearCycleReadList();
    if (TMDevice* first = ModbusPanel->FMDeviceList.GetDevice(0)) first->ResponsList.clear();
    for (int i = 0; i < ErrorLog.Qestion.size(); ++i) {
      const QString& entry = ErrorLog.Qestion[i];
      ModbusPanel->CycleReadListAddQestion(entry.mid(entry.indexOf('=') + 1) +
                                           QString::number(before + i) + ';');
    }
  }
  StartLog(true, true);
  ErrorLog.ErrorLogActive = true;
  ErrorLog.ErrorLogCount = 0;
}

void TFormMain::FlashDatalog1Click() {
  Tarvodebug1Click();
  AttachFlashPanel();
  // The button toggles the panel: only a hidden one is opened.
  if (TarvoDevice && FlashPanel && FlashPanel->isHidden()) TarvoDevice->ButFlashDatalog->click();
}

void TFormMain::ShowFlashDatalog(const QString& path, const QString& profile) {
  if (profile.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  OpenProfile(profile);
  GraphInit(true);
  ClearGraphPage();
  if (TarvoDevice) TarvoDevice->close();
  Graph->DatalogFileOpen = true;
  Graph->DrawGraphDatafromList(lines, 0);
  TheTab->setCurrentWidget(TabGraph);
  TheTab->setTabVisible(TheTab->indexOf(TabSetpoint), false);
  WindowSetpoint1->setEnabled(false);
  WindowSetpoint1->setVisible(false);
  ProfileLoaded = false;
}

}  // namespace brannic
