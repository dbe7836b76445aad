/*
 * Builds the device window and runs its question cycle. The constructor lays out the controls,
 * then setupService, readSettings and readTexts add the service part, the timer intervals and the
 * captions. init fetches credentials and opens the library session; startLog, which does nothing
 * before that has succeeded, starts timerLogger. Its tick hands over to timerQuery, which asks one
 * question per tick, gathers the answers in TarvoResultstring and, at the end of a cycle, runs the
 * hooks and starts the pause again. Requests pump events, so both timer handlers test isBusy()
 * before they act.
 */
#include "ui/tarvodriver.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/desktop_settings.h"
#include "core/ini_file.h"
#include "core/vexhal.h"
#include "ui/flashpanel.h"

namespace brannic {
namespace {
const QString kSection = QStringLiteral("CommInitTarvo");
const QString kTextSection = QStringLiteral("Tarvodriver");
// The captions of the six buttons, in the order of the buttons.
const char* const kCaptionKeys[6] = {"Butping",         "ButFWupdate", "ButErrorlog",
                                     "ButFlashdatalog", "ButChangeID", "ButAccount"};
}  // namespace

TTarvoDevice::TTarvoDevice(TUTarvo& tarvo, const QString& systemFile, const QString& languageFile,
                           QWidget* parent)
    : QWidget(parent, Qt::Window), tarvo_(tarvo), systemFile_(systemFile) {
  setWindowTitle(QStringLiteral("Tarvo"));
  resize(1000, 362);

  LblTarvo = new QLabel(this);
  LedTarvo = new TALed(this);
  LedTarvo->ChangeBlink(false);
  LedTarvo->ChangeStyle(TLEDStyle::LEDSqSmall);
  lblConnectedUser = new QLabel(this);
  streamDelayEdit = new QLineEdit(QStringLiteral("10"), this);
  auto button = [this](const QString& caption) {
    auto* b = new QPushButton(caption, this);
    b->setMinimumSize(75, 68);
    return b;
  };
  btnPing = button(QStringLiteral("Ping"));
  BtnUpdate = button(QStringLiteral("Update Firmware"));
  ButErorlog = button(QStringLiteral("Read Errorlog"));
  ButFlashDatalog = button(QStringLiteral("Flash Datalog"));
  butChangeDeviceID = button(QStringLiteral("Change DeviceID"));
  ButAccount = button(QStringLiteral("Account specific"));
  ButAccount->hide();
  btnClearLog = new QPushButton(QStringLiteral("Clear Log"), this);
  memoDebug = new QPlainTextEdit(this);
  memoDebug->setReadOnly(true);
  StatusBar = new QStatusBar(this);
  // Panel 0 takes the counts of the continuous update test, panel 1 the current device id and
  // panel 2 the stream progress.
  const int widths[3] = {200, 300, 100};
  for (int i = 0; i < 3; ++i) {
    statusPanels[i] = new QLabel(this);
    statusPanels[i]->setMinimumWidth(widths[i]);
    StatusBar->addWidget(statusPanels[i]);
  }

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b :
       {btnPing, BtnUpdate, ButErorlog, ButFlashDatalog, butChangeDeviceID, ButAccount})
    buttons->addWidget(b);
  buttons->addStretch();
  auto* delay = new QHBoxLayout;
  delay->addWidget(new QLabel(QStringLiteral("Stream Write Delay"), this));
  delay->addWidget(streamDelayEdit);
  delay->addWidget(new QLabel(QStringLiteral("ms"), this));
  delay->addStretch();
  auto* status = new QHBoxLayout;
  status->addWidget(LedTarvo);
  status->addWidget(LblTarvo, 1);
  status->addWidget(lblConnectedUser);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(status);
  layout->addLayout(buttons);
  layout->addLayout(delay);
  layout->addWidget(memoDebug, 1);
  auto* memoButtons = new QHBoxLayout;
  memoButtons->addWidget(btnClearLog);
  btnShowReadList = new QPushButton(QStringLiteral("Show Read List"), this);
  memoButtons->addWidget(btnShowReadList);
  btnTimerStartStop = new QPushButton(QStringLiteral("Timer Start/Stop"), this);
  memoButtons->addWidget(btnTimerStartStop);
  memoButtons->addStretch();
  layout->addLayout(memoButtons);
  layout->addWidget(StatusBar);

