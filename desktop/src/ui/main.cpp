// Brannic's entry: the splash screen and the windows in their order, then the main window's
// start-up (command line, portal login, device test, profile) and its event loop. Stops on
// SIGTERM or SIGINT like on closing the main window. Each complete cycle and the end of the run
// are logged on standard output.
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "core/message_sink.h"
#include "ui/aled.h"
#include "ui/brannic_entry.h"
#include "ui/mainform.h"
#include "ui/qt_message_sink.h"
#include "ui/tarvodriver.h"
#include "ui/windows.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void log(const QString& line) {
  std::printf("brannic: %s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

// Without a display there is nobody to answer a box or a file dialog: messages go to the log,
// questions get no answer.
class LogSink : public brannic::MessageSink, public brannic::FileChooser {
 public:
  void show(brannic::MessageKind, const QString& text) override { log("message: " + text); }
  QString openFile(const QString& title, const QString&, const QString&) override {
    log("file dialog (no answer): " + title);
    return {};
  }
  QString saveFile(const QString& title, const QString&, const QString&) override {
    log("file dialog (no answer): " + title);
    return {};
  }
  bool inputText(const QString& title, const QString&, QString&) override {
    log("input box (no answer): " + title);
    return false;
  }
};

// The main window's texts after the first cycle (the demo's checks read them); with
// BRANNIC_SCREENSHOT set, also a picture of the window in that file.
void logWindow(brannic::TFormMain& main) {
  QStringList tabs;
  for (int i = 0; i < main.TheTab()->count(); ++i) tabs << main.TheTab()->tabText(i);
  log(QStringLiteral("tabs: ") + tabs.join('|'));
  QStringList buttons;
  for (const QPushButton* b :
       {main.but_errorlog(), main.but_swupdate(), main.DeviceID(), main.TrafficButton()})
    buttons << b->text() + (b->isVisibleTo(&main) ? QString() : QStringLiteral(" (hidden)"));
  log(QStringLiteral("tab-bar buttons: ") + buttons.join('|'));
  QStringList status;
  for (int p = 0; p < brannic::TFormMain::kStatusPanels; ++p) {
    QWidget* panel = main.StatusPanel(p);
    QStringList parts;
    for (QWidget* w : panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!w->isVisibleTo(&main)) continue;
      if (auto* label = qobject_cast<QLabel*>(w))
        parts << label->text();
      else if (dynamic_cast<brannic::TALed*>(w))
        parts << QStringLiteral("[LED]");
    }
    status << parts.join(' ');
  }
  log(QStringLiteral("status bar: ") + status.join('|'));
  const QString file = qEnvironmentVariable("BRANNIC_SCREENSHOT");
  if (!file.isEmpty())
    log(QStringLiteral("screenshot %1: %2")
            .arg(main.grab().save(file) ? QStringLiteral("saved") : QStringLiteral("failed"),
                 file));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brannic"));
  // The run ends when the main window closes, whatever other window is open.
  QApplication::setQuitOnLastWindowClosed(false);
  brannic::QtMessageSink sink;
  LogSink logSink;
  const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen") ||
                        QGuiApplication::platformName() == QLatin1String("minimal");
  brannic::setMessageSink(headless ? static_cast<brannic::MessageSink*>(&logSink) : &sink);
  brannic::setFileChooser(headless ? static_cast<brannic::FileChooser*>(&logSink) : &sink);

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  int result = 0;
  int cycles = 0;
  {
    brannic::BrannicWindows windows;
    QTimer stopWatch;
    stopWatch.setInterval(100);
    QObject::connect(&stopWatch, &QTimer::timeout, [&] {
      if (!g_stop) return;
      stopWatch.stop();
      // Closing runs the main window's closing steps, which end the event loop.
      if (windows.main && !windows.main->closed())
        windows.main->close();
      else
        app.quit();
    });
    stopWatch.start();
    brannic::EntryHooks hooks;
    hooks.ready = [&](brannic::BrannicWindows& w) {
      brannic::TFormMain* main = w.main.get();
      main->setCycleObserver([&cycles, main](int cycle, const QString& values) {
        cycles = cycle;
        log(QStringLiteral("cycle %1: %2").arg(cycle).arg(values));
        if (cycle == 1) logWindow(*main);
      });
      main->setOnClosed([&app, main] { app.exit(main->ExitCode()); });
      main->setOnFirstShow([&w] {
        log(QStringLiteral("main window shown"));
        QObject::connect(w.main->InitTimer(), &QTimer::timeout, w.main.get(), [&w] {
          if (w.device) log(QStringLiteral("device window: %1").arg(w.device->LblTarvo->text()));
        });
      });
    };
    result = brannic::RunBrannic(app, windows, hooks);
    if (windows.device) windows.device->stopLog();
    log(QStringLiteral("closed after %1 cycles").arg(cycles));
  }
  brannic::setMessageSink(nullptr);
  brannic::setFileChooser(nullptr);
  return result;
}
