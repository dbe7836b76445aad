/*
 * Shows the profile's setpoints as a tree of devices and groups beside a grid of the chosen group,
 * and starts editing, saving and loading them. A click on a group collects its lines into
 * `SetpointValues`; each log line then refills `CurrentSetpointValue`, which runs parallel to it
 * by row, and the grid is redrawn from both. Keys and mouse presses arrive through an event
 * filter, because tree and grid may sit in other windows. Logging, dialogs and collection are
 * reached through callbacks that may be unset, so they are tested before use.
 */
#include "ui/setpoint_page.h"

#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>

#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/setpoint_values.h"
#include "core/vexhal.h"
#include "ui/finputdialog.h"
#include "ui/loadsetpointtodevice.h"
#include "ui/setpoint_grid_delegate.h"

namespace brannic {

TSetpointPage::TSetpointPage(QWidget* parent) : QWidget(parent) {
  SetpointTreeView = new QTreeWidget(this);
  SetpointTreeView->setHeaderHidden(true);
  SetpointTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  treeViewport_ = SetpointTreeView->viewport();
  treeViewport_->installEventFilter(this);
  // The tree and grid may be placed in other windows and die before the page: from then on the
  // filter must not look at them.
  watches_ << QObject::connect(SetpointTreeView, &QObject::destroyed, this, [this] {
    treeViewport_ = nullptr;
    treeAlive_ = false;
  });
  // Two filters are needed on the tree: mouse presses go to its viewport, key presses to the tree
  // itself.
  SetpointTreeView->installEventFilter(this);
  SetpointGrid = new QTableWidget(0, 5, this);
  SetpointGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  SetpointGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  SetpointGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SetpointGrid->verticalHeader()->hide();
  SetpointGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  SetpointGrid->setItemDelegate(new SetpointGridDelegate(SetpointGrid));
  SetpointGrid->installEventFilter(this);
  // The grid usually lives in another window's page that is laid out only when first shown:
  // the columns follow the grid's own width, not the moments the window calls for a layout.
  SetpointGrid->viewport()->installEventFilter(this);
  watches_ << QObject::connect(SetpointGrid, &QObject::destroyed, this,
                               [this] { gridAlive_ = false; });
  SetpointHeadline = {QStringLiteral("Name"), QStringLiteral("Value"), QStringLiteral("Unit"),
                      QStringLiteral("Min"),  QStringLiteral("Max"),   QString()};
  SetpointGrid->setHorizontalHeaderLabels(SetpointHeadline.mid(0, 5));

  Setpointpopup = new QMenu(this);
  Savesetpoints1 = Setpointpopup->addAction(QStringLiteral("Save setpoints"));
  Loadsetpointfromfile1 = Setpointpopup->addAction(QStringLiteral("Load setpoint from file"));
  QObject::connect(Savesetpoints1, &QAction::triggered, this, [this] { Savesetpoints1Click(); });
  QObject::connect(Loadsetpointfromfile1, &QAction::triggered, this,
                   [this] { Loadsetpointfromfile1Click(); });

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(SetpointTreeView, 1);
  layout->addWidget(SetpointGrid, 3);

  QObject::connect(SetpointTreeView, &QTreeWidget::itemClicked, this,
                   [this](QTreeWidgetItem* item) { SetpointTreeViewClick(item); });
  QObject::connect(SetpointGrid, &QTableWidget::cellDoubleClicked, this,
                   [this](int row, int) { SetpointGridDblClick(row); });
  // The default runs a dialog modally; every dialog this page opens goes through this one
  // callable, so replacing it redirects them all.
  ExecDialog = [](QDialog& d) { return d.exec(); };
}

TSetpointPage::~TSetpointPage() {
  // The tree and grid may still live (placed elsewhere) or die with this widget's children:
  // either way they must no longer reach this object.
  for (const QMetaObject::Connection& c : watches_) QObject::disconnect(c);
  if (treeAlive_) {
    SetpointTreeView->removeEventFilter(this);
    if (treeViewport_) treeViewport_->removeEventFilter(this);
  }
  if (gridAlive_) {
    SetpointGrid->removeEventFilter(this);
    SetpointGrid->viewport()->removeEventFilter(this);
  }
}

void TSetpointPage::log(const QString& line) {
  if (EventLog) EventLog(line);
}

// Rebuilds the tree from `Profile`. A device's label is field 5 of its first read list, and
// SetpointTreeViewClick finds the device again by that text, so both must use the same field.
void TSetpointPage::BuildSetpointTree() {
  SetpointTreeView->clear();
  for (const SetpointProfileDevice& device : Profile) {
    auto* root = new QTreeWidgetItem(SetpointTreeView);
    root->setText(0, GetListField(device.readLists.value(0), 5));
    for (std::size_t j = 0; j < device.tables.size(); ++j) {
      // Groups in first-seen order per read list; a group of two lists appears twice.
      QStringList groups;
      const StringGrid& table = device.tables[j];
      for (int r = 0; r < table.rowCount(); ++r) {
        const QString group = table.cell(SetpointField::Group, r).trimmed();
        // Setpoints with a blank group or group "0" get no node and so cannot be reached through
        // the tree. `groups` starts empty for each table, which limits the duplicate test to one
        // read list.
        if (group == QLatin1String("0") || group.isEmpty() || groups.contains(group)) continue;
        groups << group;
      }
      for (const QString& group : groups) (new QTreeWidgetItem(root))->setText(0, group);
    }
  }
  SetpointTreeView->expandAll();
}

// Fills the grid for a group node; null and device nodes are ignored. The list is rebuilt first,
// then the row count, the address and the values, since each later step relies on the earlier
// ones.
void TSetpointPage::SetpointTreeViewClick(QTreeWidgetItem* item) {
  if (!item || !item->parent()) return;
  const QString device = item->parent()->text(0);
  const QString group = item->text(0).trimmed();
  int found = -1;
  for (int i = 0; i < static_cast<int>(Profile.size()); ++i) {
    // Either the profile name or the tree label may match, and the first device that does wins.
    if (Profile[static_cast<std::size_t>(i)].name == device ||
        GetListField(Profile[static_cast<std::size_t>(i)].readLists.value(0), 5) == device) {
      found = i;
      break;
    }
  }
  if (found >= 0 && SetCurrentWritelistCount) SetCurrentWritelistCount(found);
  SetpointValues.clear();
  if (found >= 0) {
    const SetpointProfileDevice& dev = Profile[static_cast<std::size_t>(found)];
    try {
      for (const StringGrid& table : dev.tables) {
        for (int r = 0; r < table.rowCount(); ++r) {
          // All read lists of the device are searched, so a group that appears twice in the tree
          // shows the same rows from either node.
          if (table.cell(SetpointField::Group, r).trimmed() != group) continue;
          SetpointValues << FormatSetpointLine(WriteDelimited(table.row(r)));
        }
      }
    } catch (const ConversionError& e) {
      ShowMessage(e.message);
    }
  }
  // While this is false, ShowSetpointValues and edit return at once, so neither works on a new
  // list paired with old values or an old address. The values are dropped because their indexes
  // belong to the group shown before.
  SetpointListReady = false;
  CurrentSetpointValue.clear();
  SetpointGrid->setRowCount(static_cast<int>(SetpointValues.size()));
  // -1 stands for an unknown address and remains when no device matched or field 0 is no integer:
  // " 17 " gives 17, an empty field leaves -1. The edit method opens no dialog for -1.
  CurrentModbusID = -1;
  if (found >= 0) {
    bool ok = false;
    const int id = GetListField(Profile[static_cast<std::size_t>(found)].readLists.value(0), 0)
                       .trimmed()
                       .toInt(&ok);
    if (ok) CurrentModbusID = id;
  }
  SetpointListReady = true;
  // Drawn once without values, so names, units and limits appear even when `CurrentLine` is unset;
  // the current line then adds the values.
  refreshGrid();
  if (CurrentLine) ShowSetpointValues(CurrentLine());
}

// Takes the shown group's values out of one log line. If a conversion fails, all values are
// dropped rather than some kept, and the value column is drawn empty after the message.
void TSetpointPage::ShowSetpointValues(const QString& line) {
  if (!SetpointListReady) return;
  try {
    FormatListValues(line, CurrentSetpointValue, SetpointValues);
  } catch (const ConversionError& e) {
    CurrentSetpointValue.clear();
    ShowMessage(e.message);
  }
  refreshGrid();
}

// An index outside the list gives an empty text. The line is split anew on each call, whereas
// refreshGrid splits it once per row and hands the fields to the other overload.
QString TSetpointPage::CellText(int setpoint, int column) const {
  if (setpoint < 0 || setpoint >= SetpointValues.size()) return {};
  return cellText(ReadDelimited(SetpointValues[setpoint]), setpoint, column);
}

QString TSetpointPage::cellText(const QStringList& fields, int setpoint, int column) const {
  switch (column) {
    case 0:
      return fields.value(SetpointField::Name);
    case 1: {
      // `value()` returns an empty string past the end of the list, so a row with no value yet
      // shows blank. A special text replaces the number only on display; edit still starts from
      // the raw value.
      const QString value = CurrentSetpointValue.value(setpoint);
      const QString special = value.isEmpty() ? QString() : SpecialSetpointText(fields, value);
      return special.isEmpty() ? value : special;
    }
    case 2:
      return SetpointUnitText(fields, DataUnits);
    case 3:
      return fields.value(SetpointField::Min);
    case 4:
      return fields.value(SetpointField::Max);
    default:
      return {};
  }
}

// Brings every cell in line with the two lists without changing the row count, which the caller
// must have set. Existing items are kept and rewritten only where the text differs; rows beyond
// `SetpointValues` are blanked.
void TSetpointPage::refreshGrid() {
  SetpointGrid->setHorizontalHeaderLabels(SetpointHeadline.mid(0, 5));
  const int rows = SetpointGrid->rowCount();
  for (int r = 0; r < rows; ++r) {
    const QStringList fields =
        r < SetpointValues.size() ? ReadDelimited(SetpointValues[r]) : QStringList();
    for (int c = 0; c < 5; ++c) {
      const QString text = r < SetpointValues.size() ? cellText(fields, r, c) : QString();
      QTableWidgetItem* item = SetpointGrid->item(r, c);
      if (!item) {
        SetpointGrid->setItem(r, c, new QTableWidgetItem(text));
      } else if (item->text() != text) {
        item->setText(text);
      }
    }
  }
}

void TSetpointPage::ArrangeSetpointPage() {
  arrangeColumns();
  SetpointTreeView->expandAll();
}

void TSetpointPage::arrangeColumns() {
  // Seven shares, three for the name and one for each other column, after 5 pixels are set aside:
  // a viewport of 705 gives w = 100, so 300 and four times 100 use 700.
  const int w = (SetpointGrid->viewport()->width() - 5) / 7;
  SetpointGrid->setColumnWidth(0, 3 * w);
  for (int c = 1; c <= 4; ++c) SetpointGrid->setColumnWidth(c, w);
}

void TSetpointPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ArrangeSetpointPage();
}

