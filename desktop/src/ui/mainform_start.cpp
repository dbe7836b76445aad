// The main window's start-up step, command line, portal login loop, device test and automatic
// profile, timers, the handlers that open other windows, and closing.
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

// The value of `key` (without regard to case) in a list of "key=value" entries; `found` tells
// whether the key is there.
QString entryValue(const QStringList& entries, const QString& key, bool* found = nullptr) {
  for (const QString& entry : entries) {
    const int eq = static_cast<int>(entry.indexOf('='));
    if (eq >= 0 && entry.left(eq).compare(key, Qt::CaseInsensitive) == 0) {
      if (found) *found = true;
      return entry.mid(eq + 1);
    }
  }
  if (found) *found = false;
  return {};
}

// Lines with CR LF, ISO-8859-1.
bool writeLog(const QString& path, const QString& text) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  QString body = text;
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  body.replace('\n', QLatin1String("\r\n"));
  if (!body.isEmpty() && !body.endsWith(QLatin1String("\r\n"))) body += QLatin1String("\r\n");
  return file.write(body.toLatin1()) == body.size();
}

}  // namespace

void TFormMain::InitTimerTimer() {
  InitTimer_->stop();
  UpdateTimerCallBackEvents_.clear();
  DoPortScanMode();
  FileProgressBar_->hide();
  ConnectDeviceWindowForm();
  if (TarvoDevice_ && TarvoDevice_->isEnabled()) {
    ConnectDeviceWindow();
    AttachFlashPanel();
    if (EvalSystemParameters() == -1) {
      ShowWarningMessage(
          QStringLiteral("Some parameters were not parsed correctly. Closing the program."));
      ExitCode_ = 1;
      close();
      return;
    }
    if (!ApiClient_->IsLoggedIn() && PortalLogin() != 0) {
      ExitCode_ = 1;
      close();
      return;
    }
    RedrawStatusBar();
    if (!commandLineParameters_.devid.isEmpty()) {
      ShowButtonDevid_ = false;
      TestProfileTarvo();
    } else {
      ShowButtonDevid_ = true;
      Setup1Click();
    }
  }
  GraphInit(true);
  ArrangeSetpointPage();
  DeviceID_->setVisible(ShowButtonDevid_);
  if (PortScan_.doPortScan && AutoLoadProfile_.doAutoloadProfile && LogAutoStart_.doLogAutoStart)
    TimerLogAutostart_->start();
}

void TFormMain::ConnectDeviceWindow() {
  StatusBarDrawPanel();
  TarvoDevice_->OnCycleDone = [this] { DeviceCycleDone(); };
  TarvoDevice_->MainUpdateStep = [this] { UpdateTimerTimer(); };
  TarvoDevice_->StoreResponse = [this](int index, const QString& answer) {
    if (ModbusPanel_) ModbusPanel_->StoreResponse(index, answer);
  };
  TarvoDevice_->ShowReadList = [this] { ShowReadList(); };
}

int TFormMain::EvalSystemParameters() {
  CommandLineActions actions;
  actions.devid = [this](const QString& devid) {
    if (TarvoDevice_) TarvoDevice_->init(devid, ApiClient_.get());
  };
  actions.jwt = [this](const QString& jwt) { ApiClient_->SetAccessToken(jwt); };
  actions.showEEPanel = [this] {
    ShowEEPanelRequested_ = true;
    ShowDebugPanels();
  };
  actions.showFlashPanel = [this] {
    ShowFlashPanelRequested_ = true;
    ShowDebugPanels();
  };
  actions.continuousUpdate = [this] {
    if (TarvoDevice_) TarvoDevice_->EnableContineousUpdate = true;
  };
  actions.extendedVersionInfo = [this] {
    if (TarvoDevice_) TarvoDevice_->Enable_debugShowExtendedVersionInfo = true;
  };
  return WalkCommandLine(Arguments_, commandLineParameters_, actions);
}

int TFormMain::PortalLogin() {
  int result = -1;
  if (!TarvoLogOn_) return result;
  // Command-line credentials are tried once; after a rejection the dialog asks.
  bool useCommandLine = !commandLineParameters_.UserNamePW.isEmpty();
  do {
    TarvoLogOn_->EnterUserName(QString());
    TarvoLogOn_->EditPW->clear();
    if (TarvoDevice_) TarvoDevice_->lblConnectedUser->clear();
    QString user, password;
    if (useCommandLine) {
      user = GetListField(commandLineParameters_.UserNamePW, 0);
      password = GetListField(commandLineParameters_.UserNamePW, 1);
      TarvoLogOn_->EditUser->setText(user);
      TarvoLogOn_->EditPW->setText(password);
    } else {
      if (ShowModal_(*TarvoLogOn_) != QDialog::Accepted) return result;
      user = TarvoLogOn_->EditUser->text();
      password = TarvoLogOn_->LoginPassword;
    }
    const bool offline = TarvoLogOn_->offLineSessionCheckBox->isChecked();
    if (TarvoDevice_) TarvoDevice_->lblConnectedUser->setText(QStringLiteral("User: ") + user);
    RedrawStatusBar();
    result = ApiClient_->Login(user, password);
    if (result != 0) {
      ShowWarningMessage(result == -3
                             ? QStringLiteral("You are not authorized to use the datalogger.")
                         : result == -2 ? QStringLiteral("Username or password is incorrect.")
                                        : QStringLiteral("An error occurred during login."));
      useCommandLine = false;
    }
    if (offline) {
      result = ApiClient_->BeginOfflineSession();
      if (result != 0)
        ShowWarningMessage(QStringLiteral("An error occurred during prepare offline session."));
    }
  } while (result != 0);
  return result;
}

