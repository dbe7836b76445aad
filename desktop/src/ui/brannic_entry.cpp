/*
 * Creates the windows one by one into BrannicWindows, which owns them, and then wires them
 * together with raw pointers and callbacks. The order follows the needs: the input and setpoint
 * windows take the main window's pointer, while the log-on and setup windows reach into the device
 * window. Destruction has to undo this without leaving a window that refers to a deleted one. A
 * failed configuration check returns 1 before a main window is created.
 */
#include "ui/brannic_entry.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>

#include "core/desktop_settings.h"
#include "core/ini_file.h"
#include "core/message_sink.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "ui/languageform.h"
#include "ui/logondialog.h"
#include "ui/setupdialog.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"
#include "ui/windows.h"

namespace brannic {

// Defined here because deleting through the unique_ptr members needs the complete window types,
// which the header only forward-declares.
BrannicWindows::BrannicWindows() = default;
BrannicWindows::~BrannicWindows() {
  // The dialogs refer to the device window; they go first.
  setup.reset();
  language.reset();
  logon.reset();
  setpoints.reset();
  device.reset();
  input.reset();
  main.reset();
  // The global pointer is cleared before its splash is deleted, and only if it still names this
  // one.
  if (Splashscreen() == splash.get()) setSplashscreen(nullptr);
  splash.reset();
}

namespace {

// Lets the splash texts be read while the window stays drawn.
void pause(int ms) {
  if (ms <= 0) return;
  // A local event loop keeps paint and timer events going; user input is held back until a later
  // loop takes it.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

int RunBrannic(QApplication& app, BrannicWindows& w, const EntryHooks& hooks) {
  auto created = [&](const char* name) {
    if (hooks.created) hooks.created(QString::fromLatin1(name));
  };
  w.splash = std::make_unique<TSplashscreen>();
  setSplashscreen(w.splash.get());
  TSplashscreen& splash = *w.splash;
  splash.show();

  const TCurrentInifilesPath& paths = splash.FCurrentInifilesPath;
  if (!QDir(programPath(QStringLiteral("cfg"))).exists() || paths.Systemfile.isEmpty() ||
      !QFileInfo::exists(paths.Systemfile)) {
    messageSink().show(MessageKind::Plain, splash.MessagesText.MessageFileStructureMissing);
    splash.hide();
    return 1;
  }
  const IniFile system(paths.Systemfile);
  const DesktopSettings settings = DesktopSettings::read(system);
  // 100 is the default and a negative setting counts as 0. At 50 the three pauses last 500, 250
  // and 350 ms.
  const int percent = std::max(0, system.readInteger(QString::fromLatin1(DesktopSettings::kSection),
                                                     QStringLiteral("SplashPausePercent"), 100));

  splash.repaint();
  splash.CleanUpLogFiles();
  splash.setInfo(splash.MessagesText.MessageLogFileDeleted);
  pause(1000 * percent / 100);

  w.main = std::make_unique<TFormMain>();
  // The main window's start-up step follows the creation of every window: its timer runs from
  // the event loop's start, not during the pauses below.
  w.main->InitTimer()->stop();
  created("TFormMain");
  w.input = std::make_unique<TInputDialog>(w.main.get(), paths.Languagefile);
  created("TInputDialog");
  Tarvo().applySettings(settings);
  w.device = std::make_unique<TTarvoDevice>(Tarvo(), paths.Systemfile, paths.Languagefile);
  created("TTarvoDevice");
  w.logon = std::make_unique<TTarvoLogOn>();
  w.logon->Sentinel = settings.storedPasswordSentinel;
  w.logon->Helpers.timeoutMs = settings.helperTimeoutMs;
  TTarvoDevice* device = w.device.get();
  // Reads LastPW at each call, so the log-on sees its current value and not the one from start-up.
  w.logon->StoredPassword = [device] { return device->LastPW; };
  created("TTarvoLogOn");
  w.language = std::make_unique<Tlanguagedialog>(paths);
  created("Tlanguagedialog");
  w.setpoints = std::make_unique<TLoadSetpoints>(w.main.get());
  created("TLoadSetpoints");

  splash.setInfo(splash.MessagesText.MessageMainAppDone);
  pause(500 * percent / 100);
  w.setup = std::make_unique<TSetupForm>(*w.device, paths.Languagefile);
  TFormMain* mainWindow = w.main.get();
  w.setup->TestProfileTarvo = [mainWindow] { mainWindow->TestProfileTarvo(); };
  w.setup->RedrawStatusBar = [mainWindow] { mainWindow->RedrawStatusBar(); };
  created("TSetupForm");
  mainWindow->setInputDialog(w.input.get());
  mainWindow->setTarvoDevice(w.device.get());
  mainWindow->setTarvoLogOn(w.logon.get());
  mainWindow->setLanguageDialog(w.language.get());
  mainWindow->setLoadSetpoints(w.setpoints.get());
  mainWindow->setSetupForm(w.setup.get());
  mainWindow->ConnectFirmwareService();

  splash.setInfo(splash.MessagesText.MessageApplicationReady);
  pause(700 * percent / 100);
  splash.hide();

  // exit() has no effect on a loop that has not started, so the zero timer delivers it from inside
  // exec(). The ready hook is skipped here and the main window's timer is not started again.
  if (splash.TerminateRequested) {
    // The program ends as its event loop starts; no window is shown.
    QTimer::singleShot(0, &app, [&app] { app.exit(1); });
  } else {
    if (hooks.ready) hooks.ready(w);
    w.main->show();
    w.main->InitTimer()->start();
  }
  return hooks.loop ? hooks.loop() : app.exec();
}

}  // namespace brannic
