// The main window's chart, data logging and imports: the scope widget on the chart page and the
// window's methods that drive it, the logging and the imports.
#include <QCoreApplication>
#include <QVBoxLayout>

#include "core/ini_file.h"
#include "core/vexhal.h"
#include "ui/cycletable.h"
#include "ui/datalogging.h"
#include "ui/datalogimport.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/scope.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {

// Builds the scope, then the logging on top of it, then the importer on top of both, and wires
// their hooks to this window. The window's creation gets here before the other windows are handed
// over, so the hooks read members such as TarvoDevice_ and ModbusPanel_ when they run, not now.
void TFormMain::CreateGraph() {
  // ReadUpdateTimerSettings calls this on every run; without the early return a second run would
  // stack another scope on the page and connect each button and menu action twice, so one click
  // would act twice.
  if (Graph_) return;
  // The chart takes the place of the cycle table of the page.
  CycleTable_->hide();
  // The page area is the Qt parent and deletes the scope; Graph_ only points to it.
  Graph_ = new TScope(GraphArea_);
  GraphArea_->layout()->addWidget(Graph_);
  Graph_->adoptControls(GraphScroll_, GraphZoomMinusButton_, GraphZoomPlusButton_, GraphZoomLabel_,
                        FileProgressBar_);
  Graph_->setEventLog([this](const QString& line) { AddEvent(line); });
  Graph_->setOnExport([this] { Exportdatatocsv1Click(); });
  // An empty language text leaves the caption the scope gave its action.
  auto caption = [](QAction* action, const QString& text) {
    if (!text.isEmpty()) action->setText(text);
  };
  caption(Graph_->Graphitems1(), texts_.HeadAppl.PopupMenu_GraphToolbar);
  caption(Graph_->Hold1(), texts_.HeadAppl.PopupMenu_Hold);
  caption(Graph_->zoomall1(), texts_.HeadAppl.PopupMenu_ZoomAll);
  caption(Graph_->Cleargraph1(), texts_.HeadAppl.PopupMenu_ClearGraph);
  caption(Graph_->Exportdatatocsv1(), texts_.HeadAppl.PopupMenu_Exportdatatocsv);

  Logging_ = std::make_shared<TDataLogging>(*Graph_, UpdateTimerCallBackEvents_);
  TDataLogging& log = *Logging_;
  log.TrafficButton = TrafficButton_;
  // The same rule for the message strings: a text missing from the language file keeps the default
  // already in the target.
  auto text = [](QString& into, const QString& from) {
    if (!from.isEmpty()) into = from;
  };
  text(log.MessageClearGraphData, texts_.MessagesText.MessageClearGraphData);
  text(log.MessageLoggingStart, texts_.MessagesText.MessageLoggingStart);
  text(log.MessageLoggingStop, texts_.MessagesText.MessageLoggingStop);
  text(log.TrafficButtonON, texts_.ButtonsText.TrafficButtonON);
  text(log.TrafficButtonOFF, texts_.ButtonsText.TrafficButtonOFF);
  text(log.DialogSaveDatalogFile, texts_.HeadAppl.DialogSaveDatalogFile);
  // A device window that was never handed over counts as disabled.
  log.deviceEnabled = [this] { return TarvoDevice_ && TarvoDevice_->isEnabled(); };
  // Every logged line also refreshes the values of the setpoint grid.
  log.showSetpointValues = [this](const QString& line) { ShowSetpointValues(line); };
  // The portal client is fetched at each call, so one exchanged through setApiClient is the one
  // that gets used.
  log.deviceInit = [this] {
    return TarvoDevice_->init(startup_->CommandLineParameters().devid, ApiClient_.get());
  };
  log.profileLoaded = [this] { return ProfileLoaded_; };
  // The setpoint tab and its menu entry are made reachable first, then the setup command runs.
  log.onNoProfile = [this] {
    TheTab_->setTabVisible(TheTab_->indexOf(TabSetpoint_), true);
    WindowSetpoint1_->setEnabled(true);
    Setup1Click();
  };
  log.noProfileReason = [this] {
    // Without the device window no device is connected, so no profile is chosen for one.
    const QString system = Paths().Systemfile;
    // The file is opened again for each question, so the answer follows its present content.
    const IniFile ini(system);
    const QString section = QStringLiteral("CommInitTarvo");
    // Tested before the Enabled case, so that a missing section gets its own message.
    if (!ini.sectionExists(section))
      return QStringLiteral(
                 "The system file %1 has no section [CommInitTarvo]: the device "
                 "window is off, so no device was connected and no profile chosen.")
          .arg(system);
    if (TarvoDevice_ && !TarvoDevice_->isEnabled())
      return QStringLiteral(
                 "Enabled of section [CommInitTarvo] in the system file %1 is not "
                 "true: the device window is off, so no device was connected and no "
                 "profile chosen.")
          .arg(system);
    // An empty reason means that neither case applies.
    return QString();
  };
  log.deviceStartLog = [this] {
    if (TarvoDevice_) TarvoDevice_->startLog();
  };
  log.deviceStopLog = [this] {
    // The device is told to stop only while it is logging, so a repeated stop does not reach it.
    if (TarvoDevice_ && TarvoDevice_->logging()) TarvoDevice_->stopLog();
  };
  log.wannaClose = [this] {
    // CreateModbusPanel can put a new panel in place; looking the pointer up here marks the
    // current one.
    if (ModbusPanel_) ModbusPanel_->WannaClose = true;
  };
  log.redrawStatusBar = [this] { RedrawStatusBar(); };
  // Gives one entry per device in panel order, and an empty list while there is no panel.
  log.readListLines = [this] {
    QStringList lines;
    if (!ModbusPanel_) return lines;
    for (int i = 0; i < ModbusPanel_->FMDeviceList.Count(); ++i)
      lines << ModbusPanel_->FMDeviceList.GetDevice(i)->ReadList;
    return lines;
  };
  log.profilePath = [this] { return currentprofilefile_; };
  log.EventLog = [this](const QString& line) { AddEvent(line); };

  Import_ = std::make_shared<TDatalogImport>(*Graph_, log);
  TDatalogImport& importer = *Import_;
  text(importer.DialogOpenDatalogFileCaption, texts_.HeadAppl.DialogOpenDatalogFileCaption);
  text(importer.DialogOpenProfileCaption, texts_.HeadAppl.DialogOpenProfileCaption);
  text(importer.MessageStopLog, texts_.MessagesText.MessageStopLog);
  importer.profileLoaded = [this] { return ProfileLoaded_; };
  importer.setProfileLoaded = [this](bool loaded) { ProfileLoaded_ = loaded; };
  // OpenProfile has to come first: the points, visibility values and keys handed to the scope are
  // read from the members as it left them. The result is the loaded flag after the attempt.
  importer.openProfile = [this](const QString& path) {
    OpenProfile(path);
    Graph_->setGraphPoints(GraphValues_, VisibleGraphValues(), path, GraphPointKeys());
    return ProfileLoaded_;
  };
  importer.EventLog = [this](const QString& line) { AddEvent(line); };
  // Lets the window repaint during a long import; user input is handled then too, so other
  // handlers can run in between.
  importer.processEvents = [] { QCoreApplication::processEvents(); };

  connect(TrafficButton_, &QPushButton::clicked, this, [this] { TrafficButtonClick(); });
  connect(StartLog1_, &QAction::triggered, this, [this] { StartLog1Click(); });
  connect(SaveUserDatalog1_, &QAction::triggered, this, [this] { SaveUserDatalog1Click(); });
  connect(OpenDatalogfile1_, &QAction::triggered, this, [this] { OpenDatalogfile1Click(); });
  connect(Open_sd_datalog_, &QAction::triggered, this, [this] { Open_sd_datalogClick(); });
}