  // Both timers repeat, but each handler stops its own timer first and then starts the one that is
  // due next, so the handlers pace the cycle.
  timerQuery = new QTimer(this);
  timerQuery->setInterval(50);
  timerLogger = new QTimer(this);
  timerLogger->setInterval(2000);
  QObject::connect(timerQuery, &QTimer::timeout, this, [this] { timerQueryTimer(); });
  QObject::connect(timerLogger, &QTimer::timeout, this, [this] { timerLoggerTimer(); });
  QObject::connect(btnClearLog, &QPushButton::clicked, this, [this] { memoDebug->clear(); });
  QObject::connect(btnPing, &QPushButton::clicked, this, [this] { btnPingClick(); });
  QObject::connect(btnShowReadList, &QPushButton::clicked, this, [this] {
    if (ShowReadList) ShowReadList();
  });
  QObject::connect(btnTimerStartStop, &QPushButton::clicked, this,
                   [this] { btnTimerStartStopClick(); });

  tarvo_.OnUpdateProgress = [this](TUTarvo& t) { showProgress(t); };
  // Must follow the layout code, because it inserts its rows at fixed positions of the finished
  // layout. readSettings needs the timers and readTexts the buttons made above.
  setupService();
  readSettings();
  readTexts(languageFile);
}

void TTarvoDevice::readSettings() {
  const IniFile ini(systemFile_);
  const DesktopSettings settings = DesktopSettings::read(ini);
  name = ini.readString(kSection, QStringLiteral("Name"));
  bool ok = false;
  int delay =
      ini.readString(kSection, QStringLiteral("DelayBetweenQuestions"), "50").trimmed().toInt(&ok);
  // Text that is not a number, or a negative one, falls back to the default: "80" gives 80 ms,
  // "-5" and "abc" give 50. Zero is accepted and lets the timer fire as soon as the event loop is
  // idle.
  timerQuery->setInterval(ok && delay >= 0 ? delay : 50);
  const int pause =
      ini.readString(kSection, QStringLiteral("PauseTime"), "2000").trimmed().toInt(&ok);
  timerLogger->setInterval(ok && pause >= 0 ? pause : 2000);
  enabled = ini.readBool(kSection, QStringLiteral("Enabled"), false);
  LastUser = ini.readString(kSection, QStringLiteral("LastLoginUser"));
  LastPW = ini.readString(kSection, QStringLiteral("LastLoginPW"));
  Domain = ini.readString(kSection, QStringLiteral("Domain"), settings.deviceDomain).trimmed();
}

void TTarvoDevice::readTexts(const QString& languageFile) {
  if (languageFile.isEmpty()) return;
  const IniFile ini(languageFile);
  // Must keep the order of kCaptionKeys, since the index pairs each key with its button. A key
  // without text leaves the built-in caption.
  QPushButton* const buttons[] = {btnPing,         BtnUpdate,         ButErorlog,
                                  ButFlashDatalog, butChangeDeviceID, ButAccount};
  for (int i = 0; i < 6; ++i) {
    const QString text = ini.readString(kTextSection, QString::fromLatin1(kCaptionKeys[i]));
    if (!text.isEmpty()) buttons[i]->setText(text);
  }
}

QStringList TTarvoDevice::TextKeys() {
  QStringList keys;
  for (const char* key : kCaptionKeys) keys << QString::fromLatin1(key);
  return keys + TFlashTexts::keys();
}

