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
  // One record shared by all calls. Paths and MutablePaths stop returning it as soon as a splash
  // screen exists, so a reference should not be kept across that moment.
  static TCurrentInifilesPath paths;
  return paths;
}

// Status panel widths (panel 1 takes the rest).
constexpr int kPanel0Width = 300;
constexpr int kPanel2Width = 250;
constexpr int kPanel3Width = 170;

}  // namespace

// The order matters: FormCreate uses the startup flow, starts InitTimer_ and writes texts into the
// widgets and menu entries, so all of these must exist before it runs.
TFormMain::TFormMain(QWidget* parent) : QMainWindow(parent) {
  ShowModal_ = [](QDialog& dialog) { return dialog.exec(); };
  startup_ = std::make_unique<TStartupFlow>(*this);
  // Drops the program name, which is the first argument.
  startup_->setArguments(QCoreApplication::arguments().mid(1));

  InitTimer_ = new QTimer(this);
  InitTimer_->setInterval(200);
  UpdateTimer_ = new QTimer(this);
  UpdateTimer_->setInterval(1000);
  TimerLogAutostart_ = new QTimer(this);
  TimerLogAutostart_->setInterval(5000);
  KeepAliveTimer_ = new QTimer(this);
  KeepAliveTimer_->setInterval(300000);
  TarvoDeleteUsers_ = new QTimer(this);
  TarvoDeleteUsers_->setInterval(30000);
  connect(InitTimer_, &QTimer::timeout, this, [this] { InitTimerTimer(); });
  connect(UpdateTimer_, &QTimer::timeout, this, [this] { UpdateTimerTimer(); });
  connect(TimerLogAutostart_, &QTimer::timeout, this, [this] { TimerLogAutostartTimer(); });
  connect(KeepAliveTimer_, &QTimer::timeout, this, [this] { KeepAliveTimerTimer(); });
  connect(TarvoDeleteUsers_, &QTimer::timeout, this, [this] { TarvoDeleteUsersTimer(); });
  // The only timer started in the constructor body itself; it fires every 300000 ms, which is five
  // minutes. InitTimer_ follows at the end of FormCreate, and the other three are only prepared
  // here.
  KeepAliveTimer_->start();

  buildLayout();
  buildMenus();
  FormCreate();
}

TFormMain::~TFormMain() = default;

const TCurrentInifilesPath& TFormMain::Paths() const {
  return Splashscreen() ? Splashscreen()->FCurrentInifilesPath : noPaths();
}

// Same record as Paths, but open to changes, which later calls of Paths then see.
TCurrentInifilesPath& TFormMain::MutablePaths() {
  return Splashscreen() ? Splashscreen()->FCurrentInifilesPath : noPaths();
}

