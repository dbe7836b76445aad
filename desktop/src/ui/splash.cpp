/*
 * Shows the start-up window and, while it is being constructed, settles the configuration paths
 * and texts that are kept in its public members. The system file is found first, the language file
 * is looked up through it, and the version line and logo follow. A failure does not end the
 * program here: it shows a message and sets TerminateRequested, which the creator has to check
 * after construction. Cleaning up old logs and updating the progress text are separate calls.
 */
#include "ui/splash.h"

#include <QApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>
#include <QScreen>

#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/purge_files.h"
#include "core/vexhal.h"

namespace brannic {

namespace {
// Only a pointer is stored; setting another splash does not delete the previous one.
TSplashscreen* g_splash = nullptr;
constexpr int kWidth = 862;
constexpr int kHeight = 214;
constexpr int kMargin = 4;
constexpr std::uint16_t kLogDays = 30;
}  // namespace

TSplashscreen* Splashscreen() { return g_splash; }
void setSplashscreen(TSplashscreen* splash) { g_splash = splash; }

// For example, "Logger", 2, 5, 1 and 40 give "Logger 2.5.1 Build: 40".
QString VersionLine(const QString& versionString, int major, int minor, int release, int build) {
  return QStringLiteral("%1 %2.%3.%4 Build: %5")
      .arg(versionString)
      .arg(major)
      .arg(minor)
      .arg(release)
      .arg(build);
}

TSplashscreen::TSplashscreen(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setWindowTitle(QStringLiteral("Splashscreen"));
  setFixedSize(kWidth, kHeight);
  logo = new QLabel(this);
  logo->setGeometry(kMargin, kMargin, kWidth - 2 * kMargin, kHeight - 2 * kMargin);
  logo->setAlignment(Qt::AlignCenter);
  ver_lab = new QLabel(this);
  ver_lab->setAttribute(Qt::WA_TranslucentBackground);
  // The version line starts at y = 166 and the progress line at 186; both are 18 high, leaving 2
  // pixels between them.
  ver_lab->setGeometry(16, kHeight - 48, kWidth - 32, 18);
  infostring = new QLabel(QStringLiteral("init......"), this);
  infostring->setAttribute(Qt::WA_TranslucentBackground);
  infostring->setGeometry(16, kHeight - 28, kWidth - 32, 18);
  for (QLabel* label : {ver_lab, infostring})
    label->setStyleSheet(QStringLiteral("color: white; background: transparent"));
  // On a 1920 x 1080 area starting at 0,0 the window moves to 529,433. Without a primary screen it
  // keeps its default position.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  FormCreate();
}

// The texts must be read first, since the version line starts with one of them.
void TSplashscreen::FormCreate() {
  FormStringInit();
  ver_lab->setText(VersionLine(VersionText.VersionString, BRANNIC_VERSION_MAJOR,
                               BRANNIC_VERSION_MINOR, BRANNIC_VERSION_PATCH,
                               BRANNIC_VERSION_BUILD));
  QImageReader reader(programPath(QStringLiteral("cfg/logo.png")));
  const QImage image = reader.read();
  if (image.isNull()) {
    messageSink().show(MessageKind::Error, QStringLiteral("Error: ") + reader.errorString());
    TerminateRequested = true;
    return;
  }
  logo->setPixmap(QPixmap::fromImage(image).scaled(logo->size(), Qt::KeepAspectRatio,
                                                   Qt::SmoothTransformation));
}

void TSplashscreen::FormStringInit() {
  FCurrentInifilesPath.Systemfile = FindSystemFile();
  FCurrentInifilesPath.configpath = programPath(QStringLiteral("cfg/"));
  FCurrentInifilesPath.directorypath = programFolder() + QLatin1Char('/');
  FCurrentInifilesPath.Languagefile = FCurrentInifilesPath.Systemfile.isEmpty()
                                          ? QString()
                                          : GetLanguageFile(FCurrentInifilesPath.Systemfile);
  // An empty path is not a file either, so this also catches a system file that was not found.
  if (!QFileInfo(FCurrentInifilesPath.Languagefile).isFile() ||
      !QFileInfo(FCurrentInifilesPath.Systemfile).isFile()) {
    messageSink().show(MessageKind::Plain,
                       QStringLiteral("Error incorrect systemfile or languagefile application "
                                      "will close"));
    TerminateRequested = true;
  }
  const IniFile language(FCurrentInifilesPath.Languagefile);
  const QString section = QStringLiteral("Splashscreen");
  MessagesText.MessageLogFileDeleted =
      language.readString(section, QStringLiteral("MessageLogFileDeleted"));
  MessagesText.MessageMainAppDone =
      language.readString(section, QStringLiteral("MessageMainAppDone"));
  MessagesText.MessageApplicationReady =
      language.readString(section, QStringLiteral("MessageApplicationReady"));
  MessagesText.MessageFileStructureMissing =
      language.readString(section, QStringLiteral("MessageFileStructureMissing"));
  VersionText.VersionString = language.readString(section, QStringLiteral("VersionString"));
}

// The first pass only counts; files are deleted after the user confirms. Both calls must use the
// same mask and age, or the number shown would not match what is removed.
void TSplashscreen::CleanUpLogFiles() {
  const QString mask = programPath(QStringLiteral("log/systemlog/*.*"));
  const int n = SearchPurgeFiles(mask, kLogDays, false);
  if (n <= 0) return;
  if (messageSink().confirm(
          QStringLiteral("Systemlog contain %1 old files > %2 days. Delete files?")
              .arg(n)
              .arg(kLogDays)))
    PurgeFiles(mask, kLogDays, false);
}

void TSplashscreen::setInfo(const QString& text) {
  infostring->setText(text);
  // repaint draws immediately, without waiting for the event loop, which may not run during
  // start-up.
  if (isVisible()) repaint();
}

}  // namespace brannic
