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

void TFormMain::CreateGraph() {
  if (Graph) return;
  // The chart takes the place of the cycle table of the page.
  CycleTable->hide();
  Graph = new TScope(GraphArea);
  GraphArea->layout()->addWidget(Graph);
  Graph->adoptControls(GraphScroll, GraphZoomMinusButton, GraphZoomPlusButton, GraphZoomLabel,
                       FileProgressBar);
  Graph->EventLog = [this](const QString& line) { AddEvent(line); };
  Graph->OnExport = [this] { Exportdatatocsv1Click(); };
  auto caption = [](QAction* action, const QString& text) {
    if (!text.isEmpty()) action->setText(text);
  };
  caption(Graph->Graphitems1, HeadAppl.PopupMenu_GraphToolbar);
  caption(Graph->Hold1, HeadAppl.PopupMenu_Hold);
  caption(Graph->zoomall1, HeadAppl.PopupMenu_ZoomAll);
  caption(Graph->Cleargraph1, HeadAppl.PopupMenu_ClearGraph);
  caption(Graph->Exportdatatocsv1, HeadAppl.PopupMenu_Exportdatatocsv);

  Logging = std::make_shared<TDataLogging>(*Graph, UpdateTimerCallBackEvents);
  TDataLogging& log = *Logging;
  log.TrafficButton = TrafficButton;
  auto text = [](QString& into, const QString& from) {
    if (!from.isEmpty()) into = from;
  };
  text(log.MessageClearGraphData, MessagesText.MessageClearGraphData);
  text(log.MessageLoggingStart, MessagesText.MessageLoggingStart);
  text(log.MessageLoggingStop, MessagesText.MessageLoggingStop);
  text(log.TrafficButtonON, ButtonsText.TrafficButtonON);
  text(log.TrafficButtonOFF, ButtonsText.TrafficButtonOFF);
  text(log.DialogSaveDatalogFile, HeadAppl.DialogSaveDatalogFile);
  log.deviceEnabled = [this] { return TarvoDevice && TarvoDevice->isEnabled(); };
  // Every logged line also refreshes the values of the setpoint grid.
  log.showSetpointValues = [this](const QString& line) { ShowSetpointValues(line); };
  log.deviceInit = [this] {
    return TarvoDevice->init(_commandLineParameters.devid, ApiClient.get());
  };
  log.profileLoaded = [this] { return ProfileLoaded; };
  log.onNoProfile = [this] {
    TheTab->setTabVisible(TheTab->indexOf(TabSetpoint), true);
    WindowSetpoint1->setEnabled(true);
    Setup1Click();
  };
  log.noProfileReason = [this] {
    // Without the device window no device is connected, so no profile is chosen for one.
    const QString system = Paths().Systemfile;
    const IniFile ini(system);
    const QString section = QStringLiteral("CommInitTarvo");
    if (!ini.sectionExists(section))
      return QStringLiteral(
                 "The system file %1 has no section [CommInitTarvo]: the device "
                 "window is off, so no device was connected and no profile chosen.")
          .arg(system);
    if (TarvoDevice && !TarvoDevice->isEnabled())
      return QStringLiteral(
                 "Enabled of section [CommInitTarvo] in the system file %1 is not "
                 "true: the device window is off, so no device was connected and no "
                 "profile chosen.")
          .arg(system);
    return QString();
  };
  log.deviceStartLog = [this] {
    if (TarvoDevice) TarvoDevice->startLog();
  };
  log.deviceStopLog = [this] {
    if (TarvoDevice && TarvoDevice->logging()) TarvoDevice->stopLog();
  };
  log.wannaClose = [this] {
    if (ModbusPanel) ModbusPanel->WannaClose = true;
  };
  log.redrawStatusBar = [this] { RedrawStatusBar(); };
  log.readListLines = [this] {
    QStringList lines;
    if (!ModbusPanel) return lines;
    for (int i = 0; i < ModbusPanel->FMDeviceList.Count(); ++i)
      lines << ModbusPanel->FMDeviceList.GetDevice(i)->ReadList;
    return lines;
  };
  log.profilePath = [this] { return currentprofilefile; };
  log.EventLog = [this](const QString& line) { AddEvent(line); };

  Import = std::make_shared<TDatalogImport>(*Graph, log);
  TDatalogImport& importer = *Import;
  text(importer.DialogOpenDatalogFileCaption, HeadAppl.DialogOpenDatalogFileCaption);
  text(importer.DialogOpenProfileCaption, HeadAppl.DialogOpenProfileCaption);
  text(importer.MessageStopLog, MessagesText.MessageStopLog);
  importer.profileLoaded = [this] { return ProfileLoaded; };
  importer.setProfileLoaded = [this](bool loaded) { ProfileLoaded = loaded; };
  importer.openProfile = [this](const QString& path) {
    OpenProfile(path);
    Graph->setGraphPoints(GraphValues, VisibleGraphValues(), path, GraphPointKeys());
    return ProfileLoaded;
  };
  importer.EventLog = [this](const QString& line) { AddEvent(line); };
  importer.processEvents = [] { QCoreApplication::processEvents(); };

  connect(TrafficButton, &QPushButton::clicked, this, [this] { TrafficButtonClick(); });
  connect(StartLog1, &QAction::triggered, this, [this] { StartLog1Click(); });
  connect(SaveUserDatalog1, &QAction::triggered, this, [this] { SaveUserDatalog1Click(); });
  connect(OpenDatalogfile1, &QAction::triggered, this, [this] { OpenDatalogfile1Click(); });
  connect(Open_sd_datalog, &QAction::triggered, this, [this] { Open_sd_datalogClick(); });
}