// The chart must come first, because Logging_ is null until CreateGraph has run.
void TFormMain::ReadUpdateTimerSettings() {
  CreateGraph();
  Logging_->ReadUpdateTimerSettings(Paths().Systemfile);
  // Sets only the interval; a stopped QTimer stays stopped.
  UpdateTimer_->setInterval(Logging_->Settings.time);
}

// Takes what follows the first equals sign, so "graph 3= 1" gives "1". An entry without one gives
// an empty string but keeps its place, so positions still match the channels.
QStringList TFormMain::VisibleGraphValues() const {
  QStringList values;
  for (const QString& entry : VisibleGraph_) values << entry.section(QLatin1Char('='), 1).trimmed();
  return values;
}

// Reads the profile from disk at each call; with no current profile the list is empty and no file
// is opened.
QStringList TFormMain::GraphPointKeys() const {
  return currentprofilefile_.isEmpty()
             ? QStringList()
             : IniFile(currentprofilefile_).readSection(QStringLiteral("GraphPoints"));
}

// With reset the scope first receives the profile's points, then builds from them; without it, it
// works on the points it already has. The enabled count is copied afterwards in both cases.
void TFormMain::GraphInit(bool reset) {
  if (reset)
    Graph_->setGraphPoints(GraphValues_, VisibleGraphValues(), currentprofilefile_,
                           GraphPointKeys());
  Graph_->GraphInit(reset);
  GraphEnableCount_ = Graph_->graphEnableCount();
}

