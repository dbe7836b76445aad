// The device world's logger role in a process of its own, for tests and benchmarks that drive
// the shared library the way the program does: started with the demo's interface document and
// profile, it stores the peer-to-peer profile and writes the library's configuration into
// <folder>/tarvo_config, and ends when its standard input closes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QStringList>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brannic::test {

class LoggerWorld {
 public:
  ~LoggerWorld() { stop(); }

  // More options for the world program (the logger's memory knobs), set before start.
  std::vector<std::string> extraArgs;

  // `world` is the device_world program, `sample` the demo installation. False with the
  // world's output in `error`.
  bool start(const std::string& world, const std::string& sample, const QString& folder,
             QString& error) {
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return false;
    const std::string log = (folder + "/logger-requests.log").toStdString();
    const std::string dataDir = (folder + "/tarvo_config").toStdString();
    const std::string profile = sample + "/profile/demo_English.pls";
    const std::string interface = sample + "/tarvo_config/standalone.xml";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::close(input[1]);
      ::close(output[0]);
      std::vector<std::string> args = {world,     "--kind",     "logger", "--interface",
                                       interface, "--profile",  profile,  "--request-log",
                                       log,       "--data-dir", dataDir,  "--password",
                                       "pw"};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(world.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    logFile_ = QString::fromStdString(log);
    // "key=value" lines until "ready" (bounded).
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
    while (text.find("\nready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) break;
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (text.find("\nready\n") == std::string::npos) {
      error = QString::fromStdString(text);
      return false;
    }
    QFile config(folder + "/tarvo_config/tarvo_config.ini");
    if (!config.open(QIODevice::WriteOnly)) return false;
    for (const QString& line : QString::fromStdString(text).split('\n')) {
      if (line.startsWith("config=")) config.write((line.mid(7) + '\n').toLatin1());
      if (line.startsWith("email=")) email = line.mid(6);
      if (line.startsWith("spId=")) spId = line.mid(5);
    }
    config.write("clientWebServicePort=0\ntimeoutRemoteMicroComplete=3000\n");
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(input_);  // the world ends when its input closes
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(output_);
    pid_ = -1;
  }

  // Sends a knob line to the logger ("refuse-write 0 11 error", "silence-reads 5000",
  // "memory-fault stall") and waits
  // (bounded) for its "ok" answer. False when it was not taken.
  bool command(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(input_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
    const std::string ok = "ok " + line + "\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers_.find(ok) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n > 0) answers_.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) return false;
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::size_t at = answers_.find(ok);
    if (at == std::string::npos) return false;
    answers_.erase(0, at + ok.size());
    return true;
  }

  // The request log's lines without their time ("name body").
  QStringList requests() const {
    QFile f(logFile_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) lines << QString::fromLatin1(line).section(' ', 1);
    return lines;
  }

  QString email, spId;

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  QString logFile_;
  std::string answers_;
};

}  // namespace brannic::test
