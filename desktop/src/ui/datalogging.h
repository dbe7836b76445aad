// Data logging of the main window: starting and stopping the log with the traffic button, the
// update step that turns each question cycle into a datalog line, the partial saves, the user
// datalog, the chart export and the datalog written at closing. The log itself is the scope
// widget's store; the main window connects the hooks to its device window, profile and memo.
#pragma once

#include <QDateTime>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/graph_math.h"
#include "ui/mainform.h"
#include "ui/scope.h"

namespace brannic {

class TDataLogging {
 public:
  // `events` holds the cycle's values and the two settings (the main window's).
  TDataLogging(TScope& graph, TUpdateTimerCallBackEvents& events);

  // Section UpdateTimer of the system file (also sets the chart's page width).
  void ReadUpdateTimerSettings(const QString& systemFile);
  void UpdateTimerTimer();
  // Non-zero when logging did not start (device not connectable, no profile).
  int StartLog(bool QuestionEnable, bool ClearData);
  void StopLog();
  void TrafficButtonClick();
  QString CreateDatalogHeader() const;
  // Writes the whole log to `path`; a failure shows the file system's error and returns false.
  bool SaveDataLogFile(const QString& path);
  void SaveUserDatalog1Click();
  void Exportdatatocsv1Click();
  // At closing: the whole log as "log/systemlog/datalog" + time stamp + ".csv" when that folder
  // exists. The path written, or "" when nothing was.
  QString SaveClosingDatalog();
  // "log/userlog/datalog" + time stamp + "partial.csv" of the program folder.
  QString partialFilePath() const;

  TUpdateTimerCallBackEvents& UpdateTimerCallBackEvents;
  UpdateTimerSettings Settings;
  bool DatalogOn = false;
  QStringList StringDatalog;
  QPushButton* TrafficButton = nullptr;
  QString MessageClearGraphData = QStringLiteral("Clear graph data?");
  QString MessageLoggingStart = QStringLiteral("Logging start");
  QString MessageLoggingStop = QStringLiteral("Logging stop");
  QString TrafficButtonON = QStringLiteral("Logging ON");
  QString TrafficButtonOFF = QStringLiteral("Logging OFF");
  QString DialogSaveDatalogFile = QStringLiteral("Save datalog file");

  // Hooks to the rest of the program; unset hooks do nothing (a missing profile check passes).
  std::function<bool()> deviceEnabled;
  std::function<int()> deviceInit;  // non-zero: not connectable
  std::function<bool()> profileLoaded;
  std::function<void()> onNoProfile;  // setpoint tab, menu item, device selection
  // Why no profile could be chosen, when the cause is known (said after "Profile NOT loaded...").
  std::function<QString()> noProfileReason;
  std::function<void()> deviceStartLog;
  std::function<void()> deviceStopLog;
  std::function<void()> wannaClose;
  std::function<void()> redrawStatusBar;
  std::function<void(const QString&)> showSetpointValues;
  std::function<QStringList()> readListLines;  // every read-list line of every device
  std::function<QString()> profilePath;
  std::function<void(const QString&)> EventLog;
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

 private:
  void log(const QString& line) const {
    if (EventLog) EventLog(line);
  }
  void setButton(bool on);
  QString stampText(const QString& message) const;
  void savePartial();

  TScope& graph_;
  bool partialErrorShown_ = false;
};

}  // namespace brannic
