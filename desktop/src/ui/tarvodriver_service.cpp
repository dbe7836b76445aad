// The device window's firmware update and service functions: the update button, the identity
// ping, the change of device id, the factory data panel, the stream and reset tests, the
// system versions and the continuous update test.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/vexhal.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {
// The caption of ButContUpdate shows whether the test is running.
const QString kStopped = QStringLiteral("Continuous RPC-Update stopped");
const QString kStarted = QStringLiteral("Continuous RPC-Update started");
// The example in the user account prompt (an account of the demo, not a real one).
const QString kExampleAccount = QStringLiteral("service.technician@example.com");
}  // namespace

// Creates the firmware updater and the service controls and connects their buttons. Called once
// from the constructor, when the memo, the delay field and the window's layout already exist.
void TTarvoDevice::setupService() {
  // The callbacks read the window at the time of the call, so a device id or delay changed later
  // counts without a new setup.
  FirmwareHost host;
  host.device = [this] { return device; };
  host.streamDelay = [this] {
    bool ok = false;
    const int ms = streamDelayEdit->text().trimmed().toInt(&ok);
    // Text that is not a number, and values of zero or less, mean no delay: "10" gives 10, "-3"
    // and "x" give 0.
    return ok && ms > 0 ? ms : 0;
  };
  host.log = [this](const QString& line) { memoDebug->appendPlainText(line); };
  host.clearLog = [this] { memoDebug->clear(); };
  host.logLines = [this] { return memoDebug->toPlainText().split('\n'); };
  Firmware = std::make_unique<TFirmwareUpdate>(tarvo_, host);
  // The closing slash is needed, since ButContUpdateClick appends its report folder directly to
  // this path.
  Firmware->directorypath = programFolder() + '/';
  Firmware->OnUpdateDone = [this](bool result) { continuousUpdateDone(result); };

  PanelDevice = new QWidget(this);
  btnUserAccount = new QPushButton(QStringLiteral("Enter User Account"), PanelDevice);
  btnCryptoKey = new QPushButton(QStringLiteral("Enter CryptoKey"), PanelDevice);
  btnDeviceID = new QPushButton(QStringLiteral("Enter Device ID"), PanelDevice);
  btnSaveInfo = new QPushButton(QStringLiteral("Save To Device"), PanelDevice);
  // Stays off until updateFactoryPanel finds both a device id and a key.
  btnSaveInfo->setEnabled(false);
  lblDeviceID = new QLabel(PanelDevice);
  lblCryptoKey = new QLabel(PanelDevice);
  auto* factory = new QGridLayout(PanelDevice);
  factory->addWidget(btnUserAccount, 0, 0);
  factory->addWidget(btnDeviceID, 1, 0);
  factory->addWidget(lblDeviceID, 1, 1);
  factory->addWidget(btnCryptoKey, 2, 0);
  factory->addWidget(lblCryptoKey, 2, 1);
  factory->addWidget(btnSaveInfo, 3, 0);
  PanelDevice->hide();

  LblJson = new QLabel(this);
  BtnWriteFlash = new QPushButton(QStringLiteral("BtnWriteFlash"), this);
  Button1 = new QPushButton(QStringLiteral("st reset"), this);
  ExtendedSystemVersion = new QPushButton(QStringLiteral("system versions"), this);
  ButContUpdate = new QPushButton(kStopped, this);
  // FormShow decides at each showing whether the last two of these appear.
  for (QPushButton* b : {BtnWriteFlash, Button1, ExtendedSystemVersion, ButContUpdate}) b->hide();
  TimerContUpdate = new QTimer(this);
  // One minute between two updates of the continuous test, counted from the end of the earlier
  // one.
  TimerContUpdate->setInterval(60000);
  TimerContUpdate->setSingleShot(false);

  auto* row = new QHBoxLayout;
  for (QPushButton* b : {BtnWriteFlash, Button1, ExtendedSystemVersion, ButContUpdate})
    row->addWidget(b);
  row->addWidget(LblJson, 1);
  if (auto* main = qobject_cast<QVBoxLayout*>(layout())) {
    // The status row is 0 and the button row 1, so the panel becomes 2 and the service row 3, and
    // the delay row moves down to 4.
    main->insertWidget(2, PanelDevice);
    main->insertLayout(3, row);
  }

  auto on = [this](QPushButton* b, void (TTarvoDevice::*handler)()) {
    QObject::connect(b, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
  };
  on(BtnUpdate, &TTarvoDevice::BtnUpdateClick);
  on(butChangeDeviceID, &TTarvoDevice::butChangeDeviceIDClick);
  on(ButAccount, &TTarvoDevice::ButAccountClick);
  on(btnUserAccount, &TTarvoDevice::btnUserAccountClick);
  on(btnCryptoKey, &TTarvoDevice::btnCryptoKeyClick);
  on(btnDeviceID, &TTarvoDevice::btnDeviceIDClick);
  on(btnSaveInfo, &TTarvoDevice::btnSaveInfoClick);
  on(BtnWriteFlash, &TTarvoDevice::BtnWriteFlashClick);
  on(Button1, &TTarvoDevice::Button1Click);
  on(ExtendedSystemVersion, &TTarvoDevice::ExtendedSystemVersionClick);
  on(ButContUpdate, &TTarvoDevice::ButContUpdateClick);
  QObject::connect(TimerContUpdate, &QTimer::timeout, this, [this] { TimerContUpdateTimer(); });
}

// While an update runs its waits deliver events: the buttons that could start a second device
// operation are off until it ends.
void TTarvoDevice::setServiceEnabled(bool on) {
  for (QPushButton* b : {btnPing, BtnUpdate, ButErorlog, ButFlashDatalog, butChangeDeviceID,
                         BtnWriteFlash, Button1, ExtendedSystemVersion, ButContUpdate})
    b->setEnabled(on);
}

// Clears the path first, so after a cancelled dialog it is empty and not that of the previous
// update. The filter depends on RPCEnableMultibleUpdate, which must therefore be set before the
// call.
bool TTarvoDevice::SelectUpdateFile() {
  CurrentUpdateSWFile().clear();
  const QString filter = FConUpdateTest.RPCEnableMultibleUpdate
                             ? QStringLiteral("Software Config File (*.zqk)")
                             : QStringLiteral("Software Config File (config.zqk)");
  const QString file = fileChooser().openFile(QString(), QDir::currentPath(), filter);
  if (file.isEmpty() || !QFileInfo(file).isFile()) return false;
  CurrentUpdateSWFile() = file;
  return true;
}

// Runs one update with the service buttons off and the question cycle halted. It returns false at
// once, changing nothing, when an update or another request is under way.
bool TTarvoDevice::UpdateSW(const QString& UpdateswFile) {
  if (Firmware->running() || tarvo_.isBusy()) return false;
  // With no path from the splash screen, Firmware keeps the plsfile it already has.
  if (Splashscreen() && !Splashscreen()->FCurrentInifilesPath.plsfile.isEmpty())
    Firmware->plsfile = Splashscreen()->FCurrentInifilesPath.plsfile;
  Firmware->continuousMode = FConUpdateTest.RPCEnableMultibleUpdate;
  setServiceEnabled(false);
  // The question cycle pauses: its ticks would otherwise ask between the update's requests
  // while the update waits.
  const bool cycling = Dologging;
  timerQuery->stop();
  timerLogger->stop();
  const bool result = Firmware->UpdateSW(UpdateswFile);
  // Dologging is tested again because stopLog may have run during the update. queryCounter and the
  // gathered answers are left alone, so after the pause the cycle goes on with the question that
  // was due.
  if (cycling && Dologging) timerLogger->start();
  setServiceEnabled(true);
  return result;
}

// Runs as Firmware's OnUpdateDone and does nothing outside the continuous test. It counts the
// result and starts the timer whose tick begins the next update, which keeps the test going until
// the button stops it.
void TTarvoDevice::continuousUpdateDone(bool result) {
  if (!FConUpdateTest.RPCEnableMultibleUpdate) return;
  if (result)
    ++FConUpdateTest.ContUpdateACK;
  else
    ++FConUpdateTest.ContUpdateNACK;
  statusPanels[0]->setText(QStringLiteral("Ctest result Ok->: %1Bad->: %2")
                               .arg(FConUpdateTest.ContUpdateACK)
                               .arg(FConUpdateTest.ContUpdateNACK));
  TimerContUpdate->start();
}

void TTarvoDevice::BtnUpdateClick() {
  // Tested before the file dialog, because SelectUpdateFile would clear the path that a running
  // update was started with.
  if (Firmware->running() || tarvo_.isBusy()) return;
  FConUpdateTest.UseMultibleFiles = false;
  SelectUpdateFile();
  if (UpdateSW(CurrentUpdateSWFile()))
    ShowMessage(QStringLiteral("Download success Device is online again"));
  else
    ShowMessage(QStringLiteral("Error during update!"));
}

// Shows the identity that the wrapper holds after a successful ping. The memo is cleared first, so
// after a failed ping it is empty and shows no earlier result.
void TTarvoDevice::btnPingClick() {
  if (tarvo_.isBusy()) return;  // a click delivered during a request's event pump
  memoDebug->clear();
  if (!tarvo_.ping(device)) {
    ShowMessage(QStringLiteral("Device is not available"));
    return;
  }
  memoDebug->appendPlainText(QStringLiteral("DeviceID: ") + device);
  memoDebug->appendPlainText(QStringLiteral("Ping Response: OK"));
  QStringList lines;
  // Both slave fields must be filled for the gateway form; with either one empty the device is
  // shown as a single unit with its own versions.
  if (!tarvo_.SlaveDeviceNum.isEmpty() && !tarvo_.SlaveModel.isEmpty()) {
    lines << QStringLiteral("Gateway DeviceID: ") + device
          << QStringLiteral("Gateway Model: ") + tarvo_.model
          << QStringLiteral("Gateway Number: ") + tarvo_.varenummer
          << QStringLiteral("Gateway Version: ") + tarvo_.GatewayVersion
          << QStringLiteral("Slave Number: ") + tarvo_.SlaveDeviceNum
          << QStringLiteral("SlaveModel: ") + tarvo_.SlaveModel;
  } else {
    lines << QStringLiteral("DeviceID: ") + device << QStringLiteral("Model: ") + tarvo_.model
          << QStringLiteral("Varenummer: ") + tarvo_.varenummer
          << QStringLiteral("HP SW version: ") + tarvo_.versionHP
          << QStringLiteral("NP SW version: ") + tarvo_.versionNP
          << QStringLiteral("BT SW version: ") + tarvo_.versionBT;
  }
  ShowMessage(lines.join('\r'));
}

void TTarvoDevice::butChangeDeviceIDClick() {
  // hide() and not close(), so FormClose does not run. The show() afterwards passes through
  // showEvent to FormShow, which puts the newly chosen device id into the labels.
  hide();
  if (RunSetupCommand) RunSetupCommand();
  show();
}

void TTarvoDevice::ButAccountClick() { PanelDevice->setVisible(!PanelDevice->isVisible()); }

// The prompt starts with the last account, and cancelling changes nothing. An emptied field clears
// the stored account but sends no request.
void TTarvoDevice::btnUserAccountClick() {
  QString text = useraccount;
  if (!fileChooser().inputText(QStringLiteral("User Account"),
                               QStringLiteral("Enter User Account: e.g. ") + kExampleAccount, text))
    return;
  useraccount = text;
  if (!useraccount.isEmpty())
    tarvo_.SendQuery(device, QStringLiteral("ping.json"), TUTarvo::accountBody(useraccount));
}

void TTarvoDevice::updateFactoryPanel() {
  lblDeviceID->setText(factorydeviceid);
  // The key itself is not displayed, only the fact that one was entered.
  lblCryptoKey->setText(factorycryptokey.isEmpty() ? QString() : QStringLiteral("entered"));
  btnSaveInfo->setEnabled(!factorydeviceid.isEmpty() && !factorycryptokey.isEmpty());
}

void TTarvoDevice::btnCryptoKeyClick() {
  // The prompt is offered the key held so far, and cancelling keeps it.
  QString text = factorycryptokey;
  if (!fileChooser().inputText(QStringLiteral("CryptoKey"), QStringLiteral("Enter CryptoKey:"),
                               text))
    return;
  factorycryptokey = text;
  updateFactoryPanel();
}

void TTarvoDevice::btnDeviceIDClick() {
  QString text = factorydeviceid;
  if (!fileChooser().inputText(QStringLiteral("Device ID"), QStringLiteral("Enter Device ID:"),
                               text))
    return;
  factorydeviceid = text;
  updateFactoryPanel();
}

// The record is prepared and kept; no request carries it to the device.
void TTarvoDevice::btnSaveInfoClick() {
  LblJson->setText(QStringLiteral(" "));
  // The record is 80 bytes: the id in bytes 0 to 11, the key in 12 to 27, and zeros from 28 on.
  // Each replace() swaps equal lengths, so the size stays 80; an id of 8 characters leaves bytes 8
  // to 11 zero.
  factoryRecord = QByteArray(80, '\0');
  const QByteArray id = factorydeviceid.toLatin1().left(12);
  factoryRecord.replace(0, id.size(), id);
  // 32 hex digits give the 16 bytes that fit. fromHex skips other characters, so digits may be
  // grouped with blanks.
  const QByteArray key = QByteArray::fromHex(factorycryptokey.trimmed().toLatin1()).left(16);
  factoryRecord.replace(12, key.size(), key);
}

// Streams a small test pattern. The flashWrite request has to be answered with status 0 before the
// stream is opened; if StartStream then fails, the label keeps "Status: 0".
void TTarvoDevice::BtnWriteFlashClick() {
  if (tarvo_.isBusy()) return;
  const int status = tarvo_.getResponseStatus(
      tarvo_.SendQuery(device, QStringLiteral("flashWrite.json"), TUTarvo::FormatRWData(0, 10)));
  if (status != 0) {
    LblJson->setText(QStringLiteral("Unable to change to correct Stream Mode"));
    return;
  }
  LblJson->setText(QStringLiteral("Status: ") + QStringLiteral("0"));
  if (!tarvo_.StartStream(device)) return;
  QByteArray bytes;
  // Makes the ten bytes 0 to 9.
  for (char i = 0; i < 10; ++i) bytes.append(i);
  LblJson->setText(tarvo_.WriteStream(bytes, 0) == 0 ? QStringLiteral("Write Success")
                                                     : QStringLiteral("Stream Error"));
  // Reached after a failed write as well, so a stream that was opened is also stopped.
  tarvo_.StopStream();
}

void TTarvoDevice::Button1Click() {
  // Written before the request, so the line appears whatever the device answers; the status is not
  // used.
  memoDebug->appendPlainText(QStringLiteral("ST reset send "));
  tarvo_.getResponseStatus(tarvo_.SendQuery(device, QStringLiteral("FlashWriteNostream.json"),
                                            TUTarvo::prepareFlashWriteNostream(15, 0, {})));
}

void TTarvoDevice::ExtendedSystemVersionClick() {
  tarvo_.getResponseStatus(tarvo_.SendQuery(device, QStringLiteral("SystemIdentify.json"),
                                            TUTarvo::prepareSystemIdentify(24)));
}

// Switches the continuous test on or off, depending on RPCEnableMultibleUpdate. Starting runs the
// first update from here; the later ones come from continuousUpdateDone and TimerContUpdateTimer
// in turn. The button is off while an update runs, so a click that stops the test falls between
// two updates.
void TTarvoDevice::ButContUpdateClick() {
  if (!FConUpdateTest.RPCEnableMultibleUpdate) {
    TConUpdateTest& t = FConUpdateTest;
    // Set before the file choice and the update, because the dialog's filter, Firmware's
    // continuousMode and continuousUpdateDone all depend on it.
    t.RPCEnableMultibleUpdate = true;
    t.ContUpdateACK = 0;
    t.ContUpdateNACK = 0;
    t.DateTimeStart = QDateTime::currentDateTime().toString(Qt::ISODate);
    ButContUpdate->setText(kStarted);
    SelectUpdateFile();
    t.UseMultibleFiles = false;
    t.UseMultibleFilesResultList.clear();
    // A path containing this name is taken as a list of packages and not as a package itself. A
    // list that cannot be opened counts as empty.
    if (CurrentUpdateSWFile().contains(QLatin1String("filecontdnltest.zqk"))) {
      memoDebug->appendPlainText(
          QStringLiteral("Contineous fileupload with multible files enabled"));
      QFile list(CurrentUpdateSWFile());
      t.UseMultibleFilesList =
          list.open(QIODevice::ReadOnly) ? readPackageListText(list.readAll()) : QStringList();
      t.UseMultibleFiles = true;
      // The list's own path is kept apart, because CurrentUpdateSWFile is overwritten with the
      // package path just below.
      t.UseMultibleFilesListFile = CurrentUpdateSWFile();
      if (!t.UseMultibleFilesList.isEmpty()) {
        t.UseMultibleFilesActiveFileIndex = 1;
        CurrentUpdateSWFile() =
            packageListPath(t.UseMultibleFilesList, 1, t.UseMultibleFilesListFile);
        UpdateSW(CurrentUpdateSWFile());
      }
    } else {
      UpdateSW(CurrentUpdateSWFile());
    }
    return;
  }
  TConUpdateTest& t = FConUpdateTest;
  // Stopped before the message is shown, so that no further update falls due while it is open.
  TimerContUpdate->stop();
  ShowMessage(QStringLiteral("Continious test Stop result saved in userlog folder"));
  statusPanels[0]->clear();
  ButContUpdate->setText(kStopped);
  // Added after the memo texts that TimerContUpdateTimer has gathered, so the totals stand at the
  // end of the report.
  t.UseMultibleFilesResultList << QStringLiteral("Continuous test report")
                               << QStringLiteral("Test results -> TestOk: %1 TestBad: %2")
                                      .arg(t.ContUpdateACK)
                                      .arg(t.ContUpdateNACK);
  const QString folder = Firmware->directorypath + QStringLiteral("log/userlog/");
  QDir().mkpath(folder);
  QFile report(folder + QStringLiteral("Continious_test_log_") +
               DateTimeDigits(QDateTime::currentDateTime()) + '_' + fileNamePart(device) +
               QStringLiteral(".txt"));
  // If the file cannot be opened the report is skipped, and the test's state is reset all the
  // same. Characters outside Latin-1 are not preserved.
  if (report.open(QIODevice::WriteOnly | QIODevice::Truncate))
    for (const QString& line : t.UseMultibleFilesResultList)
      report.write((line + QStringLiteral("\r\n")).toLatin1());
  t.RPCEnableMultibleUpdate = false;
  t.UseMultibleFilesList.clear();
  t.UseMultibleFilesResultList.clear();
  t.UseMultibleFiles = false;
}

void TTarvoDevice::TimerContUpdateTimer() {
  // The timer repeats by itself; it is stopped here and started again by continuousUpdateDone, so
  // the length of an update does not shorten the pause.
  TimerContUpdate->stop();
  TConUpdateTest& t = FConUpdateTest;
  // Without a package list, or with EnableContineousUpdate off, the same file is sent again.
  if (!t.UseMultibleFiles || !EnableContineousUpdate) {
    UpdateSW(CurrentUpdateSWFile());
    return;
  }
  // Saves the log of the update just finished before the next one can clear the memo through
  // host.clearLog.
  t.UseMultibleFilesResultList << memoDebug->toPlainText();
  if (t.UseMultibleFilesList.isEmpty()) return;
  // Moves to the next package and goes back to index 1 when the entry is empty: with packages at 1
  // to 3, index 4 is empty and the round starts again at 1.
  ++t.UseMultibleFilesActiveFileIndex;
  if (packageListEntry(t.UseMultibleFilesList, t.UseMultibleFilesActiveFileIndex).isEmpty())
    t.UseMultibleFilesActiveFileIndex = 1;
  CurrentUpdateSWFile() = packageListPath(t.UseMultibleFilesList, t.UseMultibleFilesActiveFileIndex,
                                          t.UseMultibleFilesListFile);
  UpdateSW(CurrentUpdateSWFile());
}

}  // namespace brannic