// A spontaneous show is the window coming back from minimised: not a new showing.
void TTarvoDevice::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TTarvoDevice::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TTarvoDevice::FormShow() {
  if (AddEvent) AddEvent(QStringLiteral("Tarvo form active"));
  statusPanels[1]->setText(QStringLiteral("Current DeviceID : ") + device);
  LblTarvo->setText(QStringLiteral("ID : ") + device);
  ButErorlog->setVisible(ErrorlogEnabled && ErrorlogEnabled());
  butChangeDeviceID->setVisible(ChangeDeviceAllowed && ChangeDeviceAllowed());
  ButContUpdate->setVisible(EnableContineousUpdate);
  ExtendedSystemVersion->setVisible(Enable_debugShowExtendedVersionInfo);
}

void TTarvoDevice::FormClose() {
  if (AddEvent) AddEvent(QStringLiteral("Tarvo form closed"));
  // isHidden() asks for the panel's own state, not whether it is on screen, so an open panel is
  // put away even if its window is not visible at this moment.
  if (PanelFDDatalog && !PanelFDDatalog->isHidden()) PanelFDDatalog->hide();
}

// Above the memo, so that the read's progress lines stay in view while the panel is open.
void TTarvoDevice::setFlashDatalogPanel(QWidget* panel) {
  PanelFDDatalog = panel;
  auto* main = qobject_cast<QVBoxLayout*>(layout());
  if (!panel || !main) return;
  // Inserting at the memo's index pushes the memo down by one place.
  main->insertWidget(main->indexOf(memoDebug), panel);
}

void TTarvoDevice::btnTimerStartStopClick() {
  if (timerLogger->isActive())
    timerLogger->stop();
  else
    timerLogger->start();
}

// Reads the file anew on each call, so a changed setting counts without a restart. It hides
// QWidget::isEnabled, which is not virtual: a call through a QWidget pointer still gets the
// widget's own state.
bool TTarvoDevice::isEnabled() {
  return IniFile(systemFile_).readBool(kSection, QStringLiteral("Enabled"), false);
}

// Returns -2 without a login, 1030 for a local session when IsLocalDevice is not set, -3 without
// usable credentials, else 0. A 0 does not prove a connection, because a failed tarvo_.Init also
// ends there; isInitialized() tells that. An empty deviceid keeps the device set earlier.
int TTarvoDevice::init(const QString& deviceid, TApiClient* apiClient) {
  if (!deviceid.isEmpty()) {
    QString id = deviceid;
    // With the domain "lan", "unit7" becomes "unit7.lan", while "unit7.LAN" stays as it is because
    // the search ignores case.
    if (!Domain.isEmpty() && !id.contains(Domain, Qt::CaseInsensitive)) id += '.' + Domain;
    device = id;
    IniFile ini(systemFile_);
    ini.writeString(kSection, QStringLiteral("Device"), device);
    ini.save();
  }
  ApiClient = apiClient;
  if (!ApiClient || !ApiClient->IsLoggedIn()) {
    initialized = false;
    return -2;
  }
  // The portal is asked with the first 12 characters only; for an id of that length this cuts off
  // the domain added above.
  const QString id = device.left(12);
  TCredentials creds;
  int result = 0;
  if (ApiClient->IsLocalSession()) {
    if (!IsLocalDevice) {
      initialized = false;
      return 1030;
    }
    result = ApiClient->GetOfflineSessionCredentials(creds);
  } else {
    result = ApiClient->GetTarvoUserInfo(id, creds);
  }
  if (result != 0) {
    LblTarvo->setText(
        QStringLiteral("Not authorized to device \"%1\" (status not ok)").arg(deviceid));
    initialized = false;
    return -3;
  }
  if (creds.Username.isEmpty()) {
    LblTarvo->setText(
        QStringLiteral("Not authorized to device \"%1\" (creds.Username not ok)").arg(deviceid));
    initialized = false;
    return -3;
  }
  // An open session is kept, although the credentials were checked again. setInitialized(false)
  // makes the next call open a new one.
  if (initialized) return 0;
  if (tarvo_.Init(creds.Username, creds.Password) == 0) {
    initialized = true;
    LblTarvo->setText(QStringLiteral("Connected to Basestation"));
  } else {
    LblTarvo->setText(QStringLiteral("NOT CONNECTED TO BASESTATION!"));
  }
  return 0;
}