// Prepares the input dialog for one setpoint and runs it. It does nothing unless logging runs, the
// list is ready, the index is in range and a dialog is set. `typedKey` tells a key press, whose
// text may become the new value, from a double click.
void TSetpointPage::edit(int setpoint, const QString& typed, bool typedKey) {
  const bool logging = Logging && Logging();
  if (!logging || !SetpointListReady || setpoint < 0 || setpoint >= SetpointValues.size() ||
      !InputDialog)
    return;
  InputDialog->EId->clear();
  InputDialog->EAdress->clear();
  InputDialog->EValue->clear();
  InputDialog->CurrentSetpointSpecific = SetpointValues[setpoint];
  InputDialog->CurrentModbusID = CurrentModbusID;
  InputDialog->CurrentDatavalue.clear();
  // The default is the current value, fully selected; it is also what a key that cannot start a
  // number leads to.
  InputDialog->ValueSelectAll = true;
  if (!CurrentSetpointValue.isEmpty()) {
    const QString current = CurrentSetpointValue.value(setpoint);
    const QChar key = typed.isEmpty() ? QChar() : typed[0];
    // A digit, sign or decimal mark replaces the old value: with 25 current, pressing 7 hands over
    // "7" with nothing selected, so that further typing can follow it. Setpoints whose unit field
    // is 100 keep the current value instead, also unselected.
    const bool startsValue = typedKey && (key.isDigit() || key == '-' || key == ',' || key == '.');
    if (startsValue) {
      const bool bits = GetListField(SetpointValues[setpoint], SetpointField::Unit).trimmed() ==
                        QLatin1String("100");
      InputDialog->CurrentDatavalue = bits ? current : QString(key);
      InputDialog->ValueSelectAll = false;
    } else {
      InputDialog->CurrentDatavalue = current;
    }
  }
  // Editing is refused silently when the device's address is not known.
  if (CurrentModbusID == -1) return;
  if (ExecDialog) ExecDialog(*InputDialog);
}

