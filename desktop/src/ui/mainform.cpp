// The main window's creation, its texts and switches, and its layout.
#include "ui/mainform.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

#include "core/desktop_settings.h"
#include "core/ini_file.h"
#include "core/program_folder.h"
#include "core/vexhal.h"
#include "ui/aled.h"
#include "ui/categorypanel.h"
#include "ui/cycletable.h"
#include "ui/modbuspanel.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

namespace {

// Stands in for the splash screen's record before there is one.
TCurrentInifilesPath& noPaths() {
  static TCurrentInifilesPath paths;
  return paths;
}

// Status panel widths (panel 1 takes the rest).
constexpr int kPanel0Width = 300;
constexpr int kPanel2Width = 250;
constexpr int kPanel3Width = 170;

}  // namespace

TFormMain::TFormMain(QWidget* parent) : QMainWindow(parent) {
  ShowModal = [](QDialog& dialog) { return dialog.exec(); };
  Arguments = QCoreApplication::arguments().mid(1);

  InitTimer = new QTimer(this);
  InitTimer->setInterval(200);
  UpdateTimer = new QTimer(this);
  UpdateTimer->setInterval(1000);
  TimerLogAutostart = new QTimer(this);
  TimerLogAutostart->setInterval(5000);
  KeepAliveTimer = new QTimer(this);
  KeepAliveTimer->setInterval(300000);
  TarvoDeleteUsers = new QTimer(this);
  TarvoDeleteUsers->setInterval(30000);
  connect(InitTimer, &QTimer::timeout, this, [this] { InitTimerTimer(); });
  connect(UpdateTimer, &QTimer::timeout, this, [this] { UpdateTimerTimer(); });
  connect(TimerLogAutostart, &QTimer::timeout, this, [this] { TimerLogAutostartTimer(); });
  connect(KeepAliveTimer, &QTimer::timeout, this, [this] { KeepAliveTimerTimer(); });
  connect(TarvoDeleteUsers, &QTimer::timeout, this, [this] { TarvoDeleteUsersTimer(); });
  KeepAliveTimer->start();

  buildLayout();
  buildMenus();
  FormCreate();
}

TFormMain::~TFormMain() = default;

const TCurrentInifilesPath& TFormMain::Paths() const {
  return Splashscreen() ? Splashscreen()->FCurrentInifilesPath : noPaths();
}

TCurrentInifilesPath& TFormMain::MutablePaths() {
  return Splashscreen() ? Splashscreen()->FCurrentInifilesPath : noPaths();
}

