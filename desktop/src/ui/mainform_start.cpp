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
  InitTimer->stop();
  UpdateTimerCallBackEvents.clear();
  DoPortScanMode();
  FileProgressBar->hide();
  ConnectDeviceWindowForm();
  if (TarvoDevice && TarvoDevice->isEnabled()) {
    ConnectDeviceWindow();
    AttachFlashPanel();
    if (EvalSystemParameters() == -1) {
      ShowWarningMessage(
          QStringLiteral("Some parameters were not parsed correctly. Closing the program."));
      ExitCode = 1;
      close();
      return;
    }
    if (!ApiClient->IsLoggedIn() && PortalLogin() != 0) {
      ExitCode = 1;
      close();
      return;
    }
    RedrawStatusBar();
    if (!_commandLineParameters.devid.isEmpty()) {
      ShowButtonDevid = false;
      TestProfileTarvo();
    } else {
      ShowButtonDevid = true;
      Setup1Click();
    }
  }
  GraphInit(true);
  ArrangeSetpointPage();
  DeviceID->setVisible(ShowButtonDevid);
  if (PortScan.doPortScan && AutoLoadProfile.doAutoloadProfile && LogAutoStart.doLogAutoStart)
    TimerLogAutostart->start();
}

void TFormMain::ConnectDeviceWindow() {
  StatusBarDrawPanel();
  TarvoDevice->OnCycleDone = [this] { DeviceCycleDone(); };
  TarvoDevice->MainUpdateStep = [this] { UpdateTimerTimer(); };
  TarvoDevice->StoreResponse = [this](int index, const QString& answer) {
    if (ModbusPanel) ModbusPanel->StoreResponse(index, answer);
  };
  TarvoDevice->ShowReadList = [this] { ShowReadList(); };
}

int TFormMain::EvalSystemParameters() {
  CommandLineActions actions;
  actions.devid = [this](const QString& devid) {
    if (TarvoDevice) TarvoDevice->init(devid, ApiClient.get());
  };
  actions.jwt = [this](const QString& jwt) { ApiClient->SetAccessToken(jwt); };
  actions.showEEPanel = [this] {
    ShowEEPanelRequested = true;
    ShowDebugPanels();
  };
  actions.showFlashPanel = [this] {
    ShowFlashPanelRequested = true;
    ShowDebugPanels();
  };
  actions.continuousUpdate = [this] {
    if (TarvoDevice) TarvoDevice->EnableContineousUpdate = true;
  };
  actions.extendedVersionInfo = [this] {
    if (TarvoDevice) TarvoDevice->Enable_debugShowExtendedVersionInfo = true;
  };
  return WalkCommandLine(Arguments, _commandLineParameters, actions);
}

int TFormMain::PortalLogin() {
  int result = -1;
  if (!TarvoLogOn) return result;
  // Command-line credentials are tried once; after a rejection the dialog asks.
  bool useCommandLine = !_commandLineParameters.UserNamePW.isEmpty();
  do {
    TarvoLogOn->EnterUserName(QString());
    TarvoLogOn->EditPW->clear();
    if (TarvoDevice) TarvoDevice->lblConnectedUser->clear();
    QString user, password;
    if (useCommandLine) {
      user = GetListField(_commandLineParameters.UserNamePW, 0);
      password = GetListField(_commandLineParameters.UserNamePW, 1);
      TarvoLogOn->EditUser->setText(user);
      TarvoLogOn->EditPW->setText(password);
    } else {
      if (ShowModal(*TarvoLogOn) != QDialog::Accepted) return result;
      user = TarvoLogOn->EditUser->text();
      password = TarvoLogOn->LoginPassword;
    }
    const bool offline = TarvoLogOn->offLineSessionCheckBox->isChecked();
    if (TarvoDevice) TarvoDevice->lblConnectedUser->setText(QStringLiteral("User: ") + user);
    RedrawStatusBar();
    result = ApiClient->Login(user, password);
    if (result != 0) {
      ShowWarningMessage(result == -3
                             ? QStringLiteral("You are not authorized to use the datalogger.")
                         : result == -2 ? QStringLiteral("Username or password is incorrect.")
                                        : QStringLiteral("An error occurred during login."));
      useCommandLine = false;
    }
    if (offline) {
      result = ApiClient->BeginOfflineSession();
      if (result != 0)
        ShowWarningMessage(QStringLiteral("An error occurred during prepare offline session."));
    }
  } while (result != 0);
  return result;
}

