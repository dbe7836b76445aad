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
  // Negative profile values are clamped to zero before the cast, because -1 turned into an
  // unsigned 32-bit number would become 4294967295.
  s.DF_FDCountNum = static_cast<std::uint32_t>(std::max(0, FlashPage_.DF_FDCountNum));
  s.ErrorLogOffset = static_cast<std::uint32_t>(std::max(0, FlashPage_.ErrorLogOffset));
  s.logFolder = GetFlashLogLogpath();
  s.flashProfile = GetFlashLogProfilepath();
  return s;
}

// Makes the panel at most once: with no device window, or with a panel already there, it returns
// unchanged. ShowDebugPanels and FlashDatalog1Click can therefore both call it without doubling
// the button connections below.
void TFormMain::AttachFlashPanel() {
  if (!TarvoDevice_ || FlashPanel_) return;
  FlashPanel_ = new TFlashDatalogPanel(TarvoDevice_->wrapper(), TarvoDevice_);
  FlashPanel_->hide();
  FlashPanel_->setTexts(TFlashTexts::read(Paths().Languagefile));
  FlashPanel_->Log = [this](const QString& line) {
    TarvoDevice_->memoDebug->appendPlainText(line);
  };
  FlashPanel_->ClearLog = [this] { TarvoDevice_->memoDebug->clear(); };
  FlashPanel_->Settings = [this] { return FlashSettings(); };
  FlashPanel_->CurrentDevice = [this] { return TarvoDevice_->DeviceID(); };
  FlashPanel_->DatalogHeader = [this] { return CreateDatalogHeader(); };
  FlashPanel_->ShowDatalog = [this](const QString& path, const QString& profile) {
    ShowFlashDatalog(path, profile);
  };
  FlashPanel_->EvalErrorlog = [this](const QString& s) { EvalErrorlog(s); };
  // The panel may outlive this window (it belongs to the device window): its hooks go first.
  TFlashDatalogPanel* panel = FlashPanel_;
  // The lambda captures the panel pointer itself, since the members of this window are already
  // gone when destroyed is emitted. The panel is also the context object, so Qt drops the
  // connection if the panel is deleted first.
  QObject::connect(this, &QObject::destroyed, panel, [panel] {
    panel->Log = nullptr;
    panel->ClearLog = nullptr;
    panel->Settings = nullptr;
    panel->CurrentDevice = nullptr;
    panel->DatalogHeader = nullptr;
    panel->ShowDatalog = nullptr;
    panel->EvalErrorlog = nullptr;
  });
  TarvoDevice_->setFlashDatalogPanel(FlashPanel_);
  QObject::connect(TarvoDevice_->ButFlashDatalog, &QPushButton::clicked, this,
                   [this] { FlashPanel_->ButFlashDatalogClick(); });
  QObject::connect(TarvoDevice_->ButErorlog, &QPushButton::clicked, this,
                   [this] { FlashPanel_->ButErorlogClick(); });
}

void TFormMain::ShowDebugPanels() {
  AttachFlashPanel();
  if (!FlashPanel_) return;
  // The raw flash read and the eeprom list, on the panel, shown at once.
  const bool flash = startup_->ShowFlashPanelRequested();
  const bool eeprom = startup_->ShowEEPanelRequested();
  FlashPanel_->ShowDebugInputs(flash, eeprom);
  if (flash || eeprom) FlashPanel_->show();
}

// Ends what Errorlog1Click began: the log is stopped before the answers are evaluated, and the
// panel's question lists are set up again at the end because Errorlog1Click had replaced the cycle
// read list.
void TFormMain::EvalErrorlog(const QString& s) {
  ErrorLog_.ErrorLogActive = false;
  ErrorLog_.ErrorLogCount = 0;
  StopLog();
  const QString path = ShowErrorLog(*TheTab_, s, ErrorLog_.doIncludeValuesInFile);
  if (path.isEmpty()) AddEvent(QStringLiteral("Error log not saved"));
  if (ModbusPanel_) ModbusPanel_->InitQuestionStringlistStructures();
}

void TFormMain::Errorlog1Click() {
  if (!ProfileLoaded_) return;
  StopLog();
  if (ModbusPanel_) {
    // The old length is taken before the list is cleared, so the numbers appended below continue
    // after the former entries. With 5 old entries and 3 questions, the new ones end in "5;", "6;"
    // and "7;".
    const int before = ModbusPanel_->CycleReadListGetNumbersInList();
    ModbusPanel_->ClearCycleReadList();
    if (TMDevice* first = ModbusPanel_->FMDeviceList.GetDevice(0)) first->ResponsList.clear();
    for (int i = 0; i < ErrorLog_.Qestion.size(); ++i) {
      const QString& entry = ErrorLog_.Qestion[i];
      // Only the text after the first '=' is used. Without a '=' indexOf gives -1, so mid(0) keeps
      // the whole entry.
      ModbusPanel_->CycleReadListAddQestion(entry.mid(entry.indexOf('=') + 1) +
                                            QString::number(before + i) + ';');
    }
  }
  StartLog(true, true);
  ErrorLog_.ErrorLogActive = true;
  ErrorLog_.ErrorLogCount = 0;
}

void TFormMain::FlashDatalog1Click() {
  Tarvodebug1Click();
  AttachFlashPanel();
  // The button toggles the panel: only a hidden one is opened.
  if (TarvoDevice_ && FlashPanel_ && FlashPanel_->isHidden())
    TarvoDevice_->ButFlashDatalog->click();
}

// Returns with nothing changed if there is no flash profile or the file can't be read. Otherwise
// the flash profile replaces the open one on the chart, and the setpoint page and its window entry
// are switched off.
void TFormMain::ShowFlashDatalog(const QString& path, const QString& profile) {
  if (profile.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"));
  // A closing CR LF makes split add an empty last element: "a\r\nb\r\n" gives "a", "b" and "". It
  // is dropped so that it isn't drawn as a record.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  OpenProfile(profile);
  GraphInit(true);
  ClearGraphPage();
  if (TarvoDevice_) TarvoDevice_->close();
  Graph_->setDatalogFileOpen(true);
  Graph_->DrawGraphDatafromList(lines, 0);
  TheTab_->setCurrentWidget(TabGraph_);
  TheTab_->setTabVisible(TheTab_->indexOf(TabSetpoint_), false);
  WindowSetpoint1_->setEnabled(false);
  WindowSetpoint1_->setVisible(false);
  // OpenProfile has just set this to true. It is cleared again so that FormClose doesn't write
  // chart states back into the flash profile and Errorlog1Click refuses to start on it.
  ProfileLoaded_ = false;
}

}  // namespace brannic
