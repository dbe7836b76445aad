/*
 * Keeps the running data log: each call of UpdateTimerTimer turns the cycle's joined values into a
 * line for the graph and its store, and at a set interval a partial file is written. The store
 * holds the data and the line count; DatalogOn tells whether logging is on. Device, profile and
 * window are reached through optional callbacks, each tested before its call.
 */
#include "ui/datalogging.h"

#include <QApplication>
#include <QDir>
#include <QLocale>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/vexhal.h"

namespace brannic {

TDataLogging::TDataLogging(TScope& graph, TUpdateTimerCallBackEvents& events)
    : UpdateTimerCallBackEvents(events), graph_(graph) {}

void TDataLogging::ReadUpdateTimerSettings(const QString& systemFile) {
  // The qualifier is needed, because the member function of the same name hides the free one.
  Settings = brannic::ReadUpdateTimerSettings(IniFile(systemFile));
  UpdateTimerCallBackEvents.XAxisJump = Settings.xAxisJump;
  // This count is the interval between partial saves; the store's DatalogCount is the number of
  // the current line.
  UpdateTimerCallBackEvents.DatalogCount = Settings.datalogCount;
  graph_.setXAxisJump(Settings.xAxisJump);
}

QString TDataLogging::partialFilePath() const {
  return programPath(QStringLiteral("log/userlog/datalog")) + DateTimeDigits(now()) +
         QStringLiteral("partial.csv");
}

void TDataLogging::savePartial() {
  QString error;
  if (brannic::SaveDataLogFile(partialFilePath(), graph_.store(), CreateDatalogHeader(), &error))
    return;
  // Once per log: the log in memory is kept and the cycle goes on.
  if (partialErrorShown_) return;
  // Set before the message appears, so a later failure stays silent until StartLog clears the log.
  partialErrorShown_ = true;
  messageSink().show(MessageKind::Error, error);
}

void TDataLogging::UpdateTimerTimer() {
  DatalogStore& store = graph_.store();
  const QString values = UpdateTimerCallBackEvents.joined();
  // A cycle without values adds no line but is still counted at the end, so line numbers follow
  // the cycles and can have gaps.
  if (!values.isEmpty()) {
    const QLocale locale = QLocale::system();
    const QDateTime moment = now();
    store.GraphDataLabelsTimeText << locale.toString(moment.time(), QLocale::LongFormat);
    store.GraphDataLabelsDateText << locale.toString(moment.date(), QLocale::ShortFormat);
    // With no gaps, a count of 5 meets lists of 6 texts and index 5 is the newest. After two empty
    // cycles the lists hold 4, so back() gives the newest; the appends above guarantee that it
    // exists.
    const auto index = static_cast<qsizetype>(store.DatalogCount);
    // The texts of this line; after cycles without values the lists are shorter than the count.
    const QString date = index < store.GraphDataLabelsDateText.size()
                             ? store.GraphDataLabelsDateText[index]
                             : store.GraphDataLabelsDateText.back();
    const QString time = index < store.GraphDataLabelsTimeText.size()
                             ? store.GraphDataLabelsTimeText[index]
                             : store.GraphDataLabelsTimeText.back();
    const QString line = MakeDatalogLine(store.DatalogCount, date, time, values);
    store.storeRawLine(store.DatalogCount, SplitDatalogFields(line));
    graph_.AddDatalogLineToGraph(line);
    if (showSetpointValues) showSetpointValues(line);
    const std::uint32_t period = std::max<std::uint32_t>(1, UpdateTimerCallBackEvents.DatalogCount);
    if (store.DatalogCount != 0 && store.DatalogCount % period == 0) savePartial();
  }
  ++store.DatalogCount;
}

QString TDataLogging::stampText(const QString& message) const {
  const QDateTime moment = now();
  return message + QLatin1Char(' ') +
         QString::asprintf("%.2d:%.2d", moment.time().hour(), moment.time().minute()) +
         QLatin1Char(' ') + QLocale::system().toString(moment.date(), QLocale::ShortFormat);
}

void TDataLogging::setButton(bool on) {
  if (!TrafficButton) return;
  TrafficButton->setText(on ? TrafficButtonON : TrafficButtonOFF);
  TrafficButton->setStyleSheet(on ? QStringLiteral("background-color: rgb(0, 200, 0);")
                                  : QStringLiteral("background-color: rgb(192, 192, 192);"));
}

int TDataLogging::StartLog(bool QuestionEnable, bool ClearData) {
  // Both checks come before the log is cleared or switched on, so a failed start, shown by the
  // device's non-zero code or -1, leaves the stored lines as they were.
  if (deviceEnabled && deviceEnabled() && deviceInit) {
    const int result = deviceInit();
    if (result != 0) return result;
  }
  if (profileLoaded && !profileLoaded()) {
    QString text = QStringLiteral("Profile NOT loaded...");
    const QString reason = noProfileReason ? noProfileReason() : QString();
    if (!reason.isEmpty()) text += QLatin1Char('\n') + reason;
    messageSink().show(MessageKind::Information, text);
    if (onNoProfile) onNoProfile();
    return -1;
  }
  auto clear = [this] {
    graph_.ClearGraphPage();
    graph_.GraphInit(false);
    graph_.store().DatalogCount = 0;
    partialErrorShown_ = false;
  };
  if (QuestionEnable) {
    if (messageSink().confirm(MessageClearGraphData)) {
      // The old data go to a partial file before they are cleared; a refusal keeps them and
      // logging goes on from the present count.
      savePartial();
      clear();
    }
  } else if (ClearData) {
    clear();
  }
  if (redrawStatusBar) redrawStatusBar();
  if (deviceStartLog) deviceStartLog();
  setButton(true);
  // Depends on ClearData alone, so it also runs when the user chose to keep the old data.
  if (ClearData) {
    log(stampText(MessageLoggingStart));
    DatalogOn = true;
    graph_.setCurrentLogStartDate(QLocale::system().toString(now().date(), QLocale::ShortFormat));
  }
  return 0;
}

void TDataLogging::StopLog() {
  if (wannaClose) wannaClose();
  setButton(false);
  if (deviceStopLog) deviceStopLog();
  log(stampText(MessageLoggingStop));
  DatalogOn = false;
}

void TDataLogging::TrafficButtonClick() {
  if (!DatalogOn) {
    StartLog(true, true);
    if (redrawStatusBar) redrawStatusBar();
    graph_.setCursorVisible(false);
  } else {
    StopLog();
    graph_.setCursorVisible(true);
  }
}

QString TDataLogging::CreateDatalogHeader() const {
  return brannic::CreateDatalogHeader(readListLines ? readListLines() : QStringList(),
                                      profilePath ? profilePath() : QString());
}

bool TDataLogging::SaveDataLogFile(const QString& path) {
  QString error;
  if (brannic::SaveDataLogFile(path, graph_.store(), CreateDatalogHeader(), &error)) return true;
  messageSink().show(MessageKind::Error, error);
  return false;
}

void TDataLogging::SaveUserDatalog1Click() {
  // Stopping comes before the file dialog, so a cancelled save still leaves logging stopped.
  StopLog();
  QString name =
      fileChooser().saveFile(DialogSaveDatalogFile, programPath(QStringLiteral("log/userlog")),
                             QStringLiteral("csv (*.csv)"));
  if (name.isEmpty()) return;
  StringDatalog = DatalogFileLines(graph_.store(), CreateDatalogHeader());
  if (!name.contains(QLatin1String(".csv"), Qt::CaseInsensitive)) name += QStringLiteral(".csv");
  QString error;
  if (!WriteLinesFile(name, StringDatalog, &error)) messageSink().show(MessageKind::Error, error);
  StringDatalog.clear();
  log(QStringLiteral("StringDatalog saved and cleared"));
}

void TDataLogging::Exportdatatocsv1Click() {
  StopLog();
  // Lives to the end of the method, and so still exists when DecimalSeparator() is read for the
  // export.
  DecimalSeparatorScope separator(QLatin1Char(','));
  ChartExport what;
  what.logStartDate = graph_.currentLogStartDate();
  what.profilePath = profilePath ? profilePath() : QString();
  what.channels = graph_.visibleChannels();
  what.channelNames = graph_.channelNames();
  if (!CanExportChart(graph_.store(), what)) {
    messageSink().show(MessageKind::Information, QStringLiteral("No data in graph buffer"));
    return;
  }
  QString name =
      fileChooser().saveFile(DialogSaveDatalogFile, programPath(QStringLiteral("log/exported/")),
                             QStringLiteral("csv (*.csv)"));
  if (name.isEmpty()) return;
  if (!name.contains(QLatin1String(".csv"), Qt::CaseInsensitive)) name += QStringLiteral(".csv");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString error;
  const bool written = WriteChartExport(name, graph_.store(), what, DecimalSeparator(), &error);
  // Restored before a failure is reported, so the message does not appear under the wait cursor;
  // each override needs its own restore.
  QApplication::restoreOverrideCursor();
  if (!written) {
    messageSink().show(MessageKind::Error, error);
    return;
  }
  log(QStringLiteral("Saved Visualgraphdata ") + name);
}

// Gives the path only when the file was written. A missing folder yields an empty path without a
// message, a failed write an empty path after one.
QString TDataLogging::SaveClosingDatalog() {
  if (!QDir(programPath(QStringLiteral("log/systemlog"))).exists()) return {};
  const QString path =
      programPath(QStringLiteral("log/systemlog/datalog")) + DateTimeDigits(now()) + ".csv";
  return SaveDataLogFile(path) ? path : QString();
}

}  // namespace brannic
