// The setpoint load dialog: shows the setpoints of a setpoint file with a check box each, writes
// the checked ones to the logger, reads them back through two fresh cycles, compares, shows the
// outcome per setpoint in a coloured result list and saves it to
// "log/systemlog/WriteMultibleSetpointsResult <stamp>.csv". In production mode every setpoint
// of a loaded file is written two seconds after loading.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "core/setpoint_file.h"

namespace brannic {

struct TDefFormSize {
  int FormDefaultHeight = 0;
  int FormDefaultWidth = 0;
};

class TLoadSetpoints : public QDialog, private SetpointWriteHost {
 public:
  explicit TLoadSetpoints(QWidget* parent = nullptr);

  // The program around the dialog (set by the main window; each may stay empty in tests that do
  // not need it). CollectValueStrings starts logging afresh, waits (bounded) for two collected
  // value strings and stops logging; false on a time-out.
  std::function<QString(int value, int address, int obj)> SendValueHook;
  std::function<bool(QStringList& valueStrings, int& errors)> CollectHook;
  std::function<void()> StopLogHook;
  std::function<void(const QString&)> EventLogHook;
  std::function<QString()> SelectedSetpointParent;
  std::function<int(const QString& device, QStringList& result, int nameCell, int valueCell)>
      GetProfileListCellsNameValue;

  // The main window's test-page flag, taken at creation (hides the choice, writes on a timer).
  void SetProductionMode(bool production);

  bool LoadForm(const QString& filename);
  void WriteSetpoints(const QStringList& writeMap);
  void ButWriteSetpointsClick();
  void ButcheckAllClick();
  void ButClearAllClick();
  void ResultListClick();
  void TimerproductionTimer();
  // A click at `pos` of the grid's viewport (toggles a check box).
  void setpointgridClick(const QPoint& pos);
  void FormResize();

  QTableWidget* setpointgrid;
  QPushButton* ButcheckAll;
  QPushButton* ButClearAll;
  QPushButton* ButWriteSetpoints;
  QPushButton* ButCancel;
  QWidget* ButPanel;
  QProgressBar* ProgressBar;
  QLabel* progresslabel;
  QTreeWidget* ResultList;
  QTimer* Timerproduction;

  QStringList SetpointHeadline;
  bool FInMouseClick = false;
  QStringList ValueAdrList, ValueNamelist;
  bool doProductionMode = false;
  TDefFormSize DefFormSize;
  QString LastLoadedSetpointFile;
  QStringList LoadSetpointValues;
  QStringList CurrentSetpointValues;
  QStringList LastWriteResultList;
  int ErrorCount = 0;
  int ReadErrors = 0;
  // The last result file written (empty when none).
  QString LastResultFile;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString SendValue(int value, int address, int obj) override;
  bool CollectValueStrings(QStringList& valueStrings, int& errors) override;
  void StopLog() override;
  void EventLog(const QString& line) override;
  void Progress(int position, const QString& text) override;
  void Category(int index, const QString& caption, Colour colour) override;

  void setAllChecks(const QString& value);
  void showResults(bool results);
};

}  // namespace brannic
