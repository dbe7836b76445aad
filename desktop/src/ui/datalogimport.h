// The main window's imports: datalog files written by the program (several at once, drawn as
// one log) and the logger's SD-card datalog files.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "core/sd_card.h"
#include "ui/datalogging.h"
#include "ui/scope.h"

namespace brannic {

class TDatalogImport {
 public:
  TDatalogImport(TScope& graph, TDataLogging& logging);

  // "Open Datalog file": only with a loaded profile. Nothing changes unless a chosen file is a
  // datalog file; a log in memory is written to a partial datalog file before it is replaced.
  void OpenDatalogFiles();
  // "SD-Card datalog": asks for an SD-card profile, then for the SD-card files.
  void OpenSdDatalog();
  // Fills sd_card_contest from one SD-card file (index: its place in the selection, unused).
  SdCardResult ImportSdCardDatalog(const QString& fileName, int index);

  QStringList CurrentFileImportHeaders;
  QStringList sd_card_contest;
  QString DialogOpenDatalogFileCaption = QStringLiteral("Open datalog file");
  QString DialogOpenProfileCaption = QStringLiteral("Open profile");
  QString MessageStopLog = QStringLiteral("Logging will be stopped. Continue?");

  std::function<bool()> profileLoaded;
  std::function<void(bool)> setProfileLoaded;
  // Opens a profile file and hands its graph points to the chart; false when it failed.
  std::function<bool(const QString&)> openProfile;
  std::function<void(const QString&)> EventLog;
  std::function<void()> processEvents;

  // Lines at which the SD-card import thins (keeps every tenth) when the user agrees.
  static constexpr int kThinningLimit = 10000;

 private:
  void log(const QString& line) const {
    if (EventLog) EventLog(line);
  }
  // Writes a log still in memory to a partial datalog file before an import replaces it; false
  // (with the file system's error shown) when it could not be written.
  bool keepRunningLog();
  void drawSdCardLines(const QStringList& lines, int labelStep, double xMax);

  TScope& graph_;
  TDataLogging& logging_;
};

}  // namespace brannic