// This and the forwarding methods below need CreateGraph to have run, since they use the pointers
// unchecked.
void TFormMain::ClearGraphPage() { Graph_->ClearGraphPage(); }

void TFormMain::AddDatalogLineToGraph(const QString& line) { Graph_->AddDatalogLineToGraph(line); }

void TFormMain::DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize) {
  Graph_->DrawGraphDatafromList(filelist, LabelStepSize);
}

double TFormMain::CalculateDatapointValue(int Count, const QString& s) {
  return Graph_->CalculateDatapointValue(Count, s);
}

void TFormMain::UpdateTestData(int page) { Graph_->UpdateTestData(page); }

void TFormMain::UpdateGraphScrollBar() { Graph_->UpdateGraphScrollBar(); }

void TFormMain::StartLog(bool QuestionEnable, bool ClearData) {
  Logging_->StartLog(QuestionEnable, ClearData);
}

void TFormMain::StopLog() { Logging_->StopLog(); }

void TFormMain::TrafficButtonClick() { Logging_->TrafficButtonClick(); }

// Can be asked before the chart exists; the answer is then false.
bool TFormMain::DatalogOn() const { return Logging_ && Logging_->DatalogOn; }

void TFormMain::UpdateTimerTimer() { Logging_->UpdateTimerTimer(); }

QString TFormMain::CreateDatalogHeader() { return Logging_->CreateDatalogHeader(); }

void TFormMain::SaveDataLogFile(const QString& path) { Logging_->SaveDataLogFile(path); }

void TFormMain::SaveUserDatalog1Click() { Logging_->SaveUserDatalog1Click(); }

void TFormMain::Exportdatatocsv1Click() { Logging_->Exportdatatocsv1Click(); }

void TFormMain::OpenDatalogFiles() { Import_->OpenDatalogFiles(); }

void TFormMain::OpenSdDatalog() { Import_->OpenSdDatalog(); }

// Lists the channels in index order, with the state they have in the chart now.
std::vector<TGraphChannelState> TFormMain::GraphChannelStates() const {
  std::vector<TGraphChannelState> channels;
  for (int i = 0; i < Graph_->channelCount(); ++i) {
    QLineSeries* series = Graph_->channel(i);
    TGraphChannelState c;
    c.name = ChannelBaseName(series->name());
    c.colour = GraphColourText(series->color());
    const QList<QAbstractAxis*> axes = series->attachedAxes();
    // The attached list can hold the X axis too, so each Y axis is looked up in it. A series on
    // axisY(2) fails for 0 and 1 and gets 2; one with no match keeps 0, and with several the
    // highest index wins.
    for (int a = 0; a < 3; ++a)
      if (axes.contains(Graph_->axisY(a))) c.axis = a;
    c.visible = series->isVisible();
    channels.push_back(c);
  }
  return channels;
}

}  // namespace brannic
