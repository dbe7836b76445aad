/*
 * Brings logged data back into the chart along two paths. Datalog files of the program are drawn
 * through the scope's list drawing, while SD-card files are converted first and put straight into
 * the chart's channels. Both paths save a log still in memory, then stop the logging, and clear
 * the chart only after that; this order keeps logged lines from being lost. Header lines are taken
 * off the end of each file and collected in CurrentFileImportHeaders, and a selection that yields
 * no header at all is turned down.
 */
#include "ui/datalogimport.h"

#include <QCoreApplication>
#include <cmath>

#include "core/datalog.h"
#include "core/graph_math.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/vexhal.h"

namespace brannic {

namespace {

const QString& notValid() {
  static const QString text = QStringLiteral("File is not a valid datalog file");
  return text;
}

}  // namespace

TDatalogImport::TDatalogImport(TScope& graph, TDataLogging& logging)
    : graph_(graph), logging_(logging) {}

void TDatalogImport::OpenDatalogFiles() {
  // An unset profileLoaded hook lets the import go on; only a hook that answers false stops it.
  if (profileLoaded && !profileLoaded()) return;
  logging_.StringDatalog.clear();
  const QStringList files = fileChooser().openFiles(DialogOpenDatalogFileCaption,
                                                    programPath(QStringLiteral("log/userlog")),
                                                    QStringLiteral("zls;csv (*.zls *.csv)"));
  if (files.isEmpty()) return;
  // The chosen files are read and checked before the running log is touched: an invalid
  // selection must not cost a single logged line.
  QStringList list;
  QStringList headers;
  for (const QString& file : files) {
    QStringList lines;
    QString error;
    if (!ReadTextFileLines(file, lines, &error)) {
      messageSink().show(MessageKind::Error, file + QStringLiteral(": ") + error);
      // An unreadable file is reported and left out, and the remaining files are still imported.
      continue;
    }
    list << lines;
    // The header is looked for in the last line only. It is taken off at once, so the next file's
    // lines follow directly on this one's data: two files of 100 data lines plus a header give 200
    // lines and two headers.
    if (!list.isEmpty() && list.back().contains(HeaderStartMarker())) headers << list.takeLast();
  }
  log(files.join(QLatin1Char('\n')));
  if (headers.isEmpty()) {
    messageSink().show(MessageKind::Information, notValid());
    return;
  }
  if (!keepRunningLog()) return;
  logging_.StopLog();
  graph_.ClearGraphPage();
  graph_.setDatalogFileOpen(true);
  CurrentFileImportHeaders = headers;
  graph_.ProgressBar()->setVisible(true);
  graph_.ProgressBar()->setValue(10);
  if (processEvents) processEvents();
  // QProgressBar counts in int, so the 64-bit list size is capped at the largest int before the
  // cast.
  graph_.ProgressBar()->setMaximum(static_cast<int>(std::min<qsizetype>(list.size(), 2147483647)));
  // The drawing leaves out its list's last line: one header line stands there.
  list << CurrentFileImportHeaders.front();
  graph_.DrawGraphDatafromList(list, 0);
  graph_.ProgressBar()->setVisible(false);
}

bool TDatalogImport::keepRunningLog() {
  // With nothing logged there is nothing to lose, so no partial file is written and the import may
  // go on.
  if (graph_.store().DatalogCount == 0) return true;
  // The same safety copy a confirmed clearing of the log writes; when it cannot be written the
  // import stops and the log stays as it is.
  const QString path = logging_.partialFilePath();
  if (!logging_.SaveDataLogFile(path)) return false;
  log(QStringLiteral("Datalog saved to ") + path);
  return true;
}

SdCardResult TDatalogImport::ImportSdCardDatalog(const QString& fileName, int index) {
  (void)index;
  // Emptied first, because the caller appends this list after each file and must not get the
  // previous file's lines again.
  sd_card_contest.clear();
  QStringList lines;
  // A file that cannot be read counts as an empty one, which leaves the verdict and the message to
  // the conversion below.
  if (!ReadTextFileLines(fileName, lines)) lines.clear();
  if (lines.size() > kSdCardLines) lines.erase(lines.begin() + kSdCardLines, lines.end());
  QString error;
  const SdCardResult result = ConvertSdCardDatalog(lines, sd_card_contest, &error);
  if (result == SdCardResult::NotValid)
    messageSink().show(MessageKind::Warning,
                       QStringLiteral("SD Card file is not a valid datalog file"));
  else if (result == SdCardResult::ConversionError)
    messageSink().show(MessageKind::Error, error);
  return result;
}

void TDatalogImport::OpenSdDatalog() {
  if (!messageSink().confirm(MessageStopLog)) return;
  if (!keepRunningLog()) return;
  // Each exit from here on goes through finish, so the bar is hidden and the SD-card profile does
  // not stay marked as loaded.
  auto finish = [this] {
    graph_.ProgressBar()->setVisible(false);
    // Logging needs a profile to be opened again.
    if (setProfileLoaded) setProfileLoaded(false);
  };
  if (setProfileLoaded) setProfileLoaded(false);
  logging_.StopLog();
  const QString profile =
      fileChooser().openFile(DialogOpenProfileCaption, programPath(QStringLiteral("profile/")),
                             QStringLiteral("SDpls (*.SDpls)"));
  // A cancelled dialog gives an empty name, and the order of the tests keeps openProfile from
  // being called with it or while unset.
  const bool opened = !profile.isEmpty() && openProfile && openProfile(profile);
  // Done before the result is looked at, so the old curves are gone even when no profile was
  // opened.
  graph_.GraphInit(true);
  graph_.ClearGraphPage();
  if (!opened) return finish();

  const QStringList files =
      fileChooser().openFiles(DialogOpenDatalogFileCaption, programFolder(),
                              QStringLiteral("DAL (SD Card Datalog) (*.DAL)"));
  if (files.isEmpty()) return finish();
  logging_.StopLog();
  graph_.ClearGraphPage();
  graph_.setDatalogFileOpen(true);
  CurrentFileImportHeaders.clear();
  QStringList list;
  for (int i = 0; i < files.size(); ++i) {
    // A conversion error ends the whole import, including files already converted. A NotValid file
    // has only shown its warning, and the loop goes on.
    if (ImportSdCardDatalog(files[i], i) == SdCardResult::ConversionError) return finish();
    list << sd_card_contest;
    if (!list.isEmpty() && list.back().contains(HeaderStartMarker()))
      CurrentFileImportHeaders << list.takeLast();
  }
  graph_.ProgressBar()->setVisible(true);
  graph_.ProgressBar()->setValue(10);
  log(files.join(QLatin1Char('\n')));
  const std::uint32_t jump = graph_.xAxisJump();
  int labelStep = 100;
  double xMax = jump;
  // Sets the axis end and the label spacing. If the jump were 600, a list of 250 lines would end
  // at 600 with a label every 100 lines, and one of 5000 lines would end at 5600 with a label
  // every 500.
  if (list.size() >= static_cast<qsizetype>(jump)) {
    if (list.size() > kThinningLimit &&
        messageSink().confirm(QStringLiteral("Datalog size is big proceed with truncated size"))) {
      QStringList thinned;
      thinned.reserve(list.size() / 10 + 1);
      for (qsizetype q = 0; q < list.size(); q += 10) thinned << list[q];
      list.swap(thinned);
    }
    xMax = static_cast<double>(list.size()) + jump;
    labelStep = 500;
  }
  if (processEvents) processEvents();
  graph_.ProgressBar()->setMaximum(static_cast<int>(std::min<qsizetype>(list.size(), 2147483647)));
  if (CurrentFileImportHeaders.isEmpty()) {
    list.clear();
    graph_.ClearGraphPage();
    messageSink().show(MessageKind::Information, notValid());
  }
  if (!list.isEmpty()) {
    drawSdCardLines(list, labelStep, xMax);
  }
  finish();
}

// Straight into the channels: the stores, paging and the moving labels stay empty.
void TDatalogImport::drawSdCardLines(const QStringList& lines, int labelStep, double xMax) {
  graph_.checkGraphPoints();  // an unconvertible graph point leaves its channel empty
  const int channels = graph_.channelCount();
  std::vector<QList<QPointF>> points(static_cast<std::size_t>(channels));
  for (auto& p : points) p.reserve(lines.size());
  struct Label {
    double x;
    QString text;
  };
  std::vector<Label> labels;
  for (qsizetype q = 0; q < lines.size(); ++q) {
    if (q % 1000 == 0) graph_.ProgressBar()->setValue(static_cast<int>(q));
    const QString& line = lines[q];
    if (q == 0) graph_.setCurrentLogStartDate(GetListField(line, 1));
    for (int p = 0; p < channels; ++p) {
      // A channel without a graph point gets no values but keeps its place, so indexes in points
      // still match the chart's channels.
      if (!graph_.graphPoint(p)) continue;
      const GraphPoint& point = *graph_.graphPoint(p);
      // The offset is in raw units and is added before the decimals are applied: raw 253 with
      // offset -40 and one decimal gives (253 - 40) / 10 = 21.3.
      const double value =
          (static_cast<double>(DatalogFieldInteger(line, point.column)) + point.offset) /
          std::pow(10.0, point.decimals);
      auto& list = points[static_cast<std::size_t>(p)];
      // The list's size before the append is the x value, so each channel counts 0, 1, 2 and so
      // on.
      list.append(QPointF(static_cast<double>(list.size()), value));
    }
    if (q % labelStep == 0) {
      const double x = channels > 0 ? static_cast<double>(q + 1) : 0;  // channel 0's points
      labels.push_back({x, GetListField(line, 2)});
    }
  }
  graph_.setChannelPoints(points, xMax);
  for (const Label& label : labels) graph_.addTextLabel(label.x, 0.05, label.text);
}

}  // namespace brannic
