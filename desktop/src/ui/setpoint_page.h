// The setpoint page of the main window: the logger's setpoints in a tree (device, then group)
// and, for the chosen group, a grid of name, value, unit, minimum and maximum refreshed with every
// datalog line; editing through the value input dialog; the pop-up menu that saves a device's
// setpoints to a setpoint file or loads one through the setpoint load dialog.
#pragma once

#include <QAction>
#include <QMenu>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWidget>
#include <functional>

#include "core/setpoint_file.h"
#include "ui/setpoint_collect.h"

namespace brannic {

class TInputDialog;
class TLoadSetpoints;

class TSetpointPage : public QWidget {
 public:
  explicit TSetpointPage(QWidget* parent = nullptr);
  ~TSetpointPage() override;

  QTreeWidget* SetpointTreeView;
  QTableWidget* SetpointGrid;
  QMenu* Setpointpopup;
  QAction* Savesetpoints1;
  QAction* Loadsetpointfromfile1;

  // The profile's devices (from the setpoint panel) and the page's state.
  SetpointProfile Profile;
  QStringList SetpointValues;
  QStringList CurrentSetpointValue;
  QStringList SetpointHeadline;
  QStringList DataUnits;
  QStringList UserUnits;
  bool SetpointListReady = false;
  int CurrentModbusID = -1;
  QString SelectedSetpointParent;
  // Texts of the main window's language file.
  QString DialogSaveDatalogFile = QStringLiteral("Save");
  QString DialogOpenProfileCaption = QStringLiteral("Open");
  QString TestfileComportText = QStringLiteral("File not accepted");

  // The main window around the page.
  std::function<bool()> Logging;
  // The line to show at once when a group is chosen (the cycle's values or the imported log's
  // last line).
  std::function<QString()> CurrentLine;
  std::function<void(int)> SetCurrentWritelistCount;
  std::function<void()> StopLog;
  std::function<void(const QString&)> EventLog;
  std::function<QString()> ProfilePath;
  // Logging afresh for two cycles and back (bounded; see CollectTwoCycles).
  std::function<CollectOutcome(QStringList& valueStrings, int& errors)> Collect;
  TInputDialog* InputDialog = nullptr;
  TLoadSetpoints* LoadDialog = nullptr;
  // Shows a dialog modally (tests replace it).
  std::function<int(QDialog&)> ExecDialog;

  void BuildSetpointTree();
  void SetpointTreeViewClick(QTreeWidgetItem* item);
  void SetpointTreeViewMouseDown(Qt::MouseButton button, const QPoint& globalPos);
  void ShowSetpointValues(const QString& line);
  // Column widths from the grid's width, and the tree expanded. The columns also follow every
  // resize of the grid itself.
  void ArrangeSetpointPage();
  // A key typed in the grid (its text) and a double click on a row start editing.
  void SetpointGridKeyPress(const QString& text);
  void SetpointGridDblClick(int row);
  void SetpointSaveSetpoints(const QString& device);
  void Savesetpoints1Click();
  void Loadsetpointfromfile1Click();
  // The grid's cell texts for a setpoint (columns 0 to 4).
  QString CellText(int setpoint, int column) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refreshGrid();
  void arrangeColumns();
  QString cellText(const QStringList& fields, int setpoint, int column) const;
  void edit(int setpoint, const QString& typed, bool typedKey);
  void log(const QString& line);
  QObject* treeViewport_ = nullptr;
  bool treeAlive_ = true;
  bool gridAlive_ = true;
  QList<QMetaObject::Connection> watches_;
};

}  // namespace brannic