// Keeps what follows the first '=' of each line. Without one, indexOf gives -1 and mid(0) keeps
// the whole line. An empty question ends the cycle in timerQueryTimer, so those after it are not
// asked.
void TTarvoDevice::SetTarvoQuestion(const QString& profilePath) {
  Questions.clear();
  const IniFile ini(profilePath);
  for (const QString& line : ini.readSectionValues(QStringLiteral("TarvoDevice")))
    Questions << line.mid(line.indexOf('=') + 1);
}

void TTarvoDevice::ResetLogVariables() {
  queryCounter = 0;
  TarvoResultstring.clear();
}

void TTarvoDevice::startLog() {
  if (!initialized) return;
  timerQuery->stop();
  // The cycle begins with the pause, so the first question goes out after one timerLogger interval
  // plus one timerQuery interval.
  timerLogger->start();
  TarvoResultstring.clear();
  queryCounter = 0;
  LedTarvo->ChangeValue(true);
  LblTarvo->setText(QStringLiteral("ID : ") + device);
  Dologging = true;
}

// May run while a question is still waiting for its answer; timerQueryTimer then sees Dologging
// cleared when the request returns and stops the timers it has just restarted.
void TTarvoDevice::stopLog() {
  Dologging = false;
  timerQuery->stop();
  timerLogger->stop();
  LedTarvo->ChangeValue(false);
  TarvoResultstring.clear();
  queryCounter = 0;
  LblTarvo->setText(QStringLiteral("ID : ") + device);
}

void TTarvoDevice::timerLoggerTimer() {
  if (tarvo_.isBusy()) return;  // delivered during a request's event pump: next tick
  timerLogger->stop();
  LedTarvo->ChangeValue(!flipflop);
  flipflop = !flipflop;
  timerQuery->start();
  LblTarvo->setText(QStringLiteral("ID : ") + device + " -> Get Data");
}

// Handles one question, or the end of the cycle when the index is past the list or the question is
// empty. A failed answer or one of the wrong length drops the values gathered so far and begins
// again at question 0, so the hooks get complete cycles only.
void TTarvoDevice::timerQueryTimer() {
  if (tarvo_.isBusy()) return;  // delivered during a request's event pump: next tick
  timerQuery->stop();
  const QString q =
      queryCounter >= 0 && queryCounter < Questions.size() ? Questions[queryCounter] : QString();
  if (q.isEmpty()) {
    queryCounter = 0;
    // Nothing gathered, as with an empty question list, means no cycle to report. The hooks run
    // before the string is cleared because they read it, and the pause starts after they return.
    if (!TarvoResultstring.isEmpty()) {
      consistencyCheck();
      if (OnCycleDone) OnCycleDone();
      if (MainUpdateStep) MainUpdateStep();
    }
    TarvoResultstring.clear();
    timerLogger->start();
    LblTarvo->setText(QStringLiteral("ID : ") + device + " -> Pause Data");
  } else {
    const QString object = GetListField(q, 0);
    const QString command = GetListField(q, 1).trimmed();
    const QString address = GetListField(q, 2);
    const QString count = GetListField(q, 3);
    QString answer;
    if (command == QLatin1String("3"))
      answer = tarvo_.JsonToValue(tarvo_.SendQuery(device, QStringLiteral("setpointReadValue.json"),
                                                   TUTarvo::ValueToJson(address, count, object)));
    else if (command == QLatin1String("4"))
      answer =
          tarvo_.JsonToValue(tarvo_.SendQuery(device, QStringLiteral("datapointReadValue.json"),
                                              TUTarvo::ValueToJson(address, count, object)));
    else
      answer = q;
    const int n = static_cast<int>(answer.count(';'));
    // Gets each answer before it is judged, so "error" and answers of the wrong length are stored
    // too.
    if (StoreResponse) StoreResponse(queryCounter, answer);
    if (answer == QLatin1String("error")) {
      LblTarvo->setText(QStringLiteral("ID : ") + device + " -> Error Com");
      LedTarvo->SetTrueColor(Qt::red);
      queryCounter = 0;
      TarvoResultstring.clear();
      timerQuery->start();
    } else {
      LedTarvo->SetTrueColor(QColor(0, 255, 0));
      bool ok = false;
      const int asked = count.trimmed().toInt(&ok);
      // The answer must hold as many ';' as the question's count field says: for a count of 2,
      // "1;2;" passes and "1;" restarts the cycle. Questions with a command other than 3 or 4 are
      // their own answer and face the same test.
      if (ok && asked == n) {
        ++queryCounter;
        TarvoResultstring += answer;
      } else {
        queryCounter = 0;
        TarvoResultstring.clear();
      }
      timerQuery->start();
    }
  }
  // Also ends a run started by the timer button without startLog, after a single tick of
  // timerQuery.
  if (!Dologging) {
    timerQuery->stop();
    timerLogger->stop();
  }
}