// Creates the widgets with built-in captions, many of which applyTexts later replaces. The
// setpoint page must stay tab 0 and the graph page tab 1, because applyTexts and FormCreate
// address them by these numbers.
void TFormMain::buildLayout() {
  setWindowTitle(QStringLiteral("Brannic"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  TheTab_ = new QTabWidget(central);
  TabSetpoint_ = new QWidget;
  TabGraph_ = new QWidget;
  TheTab_->addTab(TabSetpoint_, QStringLiteral("Setpoint"));
  TheTab_->addTab(TabGraph_, QStringLiteral("Graph"));
  TheTab_->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 200px; }"));

  // The four buttons on the tab bar, at its right.
  TabBarButtons_ = new QWidget(TheTab_);
  auto* buttons = new QHBoxLayout(TabBarButtons_);
  buttons->setContentsMargins(0, 2, 4, 0);
  buttons->setSpacing(20);
  but_errorlog_ = new QPushButton(QStringLiteral("Read Errorlog"), TabBarButtons_);
  but_swupdate_ = new QPushButton(QStringLiteral("Update Firmware"), TabBarButtons_);
  DeviceID_ = new QPushButton(QStringLiteral("Change DeviceID"), TabBarButtons_);
  TrafficButton_ = new QPushButton(QStringLiteral("Start"), TabBarButtons_);
  for (QPushButton* b : {but_errorlog_, but_swupdate_, DeviceID_, TrafficButton_}) {
    // Clicking one of these buttons leaves the keyboard focus where it was, and Tab does not stop
    // on them.
    b->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(b);
  }
  TheTab_->setCornerWidget(TabBarButtons_, Qt::TopRightCorner);
  connect(but_errorlog_, &QPushButton::clicked, this, [this] { but_errorlogClick(); });
  connect(but_swupdate_, &QPushButton::clicked, this, [this] { but_swupdateClick(); });
  connect(DeviceID_, &QPushButton::clicked, this, [this] { DeviceIDClick(); });

  // The setpoint page: the category panels at the left, the page's area at the right.
  auto* setpointLayout = new QHBoxLayout(TabSetpoint_);
  setpointLayout->setContentsMargins(0, 0, 0, 0);
  SetpointSplitter_ = new QSplitter(Qt::Horizontal, TabSetpoint_);
  CategoryPanelGroup_ = new QWidget(SetpointSplitter_);
  auto* group = new QVBoxLayout(CategoryPanelGroup_);
  group->setContentsMargins(0, 0, 0, 0);
  CategoryPanelSetpoint_ = new TCategoryPanel(QStringLiteral("Setpoints"), CategoryPanelGroup_);
  CategoryPanelEventlog_ = new TCategoryPanel(QStringLiteral("DebugLog"), CategoryPanelGroup_);
  group->addWidget(CategoryPanelSetpoint_, 3);
  group->addWidget(CategoryPanelEventlog_, 1);
  // Only parented to the panel's body here; FormCreate puts it into the body's layout.
  MemoEventLog_ = new QPlainTextEdit(CategoryPanelEventlog_->body());
  MemoEventLog_->setReadOnly(true);
  MemoEventLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoEventLog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoEventLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  SetpointArea_ = new QWidget(SetpointSplitter_);
  // The layout belongs to SetpointArea_ and is reached through its layout(), so no pointer is
  // kept.
  new QVBoxLayout(SetpointArea_);
  SetpointSplitter_->addWidget(CategoryPanelGroup_);
  SetpointSplitter_->addWidget(SetpointArea_);
  // Index 1 is the setpoint area, added second, so it takes the extra width when the window grows.
  SetpointSplitter_->setStretchFactor(1, 1);
  setpointLayout->addWidget(SetpointSplitter_);

  // The chart page.
  auto* graphLayout = new QVBoxLayout(TabGraph_);
  graphLayout->setContentsMargins(0, 0, 0, 0);
  GraphArea_ = new QWidget(TabGraph_);
  auto* area = new QVBoxLayout(GraphArea_);
  area->setContentsMargins(0, 0, 0, 0);
  CycleTable_ = new TCycleTable(GraphArea_);
  area->addWidget(CycleTable_);
  graphLayout->addWidget(GraphArea_);

  // The chart controls bar below the pager.
  GraphControlsPanel_ = new QWidget(central);
  auto* controls = new QHBoxLayout(GraphControlsPanel_);
  controls->setContentsMargins(0, 0, 0, 0);
  GraphScroll_ = new QScrollBar(Qt::Horizontal, GraphControlsPanel_);
  GraphZoomMinusButton_ = new QPushButton(QStringLiteral("-"), GraphControlsPanel_);
  GraphZoomPlusButton_ = new QPushButton(QStringLiteral("+"), GraphControlsPanel_);
  GraphZoomLabel_ = new QLabel(QStringLiteral("Zoom: 1"), GraphControlsPanel_);
  // The list type is spelled out because a scroll bar and a label pointer have no common type the
  // compiler would deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{GraphScroll_, GraphZoomLabel_})
    w->setFixedHeight(20);
  for (QPushButton* b : {GraphZoomMinusButton_, GraphZoomPlusButton_}) b->setFixedSize(20, 20);
  controls->addWidget(GraphScroll_, 1);
  controls->addWidget(GraphZoomMinusButton_);
  controls->addWidget(GraphZoomPlusButton_);
  controls->addWidget(GraphZoomLabel_);
  GraphControlsPanel_->setFixedHeight(20);

  layout->addWidget(TheTab_, 1);
  layout->addWidget(GraphControlsPanel_);
  setCentralWidget(central);
  // Connected only after the pages and the controls bar exist. Adding the first page already
  // changes the current tab, and TheTabChange would then use a GraphControlsPanel_ that is not yet
  // created.
  connect(TheTab_, &QTabWidget::currentChanged, this, [this](int index) { TheTabChange(index); });

  // The status bar: panels 0 to 3; widening gives the extra width to panel 1.
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  for (int i = 0; i < 4; ++i) {
    StatusPanel_[i] = new QWidget(bar);
    auto* panel = new QHBoxLayout(StatusPanel_[i]);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(4);
  }
  StatusPanel_[0]->setFixedWidth(kPanel0Width);
  StatusPanel_[2]->setFixedWidth(kPanel2Width);
  StatusPanel_[3]->setFixedWidth(kPanel3Width);
  bar->addWidget(StatusPanel_[0], 0);
  bar->addWidget(StatusPanel_[1], 1);
  bar->addWidget(StatusPanel_[2], 0);
  bar->addWidget(StatusPanel_[3], 0);
  FileProgressBar_ = new QProgressBar(StatusPanel_[2]);
  FileProgressBar_->setTextVisible(false);
  StatusPanel_[2]->layout()->addWidget(FileProgressBar_);
  VersionLabel_ = new QLabel(StatusPanel_[3]);
  VersionLabel_->setAlignment(Qt::AlignCenter);
  StatusPanel_[3]->layout()->addWidget(VersionLabel_);
}

void TFormMain::buildMenus() {
  FileMenu_ = menuBar()->addMenu(QStringLiteral("File"));
  // Adds one entry to `menu` and returns its action. An empty key sets no shortcut. A null `f` is
  // left unconnected, since calling an empty std::function would throw when the entry is chosen.
  // The inner lambda also drops the checked flag that triggered() passes.
  auto add = [this](QMenu* menu, const char* caption, QKeySequence key, std::function<void()> f) {
    QAction* action = menu->addAction(QString::fromLatin1(caption));
    if (!key.isEmpty()) action->setShortcut(key);
    if (f) connect(action, &QAction::triggered, this, [f] { f(); });
    return action;
  };
  OpenProfile2_ = add(FileMenu_, "Open Profile", Qt::Key_F2, [this] { OpenProfile2Click(); });
  OpenDatalogfile1_ = add(FileMenu_, "Open Datalog file", Qt::Key_F3, nullptr);
  // Keeps its built-in caption, as do the device errorlog and FlashDatalog entries: applyTexts
  // sets no text for these three.
  Open_sd_datalog_ = add(FileMenu_, "SD-Card datalog", {}, nullptr);
  Open_sd_datalog_->setVisible(false);
  SaveUserDatalog1_ = add(FileMenu_, "Save User Datalog", Qt::Key_F4, nullptr);
  Tarvodebug1_ = add(FileMenu_, "Tarvo Extend", Qt::Key_F11, [this] { Tarvodebug1Click(); });
  StartLog1_ = add(FileMenu_, "Start Log", Qt::Key_F5, nullptr);
  WindowSetpoint1_ =
      add(FileMenu_, "Window Setpoint Active", Qt::Key_F6, [this] { WindowSetpoint1Click(); });
  WindowGraph1_ =
      add(FileMenu_, "Window Graph Active", Qt::Key_F7, [this] { WindowGraph1Click(); });
  Errorlog1_ = add(FileMenu_, "Show Device Errorlog", {}, [this] { Errorlog1Click(); });
  FlashDatalog1_ = add(FileMenu_, "FlashDatalog", {}, [this] { FlashDatalog1Click(); });
  FlashDatalog1_->setVisible(false);
  FileMenu_->addSeparator();
  // ESC is only part of the caption; no shortcut is registered with this entry.
  Close1_ = add(FileMenu_, "Close program  ESC", {}, [this] { Close1Click(); });
  ComportMenu_ = menuBar()->addMenu(QStringLiteral("CommPort"));
  Setup1_ = add(ComportMenu_, "Setup", Qt::Key_F8, [this] { Setup1Click(); });
  LanguageMenu_ = menuBar()->addMenu(QStringLiteral("Language"));
  Changelanguage1_ =
      add(LanguageMenu_, "Language", Qt::Key_F12, [this] { Changelanguage1Click(); });
}

// Fills the finished window: portal client, size, texts, Modbus panel and setpoint tree, then the
// start of InitTimer_. The system file named by Paths is read here for the portal and again in
// LoadLanguageTexts for the switches.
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
  // The client is built from the endpoint as filled above, so all its fields must be set before
  // this line.
  ApiClient_ = std::make_unique<TApiClient>(endpoint);

  VersionLabel_->setText(GetVersionText());
  // The width is raised to at least 1000 but not reduced: 640 becomes 1000, while 1200 stays. The
  // height is what the screen leaves free beside task bars. Without a screen the size is left
  // alone.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    resize(qMax(width(), 1000), screen->availableGeometry().height());

  LoadLanguageTexts();
  ReadUpdateTimerSettings();
  // Tab 0 has been current since it was added, so this is a real change and runs TheTabChange,
  // which makes the chart controls visible.
  TheTab_->setCurrentIndex(1);

  CreateModbusPanel();

  BinaryGraphList_.clear();
  FindGraphNameList_.clear();
  BuildSetpointTree();
  // The first tick needs the event loop, so the rest of this method and the constructor finish
  // before InitTimerTimer runs, even if they take longer than the 200 ms interval.
  InitTimer_->start();

  // mkpath also creates missing parents such as "log" and accepts folders that already exist, so
  // this can run at every start.
  for (const char* folder : {"Help", "log/userlog", "log/systemlog", "log/exported", "setpoint"})
    QDir().mkpath(programPath(QString::fromLatin1(folder)));

  CategoryPanelEventlog_->Expand();
  CategoryPanelEventlog_->bodyLayout()->addWidget(MemoEventLog_);
  GraphZoomFactor_ = 1;
}

