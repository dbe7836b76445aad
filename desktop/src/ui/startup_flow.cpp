/*
 * Carries the program from its open main window to a connected device with a profile. Run goes
 * through the stages in order: choosing a profile by hand if needed, command-line parameters,
 * portal login, then the device test or the device selection dialog. ReadSwitches has to come
 * before Run, because its switches decide whether profiles are loaded automatically and whether
 * logging starts by itself. The device test can pick the profile from the model lists of the
 * system file. A failed parameter or login stage sets the exit code and closes the main window.
 */
#include "ui/startup_flow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/status_unit.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "ui/logondialog.h"
#include "ui/mainform.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

namespace {

// The value of `key` (without regard to case) in a list of "key=value" entries; `found` tells
// whether the key is there.
QString entryValue(const QStringList& entries, const QString& key, bool* found = nullptr) {
  // The first matching entry wins and the split is at the first '=': "A=B=C" gives "B=C" for the
  // key "a". Entries without '=' are skipped.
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

}  // namespace

TStartupFlow::TStartupFlow(TFormMain& form) : form_(form) {}

void TStartupFlow::ReadSwitches(const IniFile& sys) {
  // Only the word true counts, in any case and with blanks around it; "1", "yes" or a missing key
  // leave the switch off.
  auto isTrue = [&](const char* section, const char* key) {
    return sys.readString(QString::fromLatin1(section), QString::fromLatin1(key))
               .trimmed()
               .toLower() == QLatin1String("true");
  };
  PortScan_ = isTrue("Port", "PortScan");
  AutoloadProfile_ = isTrue("Profile", "AutoloadProfile");
  ModelFamily_ = sys.readSectionValues(QStringLiteral("ModelFamily"));
  ModelProfile_ = sys.readSectionValues(QStringLiteral("ModelProfile"));
  LogAutoStart_ = isTrue("LogAutoStart", "Enabled");
}

void TStartupFlow::fail() {
  ExitCode_ = 1;
  form_.close();
}

// Login, parameters and device test are skipped when the device window is missing or disabled; the
// graph and the setpoint page are still set up.
void TStartupFlow::Run() {
  DoPortScanMode();
  form_.FileProgressBar()->hide();
  form_.ConnectDeviceWindowForm();
  TTarvoDevice* device = form_.TarvoDevice();
  if (device && device->isEnabled()) {
    form_.ConnectDeviceWindow();
    form_.AttachFlashPanel();
    // The parameters are evaluated before the login check, so that an access token given on the
    // command line has already reached the API client.
    if (EvalSystemParameters() == -1) {
      ShowWarningMessage(
          QStringLiteral("Some parameters were not parsed correctly. Closing the program."));
      fail();
      return;
    }
    if (!form_.ApiClient().IsLoggedIn() && PortalLogin() != 0) {
      fail();
      return;
    }
    form_.RedrawStatusBar();
    // A device named on the command line is tested at once and its id control is hidden; otherwise
    // the user chooses one in the setup dialog.
    if (!commandLineParameters_.devid.isEmpty()) {
      ShowButtonDevid_ = false;
      TestProfileTarvo();
    } else {
      ShowButtonDevid_ = true;
      form_.Setup1Click();
    }
  }
  form_.GraphInit(true);
  form_.ArrangeSetpointPage();
  form_.DeviceID()->setVisible(ShowButtonDevid_);
  // Unattended logging needs all three switches; the timer stays off if one is missing.
  if (PortScan_ && AutoloadProfile_ && LogAutoStart_) form_.TimerLogAutostart()->start();
}

// The walk over the arguments calls one of these actions for a parameter it recognizes. The device
// is fetched anew inside each action that needs it, and a null device makes that action do
// nothing.
int TStartupFlow::EvalSystemParameters() {
  CommandLineActions actions;
  actions.devid = [this](const QString& devid) {
    if (TTarvoDevice* device = form_.TarvoDevice()) device->init(devid, &form_.ApiClient());
  };
  actions.jwt = [this](const QString& jwt) { form_.ApiClient().SetAccessToken(jwt); };
  actions.showEEPanel = [this] {
    ShowEEPanelRequested_ = true;
    form_.ShowDebugPanels();
  };
  actions.showFlashPanel = [this] {
    ShowFlashPanelRequested_ = true;
    form_.ShowDebugPanels();
  };
  actions.continuousUpdate = [this] {
    if (TTarvoDevice* device = form_.TarvoDevice()) device->EnableContineousUpdate = true;
  };
  actions.extendedVersionInfo = [this] {
    if (TTarvoDevice* device = form_.TarvoDevice())
      device->Enable_debugShowExtendedVersionInfo = true;
  };
  return WalkCommandLine(Arguments_, commandLineParameters_, actions);
}

// Returns 0 once logged in. Cancelling the dialog returns the last failure code, or -1 if nothing
// was tried yet; Run treats each nonzero value as a reason to close.
int TStartupFlow::PortalLogin() {
  int result = -1;
  TTarvoLogOn* logon = form_.TarvoLogOn();
  if (!logon) return result;
  TTarvoDevice* device = form_.TarvoDevice();
  TApiClient& portal = form_.ApiClient();
  // Command-line credentials are tried once; after a rejection the dialog asks.
  bool useCommandLine = !commandLineParameters_.UserNamePW.isEmpty();
  do {
    logon->EnterUserName(QString());
    logon->EditPW->clear();
    if (device) device->lblConnectedUser->clear();
    QString user, password;
    if (useCommandLine) {
      user = GetListField(commandLineParameters_.UserNamePW, 0);
      password = GetListField(commandLineParameters_.UserNamePW, 1);
      logon->EditUser->setText(user);
      logon->EditPW->setText(password);
    } else {
      // In this branch the password comes from LoginPassword, which the dialog supplies, not from
      // the edit field.
      if (form_.showModal(*logon) != QDialog::Accepted) return result;
      user = logon->EditUser->text();
      password = logon->LoginPassword;
    }
    const bool offline = logon->offLineSessionCheckBox->isChecked();
    if (device) device->lblConnectedUser->setText(QStringLiteral("User: ") + user);
    form_.RedrawStatusBar();
    result = portal.Login(user, password);
    if (result != 0) {
      ShowWarningMessage(result == -3
                             ? QStringLiteral("You are not authorized to use the datalogger.")
                         : result == -2 ? QStringLiteral("Username or password is incorrect.")
                                        : QStringLiteral("An error occurred during login."));
      useCommandLine = false;
    }
    if (offline) {
      result = portal.BeginOfflineSession();
      if (result != 0)
        ShowWarningMessage(QStringLiteral("An error occurred during prepare offline session."));
    }
  } while (result != 0);
  return result;
}

// Initializes the device if necessary, checks that it answers and then finds a profile for it.
// Without a device, or when init fails, it returns with no message of its own.
void TStartupFlow::TestProfileTarvo() {
  QProgressBar* progress = form_.FileProgressBar();
  progress->hide();
  TTarvoDevice* tarvo = form_.TarvoDevice();
  if (!tarvo) return;
  if (!tarvo->isInitialized() && tarvo->init(tarvo->DeviceID(), &form_.ApiClient()) != 0) return;
  TUTarvo& wrapper = tarvo->wrapper();
  const QString device = tarvo->DeviceID();
  // A device that misses the first ping gets two more, and the last one decides.
  bool reachable = wrapper.ping(device);
  if (!reachable) {
    wrapper.ping(device);
    reachable = wrapper.ping(device);
  }
  if (!reachable) {
    ShowMessage(form_.TestComportText(QStringLiteral("Erroritemnumberdoesnotmatch")));
    progress->hide();
    return;
  }
  // This is a reference to the shared path record, so clearing or setting plsfile here changes it
  // for its other readers too.
  TCurrentInifilesPath& paths = form_.MutablePaths();
  if (AutoloadProfile_) {
    paths.plsfile.clear();
    QString base;
    bool chosen = false;
    // With a slave device attached the key joins number and model: "12" and "X" look up "12_X". A
    // missing entry leaves base empty, and the file test below then decides.
    if (!wrapper.SlaveDeviceNum.isEmpty() && !wrapper.SlaveModel.isEmpty()) {
      base = entryValue(ModelProfile_, wrapper.SlaveDeviceNum + '_' + wrapper.SlaveModel);
      chosen = true;
    } else {
      // Without a slave, both lists must know the device: its model in ModelProfile and its item
      // number in ModelFamily. If either is absent, no profile is opened and plsfile stays empty.
      bool hasModel = false, hasItem = false;
      base = entryValue(ModelProfile_, wrapper.model, &hasModel);
      entryValue(ModelFamily_, wrapper.varenummer, &hasItem);
      chosen = hasModel && hasItem;
    }
    if (chosen) {
      const QString stem = programPath(QStringLiteral("profile/")) + base;
      const QString path = form_.PadCurrentProfileExtension(stem);
      // If the mapped profile does not exist, the user is told which one was expected and picks a
      // file by hand.
      if (QFileInfo(path).isFile()) {
        paths.plsfile = path;
        form_.OpenProfile(path);
        form_.ReloadDeviceData();
      } else {
        ShowMessage(form_.TestComportText(5) + ' ' + stem);
        paths.plsfile.clear();
        progress->hide();
        form_.OpenFileProfile();
      }
    }
  } else if (!form_.ProfileLoaded()) {
    // Without automatic loading the user is asked only if no profile is open yet, for instance
    // after DoPortScanMode has already offered the choice.
    ShowMessage(form_.TestComportText(6) + ' ' + wrapper.model);
    paths.plsfile.clear();
    progress->hide();
    form_.OpenFileProfile();
  }
}

// The manual choice is skipped only when both switches are on, since TestProfileTarvo then looks
// for the profile itself.
void TStartupFlow::DoPortScanMode() {
  if (PortScan_ && AutoloadProfile_) return;
  form_.OpenFileProfile();
}

// Removes the plain files directly inside the users folder; subfolders and their contents stay.
void DeleteTarvoUserFolder() {
  const QFileInfo config(programPath(QStringLiteral("tarvo_config")));
  const QFileInfo users(programPath(QStringLiteral("tarvo_config/users")));
  // A link at either level would lead the deletion into a folder elsewhere, so nothing is removed
  // then.
  if (config.isSymLink() || users.isSymLink() || !users.isDir()) return;
  const QDir dir(users.filePath());
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    // Links inside the folder are left alone as well.
    if (entry.isSymLink() || !entry.isFile()) continue;
    QFile::remove(entry.filePath());  // a file in use stays
  }
}

}  // namespace brannic
