// The splash screen and the start-up record every window reads: the configuration paths and
// the start-up texts of the language file. The splash object lives for the whole run.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

namespace brannic {

struct TCurrentInifilesPath {
  QString Systemfile;     // the single cfg/system_*.inn, "" for none or several
  QString Languagefile;   // the current language file named by the system file
  QString plsfile;        // the open profile (set by the main window)
  QString configpath;     // program folder + "/cfg/"
  QString directorypath;  // program folder + "/"
};

struct TMessagesText {
  QString MessageLogFileDeleted;
  QString MessageMainAppDone;
  QString MessageApplicationReady;
  QString MessageFileStructureMissing;
};

struct TVersionText {
  QString VersionString;
};

// `versionString`, a blank, major.minor.release, " Build: " and the build number.
QString VersionLine(const QString& versionString, int major, int minor, int release, int build);

class TSplashscreen : public QWidget {
 public:
  // Runs FormCreate.
  explicit TSplashscreen(QWidget* parent = nullptr);

  void FormCreate();
  void FormStringInit();
  // Offers to delete system logs older than 30 days.
  void CleanUpLogFiles();
  // Sets the progress text and draws the window at once.
  void setInfo(const QString& text);

  // The splash asked the program to end (unreadable configuration, logo).
  bool TerminateRequested = false;

  TVersionText VersionText;
  TMessagesText MessagesText;
  TCurrentInifilesPath FCurrentInifilesPath;

  QLabel* logo;
  QLabel* ver_lab;
  QLabel* infostring;
};

// The one splash object of the run (null before the entry creates it).
TSplashscreen* Splashscreen();
void setSplashscreen(TSplashscreen* splash);

}  // namespace brannic