void TFormMain::ReadUpdateTimerSettings() {
  CreateGraph();
  Logging->ReadUpdateTimerSettings(Paths().Systemfile);
  UpdateTimer->setInterval(Logging->Settings.time);
}

QStringList TFormMain::VisibleGraphValues() const {
  QStringList values;
  for (const QString& entry : VisibleGraph) values << entry.section(QLatin1Char('='), 1).trimmed();
  return values;
}

QStringList TFormMain::GraphPointKeys() const {
  return currentprofilefile.isEmpty()
             ? QStringList()
             : IniFile(currentprofilefile).readSection(QStringLiteral("GraphPoints"));
}

void TFormMain::GraphInit(bool reset) {
  if (reset)
    Graph->setGraphPoints(GraphValues, VisibleGraphValues(), currentprofilefile, GraphPointKeys());
  Graph->GraphInit(reset);
  GraphEnableCount = Graph->GraphEnableCount;
}

void TFormMain::ClearGraphPage() { Graph->ClearGraphPage(); }

void TFormMain::AddDatalogLineToGraph(const QString& line) { Graph->AddDatalogLineToGraph(line); }

void TFormMain::DrawGraphDatafromList(const QStringList& filelist, int LabelStepSize) {
  Graph->DrawGraphDatafromList(filelist, LabelStepSize);
}

double TFormMain::CalculateDatapointValue(int Count, const QString& s) {
  return Graph->CalculateDatapointValue(Count, s);
}

void TFormMain::UpdateTestData(int page) { Graph->UpdateTestData(page); }

void TFormMain::UpdateGraphScrollBar() { Graph->UpdateGraphScrollBar(); }

void TFormMain::StartLog(bool QuestionEnable, bool ClearData) {
  Logging->StartLog(QuestionEnable, ClearData);
}

void TFormMain::StopLog() { Logging->StopLog(); }

void TFormMain::TrafficButtonClick() { Logging->TrafficButtonClick(); }

bool TFormMain::DatalogOn() const { return Logging && Logging->DatalogOn; }

void TFormMain::UpdateTimerTimer() { Logging->UpdateTimerTimer(); }

QString TFormMain::CreateDatalogHeader() { return Logging->CreateDatalogHeader(); }

void TFormMain::SaveDataLogFile(const QString& path) { Logging->SaveDataLogFile(path); }

void TFormMain::SaveUserDatalog1Click() { Logging->SaveUserDatalog1Click(); }

void TFormMain::Exportdatatocsv1Click() { Logging->Exportdatatocsv1Click(); }

void TFormMain::OpenDatalogFiles() { Import->OpenDatalogFiles(); }

void TFormMain::OpenSdDatalog() { Import->OpenSdDatalog(); }

std::vector<TGraphChannelState> TFormMain::GraphChannelStates() const {
  std::vector<TGraphChannelState> channels;
  for (int i = 0; i < Graph->channelCount(); ++i) {
    QLineSeries* series = Graph->channel(i);
    TGraphChannelState c;
    c.name = ChannelBaseName(series->name());
    c.colour = GraphColourText(series->color());
    const QList<QAbstractAxis*> axes = series->attachedAxes();
    for (int a = 0; a < 3; ++a)
      if (axes.contains(Graph->axisY(a))) c.axis = a;
    c.visible = series->isVisible();
    channels.push_back(c);
  }
  return channels;
}

}  // namespace brannic
