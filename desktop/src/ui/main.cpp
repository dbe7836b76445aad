// Brannic's entry: the splash screen and the windows in their order, then, at the main
// window's first show, the provisional start: takes -devid and -LoginUserPW, logs in to the
// portal, connects the device window, loads the question list of the profile and runs the
// cycle, showing each complete cycle in the main window. Stops on SIGTERM or SIGINT like on
// closing the window.
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QTimer>
#include <memory>

#include "core/api_client.h"
#include "core/desktop_settings.h"
#include "core/ini_file.h"
#include "core/program_folder.h"
#include "core/status_unit.h"
#include "core/tarvo.h"
#include "core/vexhal.h"
#include "ui/brannic_entry.h"
#include "ui/provisional_mainwindow.h"
#include "ui/qt_message_sink.h"
#include "ui/setupdialog.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"
#include "ui/windows.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void log(const QString& line) {
  std::printf("brannic: %s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

// Without a display there is nobody to close a message box: messages go to the log instead.
class LogSink : public brannic::MessageSink {
 public:
  void show(brannic::MessageKind, const QString& text) override { log("message: " + text); }
};

struct Options {
  QString devid;
  QString userNamePW;
};

// The -devid and -LoginUserPW options: names in any case, each followed by its value.
bool parseOptions(const QStringList& args, Options& options) {
  for (int i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    const QString value = hasValue ? args[i + 1] : QString();
    if (arg.compare(QLatin1String("-devid"), Qt::CaseInsensitive) == 0) {
      if (!hasValue) {
        brannic::ShowWarningMessage(
            QStringLiteral("A value for the parameter -devid was not supplied"));
        return false;
      }
      options.devid = brannic::KeepDigits(value);
      if (options.devid.size() != 12) {
        brannic::ShowWarningMessage(
            QStringLiteral("The value for the -devid parameter must be exactly 12 digits."));
        return false;
      }
    } else if (arg.compare(QLatin1String("-LoginUserPW"), Qt::CaseInsensitive) == 0) {
      options.userNamePW = value;
    }
  }
  return true;
}

// The first profile of profile/ (sorted by name).
QString demoProfile() {
  const QDir dir(brannic::programPath(QStringLiteral("profile")));
  const QStringList files = dir.entryList({QStringLiteral("*.pls")}, QDir::Files, QDir::Name);
  return files.isEmpty() ? QString() : dir.filePath(files.front());
}

// The start the program has until its main window is complete; runs from the main window's
// first show. A failure ends the program with a non-zero code.
class ProvisionalStart {
 public:
  ProvisionalStart(QApplication& app, brannic::BrannicWindows& w) : app_(app), w_(w) {}

  void run() {
    const QString systemFile = brannic::Splashscreen()->FCurrentInifilesPath.Systemfile;
    const brannic::DesktopSettings settings =
        brannic::DesktopSettings::read(brannic::IniFile(systemFile));
    Options options;
    if (!parseOptions(app_.arguments(), options)) {
      brannic::ShowWarningMessage(
          QStringLiteral("Some parameters were not parsed correctly. Closing the program."));
      return app_.exit(1);
    }
    if (options.userNamePW.isEmpty() || options.devid.isEmpty()) {
      log(QStringLiteral("usage: brannic -LoginUserPW 'user;password' -devid <12 digits>"));
      return app_.exit(2);
    }
    brannic::TApiClient::Endpoint endpoint;
    endpoint.host = settings.portalHost;
    endpoint.port = settings.portalPort;
    endpoint.caFile = settings.portalCaFile;
    endpoint.connectTimeoutMs = settings.portalConnectTimeoutMs;
    endpoint.totalTimeoutMs = settings.portalTotalTimeoutMs;
    apiClient_ = std::make_unique<brannic::TApiClient>(endpoint);
    brannic::TApiClient& apiClient = *apiClient_;
    const int login = apiClient.Login(brannic::GetListField(options.userNamePW, 0),
                                      brannic::GetListField(options.userNamePW, 1));
    if (login != 0) {
      // A rejected command-line login is not retried: the program closes.
      brannic::ShowWarningMessage(
          login == -3   ? QStringLiteral("You are not authorized to use the datalogger.")
          : login == -2 ? QStringLiteral("Username or password is incorrect.")
                        : QStringLiteral("An error occurred during login."));
      log(QStringLiteral("login failed (%1)").arg(login));
      return app_.exit(1);
    }
    log(QStringLiteral("logged in"));
    w_.setup->ApiClient = apiClient_.get();

    brannic::TTarvoDevice& device = *w_.device;
    auto* window = new brannic::ProvisionalMainWindow(device);
    window->setWindowFlags(Qt::Widget);
    w_.main->setCentralWidget(window);
    w_.main->resize(window->sizeHint().expandedTo(QSize(640, 400)));
    device.lblConnectedUser->setText(QStringLiteral("User: ") +
                                     brannic::GetListField(options.userNamePW, 0));
    device.init(options.devid, &apiClient);
    log(QStringLiteral("device window: %1").arg(device.LblTarvo->text()));
    if (device.isInitialized()) {
      // The device counts as reachable when the last of three pings answers.
      if (!device.TryPing()) device.TryPing();
      log(QStringLiteral("ping %1").arg(device.TryPing() ? "answered" : "failed"));
      device.SetTarvoQuestion(demoProfile());
      log(QStringLiteral("%1 questions").arg(device.Questions.size()));
    }
    device.OnCycleDone = [window, &device] {
      window->addCycle(device.TarvoResultstring);
      log(QStringLiteral("cycle %1: %2").arg(window->cycles()).arg(device.TarvoResultstring));
    };
    device.startLog();
    cycles_ = [window] { return window->cycles(); };

    keepAlive_.setInterval(300000);
    QObject::connect(&keepAlive_, &QTimer::timeout, [&apiClient] { apiClient.KeepAlive(); });
    keepAlive_.start();
  }

  int cycles() const { return cycles_ ? cycles_() : 0; }

 private:
  QApplication& app_;
  brannic::BrannicWindows& w_;
  std::unique_ptr<brannic::TApiClient> apiClient_;
  QTimer keepAlive_;
  std::function<int()> cycles_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brannic"));
  brannic::QtMessageSink sink;
  LogSink logSink;
  const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen") ||
                        QGuiApplication::platformName() == QLatin1String("minimal");
  brannic::setMessageSink(headless ? static_cast<brannic::MessageSink*>(&logSink) : &sink);
  brannic::setFileChooser(&sink);

  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  QTimer stopWatch;
  stopWatch.setInterval(100);
  QObject::connect(&stopWatch, &QTimer::timeout, [&] {
    if (g_stop) app.quit();
  });
  stopWatch.start();

  int result = 0;
  {
    brannic::BrannicWindows windows;
    ProvisionalStart start(app, windows);
    brannic::EntryHooks hooks;
    hooks.ready = [&start](brannic::BrannicWindows& w) {
      w.main->OnFirstShow = [&start] { QTimer::singleShot(0, [&start] { start.run(); }); };
    };
    result = brannic::RunBrannic(app, windows, hooks);
    if (windows.device) windows.device->stopLog();
    log(QStringLiteral("closed after %1 cycles").arg(start.cycles()));
  }
  brannic::setMessageSink(nullptr);
  brannic::setFileChooser(nullptr);
  return result;
}
