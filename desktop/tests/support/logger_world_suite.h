// The set-up shared by the tests and benchmarks that run the real library against the simulated
// logger: a program folder with the demo's interface document and a quick system file, the
// logger's world in a process of its own, and the library loaded as the program loads it (once
// per process: it and its session stay until the process ends). logger_world_window.h connects
// device windows to it.
#pragma once

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/api_client.h"
#include "core/program_folder.h"
#include "core/tarvo.h"
#include "world_process.h"

namespace brannic::test {

// A portal client that hands out the world's profile without a portal.
class WorldPortal : public TApiClient {
 public:
  int GetTarvoUserInfo(const QString&, TCredentials& credentials) override {
    credentials = creds;
    return 0;
  }
  TCredentials creds;
};

struct LoggerWorldSuite {
  QTemporaryDir folder;
  LoggerWorld world;
  std::unique_ptr<TUTarvo> tarvo;
  // Whether this process has started the library's session (a device window's `init`).
  bool sessionStarted = false;

  QString systemFile() const { return folder.path() + "/cfg/system_test.inn"; }

  // Makes the program folder (and `subfolders` in it), starts the world with `extraArgs`, makes
  // the folder the working folder (the library's home "tarvo_config" is taken relative to it) and
  // the program folder, and loads the library. False with why in `error`.
  bool start(const std::vector<std::string>& extraArgs, const QStringList& subfolders,
             QString& error) {
    if (!folder.isValid()) return fail(error, "no temporary folder");
    for (const QString& sub : QStringList{"cfg", "tarvo_config"} + subfolders)
      QDir(folder.path()).mkpath(sub);
    QFile::copy(BRANNIC_SAMPLE_DIR "/tarvo_config/standalone.xml",
                folder.path() + "/tarvo_config/standalone.xml");
    QFile system(systemFile());
    if (!system.open(QIODevice::WriteOnly)) return fail(error, "system file not written");
    system.write("[CommInitTarvo]\r\nDelayBetweenQuestions=1\r\nPauseTime=20\r\nDomain=\r\n");
    system.close();
    world.extraArgs = extraArgs;
    if (!world.start(BRANNIC_DEVICE_WORLD, BRANNIC_SAMPLE_DIR, folder.path(), error)) return false;
    if (::chdir(folder.path().toLocal8Bit().constData()) != 0)
      return fail(error, "working folder not changed");
    setProgramFolder(folder.path());
    tarvo = std::make_unique<TUTarvo>(QStringList{QStringLiteral(BRANNIC_LIBRARY)});
    if (!tarvo->libraryLoaded()) return fail(error, "library not loaded");
    return true;
  }

  // start() without extra options, and the library's session for the world's profile (as the
  // benchmarks run it, without a device window).
  bool startWithSession(QString& error) {
    if (!start({}, {}, error)) return false;
    if (tarvo->Init(world.email, "pw") != 0) return fail(error, "no session");
    sessionStarted = true;
    return true;
  }

  // Shuts the library's session down, stops the world and removes the program folder.
  void stop() {
    // The library's threads (its web-socket client among them) end here, not while the
    // process's exit destroys what they use.
    if (tarvo && sessionStarted) tarvo->Close();
    world.stop();
    setProgramFolder(QString());
    folder.remove();
  }

 private:
  static bool fail(QString& error, const char* why) {
    error = QString::fromLatin1(why);
    return false;
  }
};

// The suite of a benchmark process, with its session: started on first use and kept with the
// library for the whole run; null when it did not start.
inline LoggerWorldSuite* benchmarkSuite() {
  static LoggerWorldSuite* suite = nullptr;
  static bool ready = false;
  if (!suite) {
    suite = new LoggerWorldSuite;
    QString error;
    ready = suite->startWithSession(error);
    // The suite is kept for the whole run; its world and folder go when the process exits.
    // Registered after the start: the library's crypto registers its own clean-up as it starts,
    // and the library's shutdown must run before that (exit handlers run in reverse order).
    std::atexit([] { suite->stop(); });
  }
  return ready ? suite : nullptr;
}

}  // namespace brannic::test