void TFormMain::buildLayout() {
  setWindowTitle(QStringLiteral("Brannic"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  TheTab = new QTabWidget(central);
  TabSetpoint = new QWidget;
  TabGraph = new QWidget;
  TheTab->addTab(TabSetpoint, QStringLiteral("Setpoint"));
  TheTab->addTab(TabGraph, QStringLiteral("Graph"));
  TheTab->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 200px; }"));

  // The four buttons on the tab bar, at its right.
  TabBarButtons = new QWidget(TheTab);
  auto* buttons = new QHBoxLayout(TabBarButtons);
  buttons->setContentsMargins(0, 2, 4, 0);
  buttons->setSpacing(20);
  but_errorlog = new QPushButton(QStringLiteral("Read Errorlog"), TabBarButtons);
  but_swupdate = new QPushButton(QStringLiteral("Update Firmware"), TabBarButtons);
  DeviceID = new QPushButton(QStringLiteral("Change DeviceID"), TabBarButtons);
  TrafficButton = new QPushButton(QStringLiteral("Start"), TabBarButtons);
  for (QPushButton* b : {but_errorlog, but_swupdate, DeviceID, TrafficButton}) {
    b->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(b);
  }
  TheTab->setCornerWidget(TabBarButtons, Qt::TopRightCorner);
  connect(but_errorlog, &QPushButton::clicked, this, [this] { but_errorlogClick(); });
  connect(but_swupdate, &QPushButton::clicked, this, [this] { but_swupdateClick(); });
  connect(DeviceID, &QPushButton::clicked, this, [this] { DeviceIDClick(); });

  // The setpoint page: the category panels at the left, the page's area at the right.
  auto* setpointLayout = new QHBoxLayout(TabSetpoint);
  setpointLayout->setContentsMargins(0, 0, 0, 0);
  SetpointSplitter = new QSplitter(Qt::Horizontal, TabSetpoint);
  CategoryPanelGroup = new QWidget(SetpointSplitter);
  auto* group = new QVBoxLayout(CategoryPanelGroup);
  group->setContentsMargins(0, 0, 0, 0);
  CategoryPanelSetpoint = new TCategoryPanel(QStringLiteral("Setpoints"), CategoryPanelGroup);
  CategoryPanelEventlog = new TCategoryPanel(QStringLiteral("DebugLog"), CategoryPanelGroup);
  group->addWidget(CategoryPanelSetpoint, 3);
  group->addWidget(CategoryPanelEventlog, 1);
  MemoEventLog = new QPlainTextEdit(CategoryPanelEventlog->body());
  MemoEventLog->setReadOnly(true);
  MemoEventLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoEventLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoEventLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  SetpointArea = new QWidget(SetpointSplitter);
  new QVBoxLayout(SetpointArea);
  SetpointSplitter->addWidget(CategoryPanelGroup);
  SetpointSplitter->addWidget(SetpointArea);
  SetpointSplitter->setStretchFactor(1, 1);
  setpointLayout->addWidget(SetpointSplitter);

  // The chart page.
  auto* graphLayout = new QVBoxLayout(TabGraph);
  graphLayout->setContentsMargins(0, 0, 0, 0);
  GraphArea = new QWidget(TabGraph);
  auto* area = new QVBoxLayout(GraphArea);
  area->setContentsMargins(0, 0, 0, 0);
  CycleTable = new TCycleTable(GraphArea);
  area->addWidget(CycleTable);
  graphLayout->addWidget(GraphArea);

  // The chart controls bar below the pager.
  GraphControlsPanel = new QWidget(central);
  auto* controls = new QHBoxLayout(GraphControlsPanel);
  controls->setContentsMargins(0, 0, 0, 0);
  GraphScroll = new QScrollBar(Qt::Horizontal, GraphControlsPanel);
  GraphZoomMinusButton = new QPushButton(QStringLiteral("-"), GraphControlsPanel);
  GraphZoomPlusButton = new QPushButton(QStringLiteral("+"), GraphControlsPanel);
  GraphZoomLabel = new QLabel(QStringLiteral("Zoom: 1"), GraphControlsPanel);
  for (QWidget* w : std::initializer_list<QWidget*>{GraphScroll, GraphZoomLabel})
    w->setFixedHeight(20);
  for (QPushButton* b : {GraphZoomMinusButton, GraphZoomPlusButton}) b->setFixedSize(20, 20);
  controls->addWidget(GraphScroll, 1);
  controls->addWidget(GraphZoomMinusButton);
  controls->addWidget(GraphZoomPlusButton);
  controls->addWidget(GraphZoomLabel);
  GraphControlsPanel->setFixedHeight(20);

  layout->addWidget(TheTab, 1);
  layout->addWidget(GraphControlsPanel);
  setCentralWidget(central);
  connect(TheTab, &QTabWidget::currentChanged, this, [this](int index) { TheTabChange(index); });

  // The status bar: panels 0 to 3; widening gives the extra width to panel 1.
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  for (int i = 0; i < 4; ++i) {
    StatusPanel[i] = new QWidget(bar);
    auto* panel = new QHBoxLayout(StatusPanel[i]);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(4);
  }
  StatusPanel[0]->setFixedWidth(kPanel0Width);
  StatusPanel[2]->setFixedWidth(kPanel2Width);
  StatusPanel[3]->setFixedWidth(kPanel3Width);
  bar->addWidget(StatusPanel[0], 0);
  bar->addWidget(StatusPanel[1], 1);
  bar->addWidget(StatusPanel[2], 0);
  bar->addWidget(StatusPanel[3], 0);
  FileProgressBar = new QProgressBar(StatusPanel[2]);
  FileProgressBar->setTextVisible(false);
  StatusPanel[2]->layout()->addWidget(FileProgressBar);
  VersionLabel = new QLabel(StatusPanel[3]);
  VersionLabel->setAlignment(Qt::AlignCenter);
  StatusPanel[3]->layout()->addWidget(VersionLabel);
}

void TFormMain::buildMenus() {
  FileMenu = menuBar()->addMenu(QStringLiteral("File"));
  auto add = [this](QMenu* menu, const char* caption, QKeySequence key, std::function<void()> f) {
    QAction* action = menu->addAction(QString::fromLatin1(caption));
    if (!key.isEmpty()) action->setShortcut(key);
    if (f) connect(action, &QAction::triggered, this, [f] { f(); });
    return action;
  };
  OpenProfile2 = add(FileMenu, "Open Profile", Qt::Key_F2, [this] { OpenProfile2Click(); });
  OpenDatalogfile1 = add(FileMenu, "Open Datalog file", Qt::Key_F3, nullptr);
  Open_sd_datalog = add(FileMenu, "SD-Card datalog", {}, nullptr);
  Open_sd_datalog->setVisible(false);
  SaveUserDatalog1 = add(FileMenu, "Save User Datalog", Qt::Key_F4, nullptr);
  Tarvodebug1 = add(FileMenu, "Tarvo Extend", Qt::Key_F11, [this] { Tarvodebug1Click(); });
  StartLog1 = add(FileMenu, "Start Log", Qt::Key_F5, nullptr);
  WindowSetpoint1 =
      add(FileMenu, "Window Setpoint Active", Qt::Key_F6, [this] { WindowSetpoint1Click(); });
  WindowGraph1 = add(FileMenu, "Window Graph Active", Qt::Key_F7, [this] { WindowGraph1Click(); });
  Errorlog1 = add(FileMenu, "Show Device Errorlog", {}, [this] { Errorlog1Click(); });
  FlashDatalog1 = add(FileMenu, "FlashDatalog", {}, [this] { FlashDatalog1Click(); });
  FlashDatalog1->setVisible(false);
  FileMenu->addSeparator();
  Close1 = add(FileMenu, "Close program  ESC", {}, [this] { Close1Click(); });
  ComportMenu = menuBar()->addMenu(QStringLiteral("CommPort"));
  Setup1 = add(ComportMenu, "Setup", Qt::Key_F8, [this] { Setup1Click(); });
  LanguageMenu = menuBar()->addMenu(QStringLiteral("Language"));
  Changelanguage1 = add(LanguageMenu, "Language", Qt::Key_F12, [this] { Changelanguage1Click(); });
}

void TFormMain::FormCreate() {
  DeleteTarvoUserFolder();

  // The portal client, with the portal of the system file.
  const DesktopSettings settings = DesktopSettings::read(IniFile(Paths().Systemfile));
  TApiClient::Endpoint endpoint;
  endpoint.host = settings.portalHost;
  endpoint.port = settings.portalPort;
  endpoint.caFile = settings.portalCaFile;
  endpoint.connectTimeoutMs = settings.portalConnectTimeoutMs;
  endpoint.totalTimeoutMs = settings.portalTotalTimeoutMs;
  ApiClient = std::make_unique<TApiClient>(endpoint);

  VersionLabel->setText(GetVersionText());
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    resize(qMax(width(), 1000), screen->availableGeometry().height());

  LoadLanguageTexts();
  ReadUpdateTimerSettings();
  TheTab->setCurrentIndex(1);

  CreateModbusPanel();

  BinaryGraphList.clear();
  FindGraphNameList.clear();
  BuildSetpointTree();
  InitTimer->start();

  for (const char* folder : {"Help", "log/userlog", "log/systemlog", "log/exported", "setpoint"})
    QDir().mkpath(programPath(QString::fromLatin1(folder)));

  CategoryPanelEventlog->Expand();
  CategoryPanelEventlog->bodyLayout()->addWidget(MemoEventLog);
  GraphZoomFactor = 1;
}

void TFormMain::CreateModbusPanel() {
  delete ModbusPanel;
  ModbusPanel = new TModbusPanel(this);
  ModbusPanel->hide();
  ModbusPanel->SetMpanelWorkingpath(programFolder() + '/');
  ModbusPanel->SetMpanelSystempath(Paths().Systemfile);
  ModbusPanel->SetMpanelPLSpath(currentprofilefile);
  ModbusPanel->InitQuestionStringlistStructures();
  ModbusPanel->MemoDebug->hide();
}

void TFormMain::LoadLanguageTexts() {
  const IniFile lang(Paths().Languagefile);
  const QString h = QStringLiteral("HeadAppl");
  auto t = [&](const char* key) { return lang.readString(h, QString::fromLatin1(key)); };
  HeadAppl.appl_title = t("appl_title");
  HeadAppl.TabSetpoint = t("TabSetpoint");
  HeadAppl.TabGraph = t("TabGraph");
  HeadAppl.CategoryPanelSetpoint = t("CategoryPanelSetpoint");
  HeadAppl.CategoryPanelEventlog = t("CategoryPanelEventlog");
  HeadAppl.FileMenu_Caption = t("FileMenu_Caption");
  HeadAppl.FileMenu_OpenProfile = t("FileMenu_OpenProfile");
  HeadAppl.FileMenu_OpenDatalogFile = t("FileMenu_OpenDatalogFile");
  HeadAppl.FileMenu_SaveUserDatalog = t("FileMenu_SaveUserDatalog");
  HeadAppl.FileMenu_Tarvo = t("FileMenu_Tarvo");
  HeadAppl.FileMenu_StartLog = t("FileMenu_StartLog");
  HeadAppl.FileMenu_CloseProgram = t("FileMenu_CloseProgram");
  HeadAppl.FileMenu_Activepage_setpoint = t("FileMenu_Activepage_setpoint");
  HeadAppl.FileMenu_Activepage_graph = t("FileMenu_Activepage_graph");
  HeadAppl.ComportMenu_Caption = t("ComportMenu_Caption");
  HeadAppl.ComportMenu_Setup = t("ComportMenu_Setup");
  HeadAppl.Language_caption = t("Language_caption");
  HeadAppl.LanguageMenu_Setup = t("LanguageMenu_Setup");
  HeadAppl.PopupMenu_GraphToolbar = t("PopupMenu_GraphToolbar");
  HeadAppl.PopupMenu_Hold = t("PopupMenu_Hold");
  HeadAppl.PopupMenu_ZoomAll = t("PopupMenu_ZoomAll");
  HeadAppl.PopupMenu_ClearGraph = t("PopupMenu_ClearGraph");
  HeadAppl.PopupMenu_Exportdatatocsv = t("PopupMenu_Exportdatatocsv");
  HeadAppl.DialogOpenProfileCaption = t("DialogOpenProfileCaption");
  HeadAppl.DialogOpenDatalogFileCaption = t("DialogOpenDatalogFileCaption");
  HeadAppl.DialogSaveDatalogFile = t("DialogSaveDatalogFile");
  MessagesText.MessageClearGraphData = t("MessageClearGraphData");
  MessagesText.MessageLoggingStart = t("MessageLoggingStart");
  MessagesText.MessageLoggingStop = t("MessageLoggingStop");
  MessagesText.MessageStopLog = t("MessageStopLog");
  ButtonsText.TrafficButtonON = t("TrafficButtonON");
  ButtonsText.TrafficButtonOFF = t("TrafficButtonOFF");

  SetpointHeadline.clear();
  for (int i = 0; i < 6; ++i)
    SetpointHeadline << lang.readString(QStringLiteral("SetpointHeadlines"),
                                        QStringLiteral("Col%1").arg(i));
  DataUnits = lang.readSectionValues(QStringLiteral("DataUnits"));
  UserUnits = lang.readSectionValues(QStringLiteral("UserUnits"));
  TestComportLabels.labels = lang.readSectionValues(QStringLiteral("TestfileComport"));
  const QString driver = QStringLiteral("Tarvodriver");
  ButChangeIDText = lang.readString(driver, QStringLiteral("ButChangeID"));
  ButFWupdateText = lang.readString(driver, QStringLiteral("ButFWupdate"));
  ButErrorlogText = lang.readString(driver, QStringLiteral("ButErrorlog"));

  // The switches of the system file.
  const IniFile sys(Paths().Systemfile);
  auto isTrue = [&](const char* section, const char* key) {
    return sys.readString(QString::fromLatin1(section), QString::fromLatin1(key))
               .trimmed()
               .toLower() == QLatin1String("true");
  };
  PortScan.doPortScan = isTrue("Port", "PortScan");
  AutoLoadProfile.doAutoloadProfile = isTrue("Profile", "AutoloadProfile");
  AutoLoadProfile.ItemNumber = sys.readSectionValues(QStringLiteral("ModelFamily"));
  AutoLoadProfile.Model = sys.readSectionValues(QStringLiteral("ModelProfile"));
  ErrorLog.ErrorLogEnable =
      sys.readString(QStringLiteral("ErrorLog"), QStringLiteral("ErrorLogEnable"))
          .trimmed()
          .toLower() != QLatin1String("false");
  ErrorLog.doIncludeValuesInFile = isTrue("ErrorLog", "DebugLog");
  ErrorLog.Qestion = sys.readSectionValues(QStringLiteral("ErrorlogQestions"));
  LogAutoStart.doLogAutoStart = isTrue("LogAutoStart", "Enabled");
  // A missing or odd DebugEnable leaves the debug log off.
  DebugEnable =
      sys.readBool(QStringLiteral("CommInitModbus"), QStringLiteral("DebugEnable"), false);

  applyTexts();
}

void TFormMain::applyTexts() {
  setWindowTitle(HeadAppl.appl_title);
  TheTab->setTabText(0, HeadAppl.TabSetpoint);
  TheTab->setTabText(1, HeadAppl.TabGraph);
  CategoryPanelSetpoint->setCaption(HeadAppl.CategoryPanelSetpoint);
  CategoryPanelEventlog->setCaption(HeadAppl.CategoryPanelEventlog);
  TrafficButton->setText(ButtonsText.TrafficButtonOFF);
  FileMenu->setTitle(HeadAppl.FileMenu_Caption);
  OpenProfile2->setText(HeadAppl.FileMenu_OpenProfile);
  OpenDatalogfile1->setText(HeadAppl.FileMenu_OpenDatalogFile);
  SaveUserDatalog1->setText(HeadAppl.FileMenu_SaveUserDatalog);
  Tarvodebug1->setText(HeadAppl.FileMenu_Tarvo);
  StartLog1->setText(HeadAppl.FileMenu_StartLog);
  Close1->setText(HeadAppl.FileMenu_CloseProgram);
  WindowSetpoint1->setText(HeadAppl.FileMenu_Activepage_setpoint);
  WindowGraph1->setText(HeadAppl.FileMenu_Activepage_graph);
  ComportMenu->setTitle(HeadAppl.ComportMenu_Caption);
  Setup1->setText(HeadAppl.ComportMenu_Setup);
  LanguageMenu->setTitle(HeadAppl.Language_caption);
  Changelanguage1->setText(HeadAppl.LanguageMenu_Setup);
  DeviceID->setText(ButChangeIDText);
  but_swupdate->setText(ButFWupdateText);
  but_errorlog->setText(ButErrorlogText);
  if (!ErrorLog.ErrorLogEnable) Errorlog1->setVisible(false);
}

QString TFormMain::TestComportText(const QString& key) const {
  for (const QString& entry : TestComportLabels.labels) {
    const int eq = static_cast<int>(entry.indexOf('='));
    if (entry.left(eq).compare(key, Qt::CaseInsensitive) == 0) return entry.mid(eq + 1);
  }
  return {};
}

QString TFormMain::TestComportText(int position) const {
  const QString entry = TestComportLabels.labels.value(position - 1);
  return entry.mid(entry.indexOf('=') + 1);
}

void TFormMain::AddEvent(const QString& line) { MemoEventLog->appendPlainText(line); }

void TFormMain::FormResize() {
  GraphControlsPanel->setFixedHeight(20);
  statusBar()->setFixedHeight(19 + statusBar()->contentsMargins().top() +
                              statusBar()->contentsMargins().bottom());
  ArrangeSetpointPage();
}

void TFormMain::StatusBarDrawPanel() {
  if (!TarvoDevice) {
    return;
  }
  const bool enabled = TarvoDevice->isEnabled();
  auto place = [](QWidget* widget, QWidget* panel) {
    if (widget->parentWidget() != panel) {
      widget->setParent(panel);
      panel->layout()->addWidget(widget);
    }
  };
  if (enabled) {
    TarvoDevice->LedTarvo->setFixedWidth(16);
    place(TarvoDevice->LedTarvo, StatusPanel[0]);
    place(TarvoDevice->LblTarvo, StatusPanel[0]);
    place(TarvoDevice->lblConnectedUser, StatusPanel[1]);
    TarvoDevice->LedTarvo->show();
    TarvoDevice->LblTarvo->show();
    TarvoDevice->lblConnectedUser->show();
  } else if (TarvoDevice->lblConnectedUser->parentWidget() == StatusPanel[1]) {
    TarvoDevice->lblConnectedUser->hide();
  }
}

void TFormMain::ConnectDeviceWindowForm() {
  if (!TarvoDevice) return;
  if (!TarvoDevice->AddEvent) {
    // The device window may outlive this window: its hooks go first.
    TTarvoDevice* device = TarvoDevice;
    QObject::connect(this, &QObject::destroyed, device, [device] {
      device->AddEvent = nullptr;
      device->ErrorlogEnabled = nullptr;
      device->ChangeDeviceAllowed = nullptr;
    });
  }
  TarvoDevice->AddEvent = [this](const QString& line) { AddEvent(line); };
  TarvoDevice->ErrorlogEnabled = [this] { return FlashPage.doErrorlog; };
  TarvoDevice->ChangeDeviceAllowed = [this] { return ShowButtonDevid; };
}

void TFormMain::TheTabChange(int index) {
  GraphControlsPanel->setVisible(TheTab->widget(index) != TabSetpoint);
}

void TFormMain::WindowSetpoint1Click() { TheTab->setCurrentWidget(TabSetpoint); }
void TFormMain::WindowGraph1Click() { TheTab->setCurrentWidget(TabGraph); }

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (OnFirstShow) OnFirstShow();
}

void TFormMain::closeEvent(QCloseEvent* event) {
  FormClose();
  QMainWindow::closeEvent(event);
}

void TFormMain::keyPressEvent(QKeyEvent* event) {
  FormKeyDown(event);
  if (!event->isAccepted()) QMainWindow::keyPressEvent(event);
}

void TFormMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

}  // namespace brannic
