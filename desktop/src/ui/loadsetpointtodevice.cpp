/*
 * Shows the lines of a setpoint file in a grid with a check column and writes the checked ones to
 * a device. LoadForm fills the value lists and the grid; ButWriteSetpointsClick turns the checks
 * into write lists, and WriteSetpoints runs them and saves the result lines to a file. In
 * production mode the grid stays hidden and a timer started by LoadForm triggers the write without
 * a click. Access to the device and the profile goes through hooks that may be unset. Grid row r,
 * LoadSetpointValues[r] and CurrentSetpointValues[r] belong to the same setpoint, so the three
 * must be rebuilt together.
 */
#include "ui/loadsetpointtodevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/vexhal.h"
#include "ui/setpoint_grid_delegate.h"

namespace brannic {

TLoadSetpoints::TLoadSetpoints(QWidget* parent) : QDialog(parent) {
  // Customised hints with only the title leave the title bar without a close button; ButCancel
  // does the closing.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  resize(708, 581);
  setpointgrid = new QTableWidget(0, 3, this);
  setpointgrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  setpointgrid->setSelectionMode(QAbstractItemView::SingleSelection);
  setpointgrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  setpointgrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setpointgrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setpointgrid->verticalHeader()->hide();
  setpointgrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // Column 2 holds the check as text, "1" for checked and "0" for unchecked; the delegate gets
  // that column's index.
  setpointgrid->setItemDelegate(new SetpointGridDelegate(setpointgrid, 2));
  // An item view receives its mouse presses on the viewport, so the filter has to sit there and
  // not on the grid itself.
  setpointgrid->viewport()->installEventFilter(this);

  ButcheckAll = new QPushButton(QStringLiteral("CheckAll"), this);
  ButClearAll = new QPushButton(QStringLiteral("UncheckAll"), this);
  ButWriteSetpoints = new QPushButton(QStringLiteral("Write"), this);
  ButCancel = new QPushButton(QStringLiteral("Close"), this);
  ButPanel = new QWidget(this);
  auto* buttons = new QHBoxLayout(ButPanel);
  for (QPushButton* b : {ButcheckAll, ButClearAll, ButWriteSetpoints, ButCancel}) {
    // Push buttons in a dialog are auto-default, so without this the Enter key could press one,
    // even the write button.
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  ProgressBar = new QProgressBar(this);
  ProgressBar->hide();
  progresslabel = new QLabel(this);
  progresslabel->hide();
  ResultList = new QTreeWidget(this);
  ResultList->setHeaderHidden(true);
  ResultList->setRootIsDecorated(false);
  ResultList->setStyleSheet(QStringLiteral("QTreeWidget { background: white; }"));
  ResultList->hide();
  Timerproduction = new QTimer(this);
  // One shot per load: each LoadForm in production mode starts at most one automatic write, two
  // seconds later.
  Timerproduction->setSingleShot(true);
  Timerproduction->setInterval(2000);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(setpointgrid, 1);
  layout->addWidget(ResultList, 1);
  layout->addWidget(progresslabel);
  layout->addWidget(ProgressBar);
  layout->addWidget(ButPanel);

  QObject::connect(ButcheckAll, &QPushButton::clicked, this, [this] { ButcheckAllClick(); });
  QObject::connect(ButClearAll, &QPushButton::clicked, this, [this] { ButClearAllClick(); });
  QObject::connect(ButWriteSetpoints, &QPushButton::clicked, this,
                   [this] { ButWriteSetpointsClick(); });
  QObject::connect(ButCancel, &QPushButton::clicked, this, [this] { close(); });
  QObject::connect(ResultList, &QTreeWidget::itemClicked, this, [this] { ResultListClick(); });
  QObject::connect(Timerproduction, &QTimer::timeout, this, [this] { TimerproductionTimer(); });

  // LoadForm goes back to this size on each load, undoing any resizing by the user.
  DefFormSize.FormDefaultHeight = height();
  DefFormSize.FormDefaultWidth = width();
}

// Set the mode before LoadForm, which reads it to choose between scaled and raw values and to
// decide whether the timer starts.
void TLoadSetpoints::SetProductionMode(bool production) {
  doProductionMode = production;
  setpointgrid->setVisible(!production);
  ButcheckAll->setVisible(!production);
  ButClearAll->setVisible(!production);
  ButWriteSetpoints->setVisible(!production);
  ResultList->setVisible(production);
  if (production) {
    progresslabel->setText(QStringLiteral("ProductionsMode"));
    progresslabel->show();
  }
}

void TLoadSetpoints::EventLog(const QString& line) {
  if (EventLogHook) EventLogHook(line);
}

void TLoadSetpoints::StopLog() {
  if (StopLogHook) StopLogHook();
}

QString TLoadSetpoints::SendValue(int value, int address, int obj) {
  return SendValueHook ? SendValueHook(value, address, obj) : QString();
}

// The outputs are reset first, so without a hook the caller gets false with an empty list and zero
// errors, not leftovers of an earlier call.
bool TLoadSetpoints::CollectValueStrings(QStringList& valueStrings, int& errors) {
  valueStrings.clear();
  errors = 0;
  return CollectHook ? CollectHook(valueStrings, errors) : false;
}

void TLoadSetpoints::Progress(int position, const QString& text) {
  ProgressBar->setValue(position);
  progresslabel->setText(text);
  // Draws the text at once, because a running write may not return to the event loop before the
  // next step.
  progresslabel->repaint();
}

void TLoadSetpoints::Category(int index, const QString& caption, Colour colour) {
  QTreeWidgetItem* item = ResultList->topLevelItem(index);
  if (!item) {
    // Rows are addressed by index and may arrive in any order, so the gap is filled with blank
    // rows: index 2 on an empty list adds rows 0, 1 and 2.
    while (ResultList->topLevelItemCount() <= index)
      ResultList->addTopLevelItem(new QTreeWidgetItem);
    item = ResultList->topLevelItem(index);
  }
  item->setText(0, caption);
  item->setToolTip(0, caption);
  const QColor background = colour == Colour::Green ? QColor(0, 200, 0)
                            : colour == Colour::Red ? QColor(230, 0, 0)
                                                    : QColor(Qt::lightGray);
  item->setBackground(0, background);
  item->setForeground(0, colour == Colour::Grey ? QColor(Qt::black) : QColor(Qt::white));
}

// Returns true only when the file was accepted. On a rejected file the grid has no rows,
// LoadSetpointValues is empty and LastLoadedSetpointFile stays blank.
bool TLoadSetpoints::LoadForm(const QString& filename) {
  resize(DefFormSize.FormDefaultWidth, DefFormSize.FormDefaultHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // A timer still pending from an earlier load must not start a write while the lists are being
  // replaced.
  Timerproduction->stop();
  setpointgrid->setRowCount(0);
  LastLoadedSetpointFile.clear();

  const LoadedSetpointFile loaded = ReadSetpointFile(filename);
  // The reader's log lines are passed on before the check, so a rejected file leaves its trace
  // too.
  for (const QString& line : loaded.eventLog) EventLog(line);
  if (!loaded.accepted) {
    LoadSetpointValues.clear();
    return false;
  }
  SetpointHeadline = loaded.headline;
  setpointgrid->setHorizontalHeaderLabels(SetpointHeadline);
  setWindowTitle(loaded.caption);
  LoadSetpointValues = loaded.lines;
  setpointgrid->setRowCount(static_cast<int>(LoadSetpointValues.size()));
  CurrentSetpointValues.clear();
  if (!doProductionMode) {
    EventLog(QStringLiteral("productionmode = false"));
    // One message for all values that are no numbers, not a box per line.
    QStringList problems;
    for (const QString& line : LoadSetpointValues) {
      QString value, error;
      try {
        value = FormatScaledValue(ReadDelimited(line), GetListField(line, 2), &error);
      } catch (const ConversionError& e) {
        error = e.message;
      }
      if (!error.isEmpty())
        problems << GetListField(line, 0).trimmed() + QStringLiteral(": ") +
                        GetListField(line, 2).trimmed() + QStringLiteral(": ") + error;
      // A value is added even when the conversion failed, since skipping one would shift all later
      // values to the wrong row.
      CurrentSetpointValues << value;
    }
    if (!problems.isEmpty())
      messageSink().show(MessageKind::Warning,
                         SetpointValueProblemsSummary(problems, LoadSetpointValues.size()));
    FormResize();
  } else {
    EventLog(QStringLiteral("productionmode = true"));
    // Production mode shows no grid, so field 1 is taken as it stands, without scaling or a
    // warning about bad numbers.
    for (const QString& line : LoadSetpointValues) CurrentSetpointValues << GetListField(line, 1);
  }
  for (int r = 0; r < LoadSetpointValues.size(); ++r) {
    setpointgrid->setItem(r, 0,
                          new QTableWidgetItem(GetListField(LoadSetpointValues[r], 0).trimmed()));
    setpointgrid->setItem(r, 1, new QTableWidgetItem(CurrentSetpointValues.value(r)));
    // Each row starts checked, so a production write, where nobody can click, covers all loaded
    // setpoints.
    setpointgrid->setItem(r, 2, new QTableWidgetItem(QStringLiteral("1")));
  }
  if (doProductionMode) {
    progresslabel->setText(QStringLiteral("ProductionsMode"));
    Timerproduction->start();
  } else {
    progresslabel->clear();
    showResults(false);
  }
  LastLoadedSetpointFile = filename;
  return true;
}

void TLoadSetpoints::FormResize() {
  if (doProductionMode) return;
  // The width is split into sevenths at 4:2:1 after keeping 5 pixels free. A viewport of 705 gives
  // w = 100 and columns of 400, 200 and 100.
  const int w = (setpointgrid->viewport()->width() - 5) / 7;
  setpointgrid->setColumnWidth(0, 4 * w);
  setpointgrid->setColumnWidth(1, 2 * w);
  setpointgrid->setColumnWidth(2, w);
}

void TLoadSetpoints::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FormResize();
}

void TLoadSetpoints::setAllChecks(const QString& value) {
  for (int r = 0; r < setpointgrid->rowCount(); ++r)
    if (QTableWidgetItem* item = setpointgrid->item(r, 2)) item->setText(value);
}

void TLoadSetpoints::ButcheckAllClick() { setAllChecks(QStringLiteral("1")); }
void TLoadSetpoints::ButClearAllClick() { setAllChecks(QStringLiteral("0")); }

bool TLoadSetpoints::eventFilter(QObject* watched, QEvent* event) {
  if (watched == setpointgrid->viewport() && event->type() == QEvent::MouseButtonPress) {
    // The position is relative to the viewport, as indexAt and visualRect expect. The event then
    // goes on to the base class, so the click can still select the row.
    setpointgridClick(static_cast<QMouseEvent*>(event)->position().toPoint());
  }
  return QDialog::eventFilter(watched, event);
}

void TLoadSetpoints::setpointgridClick(const QPoint& pos) {
  // Event pumping during a write can deliver a click while one is handled.
  if (FInMouseClick) return;
  FInMouseClick = true;
  const QModelIndex index = setpointgrid->indexAt(pos);
  if (index.isValid() && index.column() == 2) {
    const QRect box = SetpointGridDelegate::checkBoxRect(setpointgrid->visualRect(index));
    QTableWidgetItem* item = setpointgrid->item(index.row(), 2);
    // The box is widened by 2 pixels on each side to make it easier to hit; a click elsewhere in
    // the cell changes nothing.
    if (item && box.adjusted(-2, -2, 2, 2).contains(pos))
      item->setText(item->text() == QLatin1String("1") ? QStringLiteral("0") : QStringLiteral("1"));
  }
  FInMouseClick = false;
}

// In production mode the argument has no effect: the result list stays visible and the grid
// hidden.
void TLoadSetpoints::showResults(bool results) {
  ResultList->setVisible(results || doProductionMode);
  setpointgrid->setVisible(!results && !doProductionMode);
}

// Runs for the button and for the production timer. Without a selected device it stops before the
// write lists are touched.
void TLoadSetpoints::ButWriteSetpointsClick() {
  EventLog(QStringLiteral("Writing setpoint to device Status Productionmode ") +
           (doProductionMode ? QStringLiteral("True") : QStringLiteral("False")));
  const QString device = SelectedSetpointParent ? SelectedSetpointParent() : QString();
  if (device.isEmpty()) {
    messageSink().show(MessageKind::Plain, QStringLiteral("Click on a device name"));
    return;
  }
  QStringList writeMap;
  if (GetProfileListCellsNameValue) GetProfileListCellsNameValue(device, writeMap, 7, 2);
  // Checks are collected by row number, which works because row r was filled from
  // LoadSetpointValues[r]; sorting the grid would break this.
  std::vector<bool> checked;
  for (int r = 0; r < setpointgrid->rowCount(); ++r) {
    const QTableWidgetItem* item = setpointgrid->item(r, 2);
    checked.push_back(item && item->text() == QLatin1String("1"));
  }
  PrepareWriteLists(LoadSetpointValues, checked, ValueAdrList, ValueNamelist);
  showResults(true);
  WriteSetpoints(writeMap);
}

// Expects ValueAdrList and ValueNamelist to be freshly prepared by ButWriteSetpointsClick, and
// empties them after a run.
void TLoadSetpoints::WriteSetpoints(const QStringList& writeMap) {
  StopLog();
  ResultList->clear();
  LastWriteResultList.clear();
  // Hiding the panel keeps the write and close buttons out of reach while events are pumped during
  // the run.
  ButPanel->hide();
  ProgressBar->setRange(0, static_cast<int>(ValueAdrList.size()));
  ProgressBar->setValue(0);
  ProgressBar->show();
  progresslabel->show();
  ErrorCount = 0;
  ReadErrors = 0;
  // Nothing checked: the controls hidden or shown above are put back before the message, and no
  // result file is written.
  if (ValueAdrList.isEmpty()) {
    ProgressBar->hide();
    progresslabel->hide();
    ButPanel->show();
    StopLog();
    showResults(false);
    messageSink().show(MessageKind::Plain, QStringLiteral("Please select a setpoint..."));
    return;
  }
  const QString device = SelectedSetpointParent ? SelectedSetpointParent() : QString();
  // The dialog passes itself to the run. The compare map is fetched by a callback, so the profile
  // is asked for it only if and when the run needs it.
  const SetpointWriteResult result =
      RunSetpointWrite(*this, ValueAdrList, ValueNamelist, writeMap, [this, device] {
        QStringList compare;
        if (GetProfileListCellsNameValue) GetProfileListCellsNameValue(device, compare, 7, 8);
        return compare;
      });
  LastWriteResultList = result.lines;
  ErrorCount = result.ErrorCount;
  ReadErrors = result.readErrors;
  ProgressBar->hide();
  progresslabel->setVisible(doProductionMode);
  // Emptied so that a further write has to build its lists from the current checks.
  ValueAdrList.clear();
  ValueNamelist.clear();
  ButPanel->show();
  messageSink().show(MessageKind::Plain, result.summary);

  const QString folder = programPath(QStringLiteral("log/systemlog"));
  // Creates missing parent folders as well; without the folder the file could not be opened.
  QDir().mkpath(folder);
  // The name is kept even if saving fails; only the event log tells the two outcomes apart.
  LastResultFile = SetpointResultFileName(folder, DateTimeDigits(QDateTime::currentDateTime()));
  if (WriteTextLines(LastResultFile, LastWriteResultList))
    EventLog(QStringLiteral("Saved file ") + LastResultFile);
  else
    EventLog(QStringLiteral("Could not save file ") + LastResultFile);
}

// A click on the results leads back to the grid for another selection, except in production mode,
// where the results stay.
void TLoadSetpoints::ResultListClick() {
  if (doProductionMode) return;
  showResults(false);
}

void TLoadSetpoints::TimerproductionTimer() {
  Timerproduction->stop();
  // The mode is tested again because it may have been switched off during the two seconds of
  // waiting.
  if (doProductionMode) ButWriteSetpointsClick();
}

}  // namespace brannic