// Replaces the panel with a new one, so it may be called again; deleting a null pointer on the
// first call does nothing. Pointers to the old panel or its children are invalid afterwards. The
// new panel is given the profile file as it stands at this moment.
void TFormMain::CreateModbusPanel() {
  delete ModbusPanel_;
  ModbusPanel_ = new TModbusPanel(this);
  ModbusPanel_->hide();
  ModbusPanel_->SetMpanelWorkingpath(programFolder() + '/');
  ModbusPanel_->SetMpanelSystempath(Paths().Systemfile);
  ModbusPanel_->SetMpanelPLSpath(currentprofilefile_);
  // Runs after the three paths are handed over, so the panel already has them at this point.
  ModbusPanel_->InitQuestionStringlistStructures();
  ModbusPanel_->MemoDebug->hide();
}

// Texts come from the language file, switches from the system file. The switches must be read
// before applyTexts, which hides the errorlog entry according to ErrorLogEnable.
void TFormMain::LoadLanguageTexts() {
  texts_ = TMainTexts::read(IniFile(Paths().Languagefile));

  // The switches of the system file.
  const IniFile sys(Paths().Systemfile);
  // Only the word "true" counts, whatever its case or surrounding blanks: " TRUE " is on, while
  // "1", "yes" and a missing key are off.
  auto isTrue = [&](const char* section, const char* key) {
    return sys.readString(QString::fromLatin1(section), QString::fromLatin1(key))
               .trimmed()
               .toLower() == QLatin1String("true");
  };
  startup_->ReadSwitches(sys);
  // The default is the other way round from isTrue: only the word "false" switches the error log
  // off, so a missing key or a "0" leaves it on.
  ErrorLog_.ErrorLogEnable =
      sys.readString(QStringLiteral("ErrorLog"), QStringLiteral("ErrorLogEnable"))
          .trimmed()
          .toLower() != QLatin1String("false");
  ErrorLog_.doIncludeValuesInFile = isTrue("ErrorLog", "DebugLog");
  ErrorLog_.Qestion = sys.readSectionValues(QStringLiteral("ErrorlogQestions"));
  // A missing or odd DebugEnable leaves the debug log off.
  DebugEnable_ =
      sys.readBool(QStringLiteral("CommInitModbus"), QStringLiteral("DebugEnable"), false);

  applyTexts();
}