void TFormMain::TestProfileTarvo() {
  FileProgressBar->hide();
  if (!TarvoDevice) return;
  if (!TarvoDevice->isInitialized() &&
      TarvoDevice->init(TarvoDevice->DeviceID(), ApiClient.get()) != 0)
    return;
  TUTarvo& wrapper = TarvoDevice->wrapper();
  const QString device = TarvoDevice->DeviceID();
  bool reachable = wrapper.ping(device);
  if (!reachable) {
    wrapper.ping(device);
    reachable = wrapper.ping(device);
  }
  if (!reachable) {
    ShowMessage(TestComportText(QStringLiteral("Erroritemnumberdoesnotmatch")));
    FileProgressBar->hide();
    return;
  }
  TCurrentInifilesPath& paths = MutablePaths();
  if (AutoLoadProfile.doAutoloadProfile) {
    paths.plsfile.clear();
    QString base;
    bool chosen = false;
    if (!wrapper.SlaveDeviceNum.isEmpty() && !wrapper.SlaveModel.isEmpty()) {
      base = entryValue(AutoLoadProfile.Model, wrapper.SlaveDeviceNum + '_' + wrapper.SlaveModel);
      chosen = true;
    } else {
      bool hasModel = false, hasItem = false;
      base = entryValue(AutoLoadProfile.Model, wrapper.model, &hasModel);
      entryValue(AutoLoadProfile.ItemNumber, wrapper.varenummer, &hasItem);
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
        FileProgressBar->hide();
        OpenFileProfile();
      }
    }
  } else if (!ProfileLoaded) {
    ShowMessage(TestComportText(6) + ' ' + wrapper.model);
    paths.plsfile.clear();
    FileProgressBar->hide();
    OpenFileProfile();
  }
}

void TFormMain::DoPortScanMode() {
  if (PortScan.doPortScan && AutoLoadProfile.doAutoloadProfile) return;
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
  if (!TarvoDevice) return;
  UpdateTimerCallBackEvents.str_ModbusEthernet = TarvoDevice->TarvoResultstring;
  ++CycleCount;
  if (CycleObserver) CycleObserver(CycleCount, TarvoDevice->TarvoResultstring);
}

void TFormMain::Setup1Click() {
  StopLog();
  if (!SetupForm) return;
  SetupForm->ApiClient = ApiClient.get();
  SetupForm->FormInit();
  if (ApiClient->IsLocalSession()) SetupForm->GetLocalDevices();
  ShowModal(*SetupForm);
  RedrawStatusBar();
  if (!TarvoDeleteUsers->isActive()) TarvoDeleteUsers->start();
}

void TFormMain::Tarvodebug1Click() {
  StopLog();
  if (!TarvoDevice) return;
  ConnectDeviceWindowForm();
  TarvoDevice->StatusBar->update();
  TarvoDevice->show();
  TarvoDevice->scaleform();
}

void TFormMain::but_swupdateClick() {
  Tarvodebug1Click();
  if (TarvoDevice) TarvoDevice->BtnUpdate->click();
}

void TFormMain::but_errorlogClick() {
  StopLog();
  if (TarvoDevice) TarvoDevice->ButErorlog->click();
}

void TFormMain::Changelanguage1Click() {
  if (LanguageDialog) ShowModal(*LanguageDialog);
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
  InitTimer->stop();
  TimerLogAutostart->stop();
  KeepAliveTimer->stop();
  TarvoDeleteUsers->stop();
  if (ProfileLoaded) {
    SaveVisibleGraph();
    SaveGraphPoints();
  }
  const QString systemlog = programPath(QStringLiteral("log/systemlog"));
  const bool logFolder = QFileInfo(systemlog).isDir();
  const QString stamp = DateTimeDigits(QDateTime::currentDateTime());
  if (logFolder) {
    writeLog(systemlog + '/' + stamp + QStringLiteral("eventlog.log"), MemoEventLog->toPlainText());
    SaveDataLogFile(systemlog + QStringLiteral("/datalog") + stamp + QStringLiteral(".csv"));
  }
  if (ModbusPanel) {
    ModbusPanel->WannaClose = true;
    if (DebugEnable && logFolder)
      writeLog(systemlog + '/' + stamp + QStringLiteral("debug.log"),
               ModbusPanel->MemoDebug->toPlainText());
    delete ModbusPanel;
    ModbusPanel = nullptr;
  }
  if (TarvoDevice) TarvoDevice->SetDatapointList.clear();
  DeleteTarvoUserFolder();
  if (OnClosed) OnClosed();
}

void TFormMain::KeepAliveTimerTimer() {
  KeepAliveTimer->stop();
  ApiClient->KeepAlive();
  KeepAliveTimer->start();
}

void TFormMain::TimerLogAutostartTimer() {
  TimerLogAutostart->stop();
  StartLog(false, true);  // no question, the log cleared
}

void TFormMain::TarvoDeleteUsersTimer() {
  DeleteTarvoUserFolder();
  TarvoDeleteUsers->stop();
}

}  // namespace brannic
