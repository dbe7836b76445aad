// The main window's part of the flash datalog, the eeprom reads and the device error log: the
// device window's flash panel and its hooks, the "ErrorLog" page, and showing a read flash
// datalog on the chart with the flash profile.
#include <QFile>

#include "core/datalog.h"
#include "core/ini_file.h"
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

namespace {
TFlashTexts readFlashTexts(const QString& languageFile) {
  TFlashTexts texts;
  if (languageFile.isEmpty()) return texts;
  const IniFile ini(languageFile);
  const QString section = QStringLiteral("Tarvodriver");
  const std::pair<const char*, QString*> keys[] = {{"questiondatalog", &texts.questiondatalog},
                                                   {"adjustdays", &texts.adjustdays},
                                                   {"adjustdaysheader", &texts.adjustdaysheader},
                                                   {"errorlogcounter", &texts.errorlogcounter},
                                                   {"ButGetFlashData", &texts.ButGetFlashData},
                                                   {"labbegin", &texts.labbegin},
                                                   {"labfinish", &texts.labfinish},
                                                   {"labfrom", &texts.labfrom},
                                                   {"labto", &texts.labto}};
  for (const auto& [key, text] : keys) {
    const QString value = ini.readString(section, QString::fromLatin1(key));
    if (!value.isEmpty()) *text = value;
  }
  return texts;
}
}  // namespace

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
  FlashPanel->setTexts(readFlashTexts(Paths().Languagefile));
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
  // The panel sits over the device window's memo, as wide as the window.
  FlashPanel->setGeometry(0, 80, std::max(700, TarvoDevice->width()), 300);
  QObject::connect(TarvoDevice->ButFlashDatalog, &QPushButton::clicked, this, [this] {
    FlashPanel->ButFlashDatalogClick();
    if (!FlashPanel->isHidden()) FlashPanel->raise();
  });
  QObject::connect(TarvoDevice->ButErorlog, &QPushButton::clicked, this,
                   [this] { FlashPanel->ButErorlogClick(); });
}

void TFormMain::ShowDebugPanels() {
  AttachFlashPanel();
  if (!FlashPanel) return;
  // The raw flash read and the eeprom list, on the panel, shown at once.
  FlashPanel->ShowDebugInputs(ShowFlashPanelRequested, ShowEEPanelRequested);
  if (ShowFlashPanelRequested || ShowEEPanelRequested) {
    FlashPanel->show();
    FlashPanel->raise();
  }
}

void TFormMain::EvalErrorlog(const QString& s) {
  StopLog();
  const QString path = ShowErrorLog(*TheTab, s, ErrorLog.doIncludeValuesInFile);
  if (path.isEmpty()) AddEvent(QStringLiteral("Error log not saved"));
  if (ModbusPanel) ModbusPanel->InitQuestionStringlistStructures();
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