// Overwrites the captions without a fallback, so a key missing from the language file leaves a
// blank caption rather than the built-in one.
void TFormMain::applyTexts() {
  setWindowTitle(texts_.HeadAppl.appl_title);
  TheTab_->setTabText(0, texts_.HeadAppl.TabSetpoint);
  TheTab_->setTabText(1, texts_.HeadAppl.TabGraph);
  CategoryPanelSetpoint_->setCaption(texts_.HeadAppl.CategoryPanelSetpoint);
  CategoryPanelEventlog_->setCaption(texts_.HeadAppl.CategoryPanelEventlog);
  // Sets the OFF text whatever the button showed before; the logging state is not consulted.
  TrafficButton_->setText(texts_.ButtonsText.TrafficButtonOFF);
  FileMenu_->setTitle(texts_.HeadAppl.FileMenu_Caption);
  OpenProfile2_->setText(texts_.HeadAppl.FileMenu_OpenProfile);
  OpenDatalogfile1_->setText(texts_.HeadAppl.FileMenu_OpenDatalogFile);
  SaveUserDatalog1_->setText(texts_.HeadAppl.FileMenu_SaveUserDatalog);
  Tarvodebug1_->setText(texts_.HeadAppl.FileMenu_Tarvo);
  StartLog1_->setText(texts_.HeadAppl.FileMenu_StartLog);
  Close1_->setText(texts_.HeadAppl.FileMenu_CloseProgram);
  WindowSetpoint1_->setText(texts_.HeadAppl.FileMenu_Activepage_setpoint);
  WindowGraph1_->setText(texts_.HeadAppl.FileMenu_Activepage_graph);
  ComportMenu_->setTitle(texts_.HeadAppl.ComportMenu_Caption);
  Setup1_->setText(texts_.HeadAppl.ComportMenu_Setup);
  LanguageMenu_->setTitle(texts_.HeadAppl.Language_caption);
  Changelanguage1_->setText(texts_.HeadAppl.LanguageMenu_Setup);
  DeviceID_->setText(texts_.ButChangeIDText);
  but_swupdate_->setText(texts_.ButFWupdateText);
  but_errorlog_->setText(texts_.ButErrorlogText);
  // Works one way only: a later call with the switch on does not bring the entry back.
  if (!ErrorLog_.ErrorLogEnable) Errorlog1_->setVisible(false);
}