void TFormMain::TestProfileTarvo() {
  FileProgressBar_->hide();
  if (!TarvoDevice_) return;
  if (!TarvoDevice_->isInitialized() &&
      TarvoDevice_->init(TarvoDevice_->DeviceID(), ApiClient_.get()) != 0)
    return;
  TUTarvo& wrapper = TarvoDevice_->wrapper();
  const QString device = TarvoDevice_->DeviceID();
  bool reachable = wrapper.ping(device);
  if (!reachable) {
    wrapper.ping(device);
    reachable = wrapper.ping(device);
  }
  if (!reachable) {
    ShowMessage(TestComportText(QStringLiteral("Erroritemnumberdoesnotmatch")));
    FileProgressBar_->hide();
    return;
  }
  TCurrentInifilesPath& paths = MutablePaths();
  if (AutoLoadProfile_.doAutoloadProfile) {
    paths.plsfile.clear();
    QString base;
    bool chosen = false;
    if (!wrapper.SlaveDeviceNum.isEmpty() && !wrapper.SlaveModel.isEmpty()) {
      base = entryValue(AutoLoadProfile_.Model, wrapper.SlaveDeviceNum + '_' + wrapper.SlaveModel);
      chosen = true;
    } else {
      bool hasModel = false, hasItem = false;
      base = entryValue(AutoLoadProfile_.Model, wrapper.model, &hasModel);
      entryValue(AutoLoadProfile_.ItemNumber, wrapper.varenummer, &hasItem);
      chosen = hasModel && hasItem;
    }
    if (chosen) {
      const QString stem = programPath(QStringLiteral("profile/")) + base;
      const QString path = PadCurrentProfileExtension(stem);
      if (QFileInfo(path).isFile()) {
        paths.plsfile = path;
        OpenProfile(path);
        ReloadDeviceData();
      } else {
        ShowMessage(TestComportText(5) + ' ' + stem);
        paths.plsfile.clear();
        FileProgressBar_->hide();
        OpenFileProfile();
      }
    }
  } else if (!ProfileLoaded_) {
    ShowMessage(TestComportText(6) + ' ' + wrapper.model);
    paths.plsfile.clear();
    FileProgressBar_->hide();
    OpenFileProfile();
  }
}

void TFormMain::DoPortScanMode() {
  if (PortScan_.doPortScan && AutoLoadProfile_.doAutoloadProfile) return;
  OpenFileProfile();
}

void TFormMain::DeleteTarvoUserFolder() {
  const QFileInfo config(programPath(QStringLiteral("tarvo_config")));
  const QFileInfo users(programPath(QStringLiteral("tarvo_config/users")));
  if (config.isSymLink() || users.isSymLink() || !users.isDir()) return;
  const QDir dir(users.filePath());
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (entry.isSymLink() || !entry.isFile()) continue;
    QFile::remove(entry.filePath());  // a file in use stays
  }
}

void TFormMain::DeviceCycleDone() {
  if (!TarvoDevice_) return;
  UpdateTimerCallBackEvents_.str_ModbusEthernet = TarvoDevice_->TarvoResultstring;
  ++CycleCount_;
  if (CycleObserver_) CycleObserver_(CycleCount_, TarvoDevice_->TarvoResultstring);
}

void TFormMain::Setup1Click() {
  StopLog();
  if (!SetupForm_) return;
  SetupForm_->ApiClient = ApiClient_.get();
  SetupForm_->FormInit();
  if (ApiClient_->IsLocalSession()) SetupForm_->GetLocalDevices();
  ShowModal_(*SetupForm_);
  RedrawStatusBar();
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
    event->ignore();
  }
}

void TFormMain::FormClose() {
  if (closed_) return;
  closed_ = true;
  InitTimer_->stop();
  TimerLogAutostart_->stop();
  KeepAliveTimer_->stop();
  TarvoDeleteUsers_->stop();
  if (ProfileLoaded_) {
    SaveVisibleGraph();
    SaveGraphPoints();
  }
  const QString systemlog = programPath(QStringLiteral("log/systemlog"));
  const bool logFolder = QFileInfo(systemlog).isDir();
  const QString stamp = DateTimeDigits(QDateTime::currentDateTime());
  if (logFolder) {
    writeLog(systemlog + '/' + stamp + QStringLiteral("eventlog.log"),
             MemoEventLog_->toPlainText());
    SaveDataLogFile(systemlog + QStringLiteral("/datalog") + stamp + QStringLiteral(".csv"));
  }
  if (ModbusPanel_) {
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
  TarvoDeleteUsers_->stop();
}

}  // namespace brannic
