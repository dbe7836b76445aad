// The splash screen as drawn on a real X server (run under xvfb-run): its size, the logo and
// the version line. The picture is kept as a test artefact (BRANNIC_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "core/program_folder.h"
#include "recorder.h"
#include "ui/splash.h"

namespace brannic {
namespace {

TEST(SplashScreenshot, SizeLogoAndVersionLine) {
  QTemporaryDir dir;
  setProgramFolder(dir.path());
  QDir(dir.path()).mkpath(QStringLiteral("cfg"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg/English.lng"),
                          dir.filePath(QStringLiteral("cfg/English.lng"))));
  ASSERT_TRUE(QFile::copy(QStringLiteral(BRANNIC_SAMPLE_DIR "/cfg/logo.png"),
                          dir.filePath(QStringLiteral("cfg/logo.png"))));
  QFile system(dir.filePath(QStringLiteral("cfg/system_s.inn")));
  ASSERT_TRUE(system.open(QIODevice::WriteOnly));
  system.write("[System]\r\nLanguageFile_Current=English.lng\r\n");
  system.close();

  test::MessageRecorder messages;
  TSplashscreen splash;
  EXPECT_TRUE(messages.shown.empty()) << messages.texts().join('|').toStdString();
  splash.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&splash));
  const QImage shot = splash.grab().toImage();
  const QString out = qEnvironmentVariable("BRANNIC_SCREENSHOT_DIR", dir.path());
  QDir().mkpath(out);
  EXPECT_TRUE(shot.save(out + QStringLiteral("/splash.png")));
  EXPECT_EQ(shot.size(), QSize(862, 214));
  EXPECT_EQ(splash.ver_lab->text(), QStringLiteral("Version %1.%2.%3 Build: %4")
                                        .arg(BRANNIC_VERSION_MAJOR)
                                        .arg(BRANNIC_VERSION_MINOR)
                                        .arg(BRANNIC_VERSION_PATCH)
                                        .arg(BRANNIC_VERSION_BUILD));
  // The logo's orange bars are drawn (the sample logo's own colour).
  int orange = 0;
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) {
      const QColor c = shot.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 130 && c.green() < 190 && c.blue() < 80) ++orange;
    }
  EXPECT_GT(orange, 500);
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