QString TFormMain::TestComportText(const QString& key) const { return texts_.TestComportText(key); }

QString TFormMain::TestComportText(int position) const { return texts_.TestComportText(position); }

void TFormMain::AddEvent(const QString& line) { MemoEventLog_->appendPlainText(line); }

void TFormMain::FormResize() {
  GraphControlsPanel_->setFixedHeight(20);
  // The margins are added so that 19 pixels remain for the panels: with margins of 2 above and
  // below, the bar becomes 23 high.
  statusBar()->setFixedHeight(19 + statusBar()->contentsMargins().top() +
                              statusBar()->contentsMargins().bottom());
  ArrangeSetpointPage();
}

// Moves the device window's own LED and labels into this window's status bar instead of copying
// their state, so changes the device window makes to them appear here directly. Does nothing
// without a device window.
void TFormMain::StatusBarDrawPanel() {
  if (!TarvoDevice_) {
    return;
  }
  const bool enabled = TarvoDevice_->isEnabled();
  // Moves a widget only when it is not yet in the panel, so repeated calls neither reparent it nor
  // add it to the layout again.
  auto place = [](QWidget* widget, QWidget* panel) {
    if (widget->parentWidget() != panel) {
      widget->setParent(panel);
      panel->layout()->addWidget(widget);
    }
  };
  if (enabled) {
    TarvoDevice_->LedTarvo->setFixedWidth(16);
    place(TarvoDevice_->LedTarvo, StatusPanel_[0]);
    place(TarvoDevice_->LblTarvo, StatusPanel_[0]);
    place(TarvoDevice_->lblConnectedUser, StatusPanel_[1]);
    // Needed after a move, because setParent hides a widget; it also brings back a user label that
    // the branch below has hidden.
    TarvoDevice_->LedTarvo->show();
    TarvoDevice_->LblTarvo->show();
    TarvoDevice_->lblConnectedUser->show();
  } else if (TarvoDevice_->lblConnectedUser->parentWidget() == StatusPanel_[1]) {
    TarvoDevice_->lblConnectedUser->hide();
  }
}

