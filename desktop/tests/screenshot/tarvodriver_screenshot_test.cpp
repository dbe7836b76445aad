// The device window as a user first opens it (menu "Tarvo Extend" after the demo's start-up with
// -devid and its English texts), drawn on a real X server (run under xvfb-run), then with its
// flash datalog panel open. The pictures are kept as test artefacts (BRANNIC_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <set>

#include "core/program_folder.h"
#include "core/tarvo.h"
#include "fake_library.h"
#include "fake_stream_source.h"
#include "recorder.h"
#include "ui/flashpanel.h"
#include "ui/mainform.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

// The portal's answer for the device, without a portal.
class DevicePortal : public TApiClient {
 public:
  int GetTarvoUserInfo(const QString&, TCredentials& credentials) override {
    credentials = TCredentials{"p2p", "secret"};
    return 0;
  }
};

bool copyInto(const QString& from, const QString& to) {
  QDir().mkpath(QFileInfo(to).path());
  return QFile::copy(QStringLiteral(BRANNIC_SAMPLE_DIR "/") + from, to);
}

// The texts of the visible buttons and labels inside `window`.
std::set<QString> visibleTexts(const QWidget& window) {
  std::set<QString> texts;
  for (const QPushButton* b : window.findChildren<QPushButton*>())
    if (b->isVisible()) texts.insert(b->text());
  for (const QLabel* l : window.findChildren<QLabel*>())
    if (l->isVisible() && !l->text().isEmpty()) texts.insert(l->text());
  return texts;
}

QString saveShot(const QImage& shot, const QString& name, const QTemporaryDir& fallback) {
  const QString out = qEnvironmentVariable("BRANNIC_SCREENSHOT_DIR", fallback.path());
  QDir().mkpath(out);
  const QString path = out + '/' + name;
  return shot.save(path) ? path : QString();
}

TEST(DeviceWindowScreenshot, FirstOpenedAfterTheDemoStartUp) {
  QTemporaryDir dir, shots;
  ASSERT_TRUE(dir.isValid());
  setProgramFolder(dir.path());
  for (const char* file :
       {"cfg/English.lng", "cfg/logo.png", "cfg/system_demo.inn", "profile/demo_English.pls",
        "profile/demo_English_Flash.pls", "tarvo_config/standalone.xml"})
    ASSERT_TRUE(copyInto(QString::fromLatin1(file), dir.filePath(QString::fromLatin1(file))));

  test::FakeLibrary lib;
  test::StreamSource source;
  test::MessageRecorder boxes;
  lib.rpc = [](const std::string& url) -> std::string {
    if (url.find("/ping.json") != std::string::npos)
      return R"({"response":{"Pong":2718281828,"Devicenumber":90417,"Model":417}})";
    return R"({"response":{"status":0}})";
  };
  TUTarvo tarvo(test::StreamSource::functions());
  tarvo.setTiming(lib.timing());
  {
    TSplashscreen splash;
    setSplashscreen(&splash);
    const TCurrentInifilesPath& paths = splash.FCurrentInifilesPath;
    TTarvoDevice device(tarvo, paths.Systemfile, paths.Languagefile);
    TFormMain form;
    form.InitTimer()->stop();
    form.setApiClient(std::make_unique<DevicePortal>());
    form.setTarvoDevice(&device);
    form.ConnectFirmwareService();
    form.setArguments(QStringList{"-jwt", "token", "-devid", "012345678901"});
    form.show();
    form.InitTimerTimer();
    form.TimerLogAutostart()->stop();
    ASSERT_TRUE(form.ProfileLoaded());
    ASSERT_TRUE(device.isInitialized());

    form.Tarvodebug1()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&device));
    const QImage shot = device.grab().toImage();
    EXPECT_FALSE(saveShot(shot, "tarvodriver.png", shots).isEmpty());

    EXPECT_EQ(device.windowTitle(), "Tarvo");
    EXPECT_EQ(device.statusPanels[1]->text(), "Current DeviceID : 012345678901");
    EXPECT_EQ(device.LblTarvo->text(), "ID : 012345678901");  // on the main window's status bar
    EXPECT_EQ(form.MemoEventLog()->toPlainText().split('\n').last(), "Tarvo form active");
    // The demo profile enables the error log; -devid fixes the device.
    const std::set<QString> expected{"Ping",
                                     "Update Firmware",
                                     "Read Errorlog",
                                     "Flash Datalog",
                                     "Clear Log",
                                     "Show Read List",
                                     "Timer Start/Stop",
                                     "Stream Write Delay",
                                     "ms",
                                     "Current DeviceID : 012345678901"};
    EXPECT_EQ(visibleTexts(device), expected);
    // The status panel's text is drawn: its area holds dark (text) pixels.
    const QRect panel(device.statusPanels[1]->mapTo(&device, QPoint(0, 0)),
                      device.statusPanels[1]->size());
    int dark = 0;
    for (int y = panel.top(); y <= panel.bottom(); ++y)
      for (int x = panel.left(); x <= panel.right(); ++x)
        dark += shot.pixelColor(x, y).lightness() < 100;
    EXPECT_GT(dark, 50);

    // The flash datalog panel in English (the demo's counters at eeprom 1000: 100 and 300).
    source.serve(QByteArray("\x00\x64\x01\x2C", 4));
    device.ButFlashDatalog->click();
    ASSERT_FALSE(form.FlashPanel()->isHidden());
    QApplication::processEvents();
    EXPECT_FALSE(saveShot(device.grab().toImage(), "tarvodriver_flashpanel.png", shots).isEmpty());
    // The panel lies between the delay row and the memo, overlapping neither.
    const QRect flash = form.FlashPanel()->geometry();
    EXPECT_FALSE(flash.intersects(device.memoDebug->geometry()));
    EXPECT_GT(flash.top(), device.streamDelayEdit->geometry().bottom());
    EXPECT_TRUE(device.rect().contains(flash));
    EXPECT_GE(device.memoDebug->height(), 60);
    const std::set<QString> texts = visibleTexts(device);
    for (const char* text : {"Now", "Oldest", "Date from :", "Date to :", "Get Data"})
      EXPECT_EQ(texts.count(QString::fromLatin1(text)), 1u) << text;
    for (const QString& text : texts) EXPECT_FALSE(text.contains("Datum")) << text.toStdString();

    device.close();
    EXPECT_TRUE(form.FlashPanel()->isHidden());
    EXPECT_EQ(form.MemoEventLog()->toPlainText().split('\n').last(), "Tarvo form closed");
    form.close();
    setSplashscreen(nullptr);
  }
  setProgramFolder(QString());
}

}  // namespace
}  // namespace brannic
