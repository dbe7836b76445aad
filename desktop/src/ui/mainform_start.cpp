// The main window's handlers that open other windows, its cycle and timer steps, and closing; the
// start-up step itself is the start-up flow's (ui/startup_flow.h).
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/status_unit.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "ui/languageform.h"
#include "ui/logondialog.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/setupdialog.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

namespace {

// Lines with CR LF, ISO-8859-1.
bool writeLog(const QString& path, const QString& text) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QString body = text;
  // Existing CR LF pairs are reduced to LF first. Otherwise the next step would turn "\r\n" into
  // "\r\r\n".
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  body.replace('\n', QLatin1String("\r\n"));
  if (!body.isEmpty() && !body.endsWith(QLatin1String("\r\n"))) body += QLatin1String("\r\n");
  // Latin-1 has one byte per QString unit, so the written byte count can be compared with the text
  // length. A short write or a failed one (-1) returns false.
  return file.write(body.toLatin1()) == body.size();
}

}  // namespace

void TFormMain::InitTimerTimer() {
  // Stopped before the start-up flow runs, so a flow that lets events through can't be started a
  // second time by this timer.
  InitTimer_->stop();
  UpdateTimerCallBackEvents_.clear();
  startup_->Run();
}

// The device window must exist before this is called. The panel is looked up at each answer, so
// answers arriving after FormClose has deleted it are dropped.
void TFormMain::ConnectDeviceWindow() {
  StatusBarDrawPanel();
  TarvoDevice_->OnCycleDone = [this] { DeviceCycleDone(); };
  TarvoDevice_->MainUpdateStep = [this] { UpdateTimerTimer(); };
  TarvoDevice_->StoreResponse = [this](int index, const QString& answer) {
    if (ModbusPanel_) ModbusPanel_->StoreResponse(index, answer);
  };
  TarvoDevice_->ShowReadList = [this] { ShowReadList(); };
}

int TFormMain::EvalSystemParameters() { return startup_->EvalSystemParameters(); }

int TFormMain::PortalLogin() { return startup_->PortalLogin(); }

void TFormMain::TestProfileTarvo() { startup_->TestProfileTarvo(); }

void TFormMain::DoPortScanMode() { startup_->DoPortScanMode(); }

void TFormMain::DeleteTarvoUserFolder() { brannic::DeleteTarvoUserFolder(); }

// The answer and the new count are stored before the observer is called, so an observer that reads
// this window finds the cycle it is told about.
void TFormMain::DeviceCycleDone() {
  if (!TarvoDevice_) return;
  UpdateTimerCallBackEvents_.str_ModbusEthernet = TarvoDevice_->TarvoResultstring;
  ++CycleCount_;
  if (CycleObserver_) CycleObserver_(CycleCount_, TarvoDevice_->TarvoResultstring);
}

// The log stops even if there is no setup dialog. The dialog gets the API client before FormInit,
// and a local session then has its devices loaded before the dialog is shown.
void TFormMain::Setup1Click() {
  StopLog();
  if (!SetupForm_) return;
  SetupForm_->ApiClient = ApiClient_.get();
  SetupForm_->FormInit();
  if (ApiClient_->IsLocalSession()) SetupForm_->GetLocalDevices();
  ShowModal_(*SetupForm_);
  RedrawStatusBar();
  // A running timer is left alone, because start() would begin its interval anew and put off the
  // deletion of the user folder.
  if (!TarvoDeleteUsers_->isActive()) TarvoDeleteUsers_->start();
}

void TFormMain::Tarvodebug1Click() {
  StopLog();
  if (!TarvoDevice_) return;
  ConnectDeviceWindowForm();
  TarvoDevice_->StatusBar->update();
  TarvoDevice_->show();
  TarvoDevice_->scaleform();
}

// Opens the device window first, which also stops the log, and then leaves the work to that
// window's own button.
void TFormMain::but_swupdateClick() {
  Tarvodebug1Click();
  if (TarvoDevice_) TarvoDevice_->BtnUpdate->click();
}

void TFormMain::but_errorlogClick() {
  StopLog();
  if (TarvoDevice_) TarvoDevice_->ButErorlog->click();
}

void TFormMain::Changelanguage1Click() {
  if (LanguageDialog_) ShowModal_(*LanguageDialog_);
}

void TFormMain::FormKeyDown(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    close();
  } else {
    // Other keys are marked as ignored so that Qt can pass them on to the parent widget.
    event->ignore();
  }
}

void TFormMain::FormClose() {
  // The flag is set before any work, so a second or nested call can't save twice or delete the
  // panel again.
  if (closed_) return;
  closed_ = true;
  // The timers stop before anything is taken down, so none of them starts a log or a request
  // during closing.
  InitTimer_->stop();
  TimerLogAutostart_->stop();
  KeepAliveTimer_->stop();
  TarvoDeleteUsers_->stop();
  if (ProfileLoaded_) {
    SaveVisibleGraph();
    SaveGraphPoints();
  }
  const QString systemlog = programPath(QStringLiteral("log/systemlog"));
  // The log folder isn't created here: if it is missing, the log files are left out. One stamp is
  // used for all of them, so the files of one session can be matched by name.
  const bool logFolder = QFileInfo(systemlog).isDir();
  const QString stamp = DateTimeDigits(QDateTime::currentDateTime());
  if (logFolder) {
    writeLog(systemlog + '/' + stamp + QStringLiteral("eventlog.log"),
             MemoEventLog_->toPlainText());
    SaveDataLogFile(systemlog + QStringLiteral("/datalog") + stamp + QStringLiteral(".csv"));
  }
  if (ModbusPanel_) {
    // The debug text has to be read before the panel is deleted. The pointer is then cleared
    // because the hooks and methods of this window test it before use.
    ModbusPanel_->WannaClose = true;
    if (DebugEnable_ && logFolder)
      writeLog(systemlog + '/' + stamp + QStringLiteral("debug.log"),
               ModbusPanel_->MemoDebug->toPlainText());
    delete ModbusPanel_;
    ModbusPanel_ = nullptr;
  }
  if (TarvoDevice_) TarvoDevice_->SetDatapointList.clear();
  DeleteTarvoUserFolder();
  if (OnClosed_) OnClosed_();
}

void TFormMain::KeepAliveTimerTimer() {
  // Stopped during the request and started afterwards, so the interval counts from the end of one
  // request and a slow one can't overlap the next.
  KeepAliveTimer_->stop();
  ApiClient_->KeepAlive();
  KeepAliveTimer_->start();
}

void TFormMain::TimerLogAutostartTimer() {
  TimerLogAutostart_->stop();
  StartLog(false, true);  // no question, the log cleared
}

void TFormMain::TarvoDeleteUsersTimer() {
  DeleteTarvoUserFolder();
  // Works once for each start; Setup1Click starts the timer again.
  TarvoDeleteUsers_->stop();
}

}  // namespace brannic