// Gives the device window callbacks that capture this window. It may be called again: the
// callbacks are simply replaced.
void TFormMain::ConnectDeviceWindowForm() {
  if (!TarvoDevice_) return;
  // An empty AddEvent marks a device window not yet connected, which keeps the clean-up below from
  // being attached on each call.
  if (!TarvoDevice_->AddEvent) {
    // The device window may outlive this window: its hooks go first.
    TTarvoDevice* device = TarvoDevice_;
    // destroyed is emitted when this window's own members are already gone, so the lambda works on
    // the captured pointer and not on TarvoDevice_. With the device window as context, the
    // connection ends by itself if that window is deleted first.
    QObject::connect(this, &QObject::destroyed, device, [device] {
      device->AddEvent = nullptr;
      device->ErrorlogEnabled = nullptr;
      device->ChangeDeviceAllowed = nullptr;
    });
  }
  TarvoDevice_->AddEvent = [this](const QString& line) { AddEvent(line); };
  TarvoDevice_->ErrorlogEnabled = [this] { return FlashPage_.doErrorlog; };
  TarvoDevice_->ChangeDeviceAllowed = [this] { return startup_->ShowButtonDevid(); };
}

// Hides the chart controls on the setpoint page and shows them otherwise. The comparison is by
// page, not by number, so it does not depend on the tab order.
void TFormMain::TheTabChange(int index) {
  GraphControlsPanel_->setVisible(TheTab_->widget(index) != TabSetpoint_);
}

void TFormMain::WindowSetpoint1Click() { TheTab_->setCurrentWidget(TabSetpoint_); }
void TFormMain::WindowGraph1Click() { TheTab_->setCurrentWidget(TabGraph_); }

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  // Set before the call, so that a show event caused by OnFirstShow_ itself, or a later hide and
  // show, does not run it again.
  shown_ = true;
  if (OnFirstShow_) OnFirstShow_();
}

// FormClose runs first, while the window is still open; the base class then accepts the event.
void TFormMain::closeEvent(QCloseEvent* event) {
  FormClose();
  QMainWindow::closeEvent(event);
}

void TFormMain::keyPressEvent(QKeyEvent* event) {
  FormKeyDown(event);
  // A key event arrives already accepted, so FormKeyDown has to ignore() a key it does not use;
  // otherwise the base class does not get it.
  if (!event->isAccepted()) QMainWindow::keyPressEvent(event);
}

void TFormMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

}  // namespace brannic