void TSetpointPage::SetpointGridKeyPress(const QString& text) {
  // Without a current cell `currentRow()` is -1, which edit rejects.
  edit(SetpointGrid->currentRow(), text, true);
}

void TSetpointPage::SetpointGridDblClick(int row) { edit(row, QString(), false); }

// Only a right press with a device node current opens the menu. Every other press clears the
// remembered device, so a later save cannot act on an old choice.
void TSetpointPage::SetpointTreeViewMouseDown(Qt::MouseButton button, const QPoint& globalPos) {
  QTreeWidgetItem* current = SetpointTreeView->currentItem();
  if (button == Qt::RightButton && current && !current->parent()) {
    SelectedSetpointParent = current->text(0);
    Setpointpopup->popup(globalPos);
  } else {
    SelectedSetpointParent.clear();
  }
}

bool TSetpointPage::eventFilter(QObject* watched, QEvent* event) {
  // One lost widget switches the whole filter off, because the first test below already
  // dereferences the grid for every event, including those of the tree.
  if (!treeAlive_ || !gridAlive_) return QWidget::eventFilter(watched, event);
  if (watched == SetpointGrid->viewport() && event->type() == QEvent::Resize) {
    arrangeColumns();
  } else if (watched == treeViewport_ && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The item under a right click becomes the chosen one first.
    if (mouse->button() == Qt::RightButton) {
      // `itemAt` expects viewport coordinates, which the event has because it was sent to the
      // viewport. Over empty space there is no item and the current one stays.
      if (QTreeWidgetItem* item = SetpointTreeView->itemAt(mouse->position().toPoint()))
        SetpointTreeView->setCurrentItem(item);
    }
    SetpointTreeViewMouseDown(mouse->button(), mouse->globalPosition().toPoint());
  } else if (watched == SetpointTreeView && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      SetpointTreeViewClick(SetpointTreeView->currentItem());
      // Returning true keeps the key from the tree; mouse presses and resizes are passed on so
      // that the widgets still handle them.
      return true;
    }
  } else if (watched == SetpointGrid && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Moving through the grid stays the grid's; every other key opens the dialog.
    switch (key->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
      case Qt::Key_Shift:
      case Qt::Key_Control:
      case Qt::Key_Alt:
        break;
      default:
        // The text may be empty, as for a function key; edit then offers the current value
        // selected.
        SetpointGridKeyPress(key->text());
        return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Logging is stopped even when no device was chosen by a right click and nothing is saved.
void TSetpointPage::Savesetpoints1Click() {
  if (StopLog) StopLog();
  if (!SelectedSetpointParent.isEmpty()) SetpointSaveSetpoints(SelectedSetpointParent);
}

// Collects fresh values, builds the file text and only then asks for a name, so cancelling the
// file dialog costs the collection but writes nothing. An unknown device or one without setpoint
// read lists ends it without a message.
void TSetpointPage::SetpointSaveSetpoints(const QString& device) {
  const int d = GetSelectedDeviceListNumber(Profile, device);
  if (d < 0) return;
  QStringList lists;
  GetSelectedDeviceSetpointReadlist(Profile, d, lists);
  if (lists.isEmpty()) return;
  QStringList valueStrings;
  int errors = 0;
  const CollectOutcome outcome = Collect ? Collect(valueStrings, errors) : CollectOutcome::Stopped;
  if (outcome == CollectOutcome::Mismatches) return;  // too many mismatches: no file, no message
  // The second string is the one written below, so fewer than two also end here, whatever the
  // outcome says.
  if (outcome != CollectOutcome::Complete || valueStrings.size() < 2) {
    const QString why = outcome == CollectOutcome::TimedOut
                            ? QStringLiteral(
                                  "Setpoints not saved: the logger did not complete two "
                                  "cycles in time (time-out)")
                            : QStringLiteral("Setpoints not saved: logging is not running");
    messageSink().show(MessageKind::Warning, why);
    log(why);
    return;
  }
  SetpointFileHeader header;
  header.createdDate =
      KeepDigits(QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
  header.deviceName = device;
  header.profilePath = ProfilePath ? ProfilePath() : QString();
  QStringList problems;
  const SetpointFileText file =
      BuildSetpointFile(Profile, d, header, valueStrings[1], DataUnits, UserUnits, &problems);
  // Problems with single values only warn; the file is still offered for saving.
  if (!problems.isEmpty())
    messageSink().show(MessageKind::Warning,
                       SetpointValueProblemsSummary(problems, file.setpoints));
  QString name =
      fileChooser().saveFile(DialogSaveDatalogFile, programPath(QStringLiteral("setpoint")),
                             QStringLiteral("csv (*.csv)"));
  if (name.isEmpty()) return;
  // A name without the ending gets it: "plant" becomes "plant.csv".
  if (!name.contains(QLatin1String(".csv"))) name += QStringLiteral(".csv");
  if (!WriteFileBytes(name, file.bytes)) {
    messageSink().show(MessageKind::Error, QStringLiteral("Could not write ") + name);
    return;
  }
  log(QStringLiteral("Saved Setpointfile ") + name);
}

// Stops logging, lets the user pick a file and opens the load dialog only if LoadForm accepts it;
// otherwise a plain message is shown.
void TSetpointPage::Loadsetpointfromfile1Click() {
  if (StopLog) StopLog();
  if (!LoadDialog) return;
  const QString name =
      fileChooser().openFile(DialogOpenProfileCaption, programPath(QStringLiteral("setpoint/")),
                             QStringLiteral("Setpoint files (*.zls *.csv)"));
  if (name.isEmpty()) {
    // An empty name means the choice was cancelled; the count is overwritten so that it does not
    // keep its former value.
    LoadDialog->ErrorCount = 9999;
    return;
  }
  if (LoadDialog->LoadForm(name)) {
    log(QStringLiteral("Load Setpointfile ") + name);
    // Emptied before the dialog runs, so it does not open with results listed earlier.
    LoadDialog->ResultList->clear();
    if (ExecDialog) ExecDialog(*LoadDialog);
  } else {
    messageSink().show(MessageKind::Plain, TestfileComportText);
  }
}

}  // namespace brannic