// Takes two cycles in a row as a reference and accepts them if their strings are equally long.
// State 0 clears the list and lets its cycle pass, 1 and 2 store one cycle each, and 3 is final.
// Three mismatches lead back to state 0; the fourth gives up in state 3, after 12 cycles at most
// when started from zero.
void TTarvoDevice::consistencyCheck() {
  switch (SetDatapointListCount) {
    case 0:
      SetDatapointList.clear();
      SetDatapointListCount = 1;
      break;
    case 1:
      SetDatapointList << TarvoResultstring;
      SetDatapointListCount = 2;
      break;
    case 2:
      SetDatapointList << TarvoResultstring;
      if (SetDatapointList.size() >= 2 &&
          SetDatapointList[0].size() == SetDatapointList[1].size()) {
        // Only the lengths count, not the values: "10;20;" matches "11;21;", but not "9;20;".
        SetDatapointListCount = 3;
      } else {
        ++Error_SetDatapointListCount;
        SetDatapointListCount = Error_SetDatapointListCount > 3 ? 3 : 0;
      }
      break;
    default:
      break;
  }
}

// Returns the raw response, which GetResponsstatus and GetDataList take apart. Command 3 reads a
// setpoint and 4 a datapoint; others send nothing and give an empty string. An obj above 10 is
// sent as 0.
QString TTarvoDevice::ReadValue(int CMD, int address, int obj) {
  if (obj > 10) obj = 0;
  const QString body =
      TUTarvo::ValueToJson(QString::number(address), QStringLiteral("1"), QString::number(obj));
  if (CMD == 3) return tarvo_.SendQuery(device, QStringLiteral("setpointReadValue.json"), body);
  if (CMD == 4) return tarvo_.SendQuery(device, QStringLiteral("datapointReadValue.json"), body);
  return {};
}

QString TTarvoDevice::SendValue(int value, int address, int obj) {
  if (obj > 10) obj = 0;
  return tarvo_.SendQuery(device, QStringLiteral("setpointWriteValue.json"),
                          TUTarvo::FormatSaveSetpoint(obj, address, value));
}

void TTarvoDevice::showProgress(TUTarvo& t) {
  // A length of 0 shows 0 percent instead of dividing by zero. The product is formed in 64 bits so
  // that long streams do not overflow it: 50 of 200 gives 25.
  const unsigned percent =
      t.currentstreamlength
          ? static_cast<unsigned>(100ull * t.currentstreamprogress / t.currentstreamlength)
          : 0;
  statusPanels[2]->setText(QStringLiteral("progress %1 %").arg(percent));
  // Repaints the label during a transfer, but also delivers clicks and timer ticks, so handlers
  // can run in the middle of a request.
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

}  // namespace brannic
