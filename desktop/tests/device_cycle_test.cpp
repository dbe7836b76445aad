// The device window's cycle through the real library against the simulated logger, which runs
// with a base station in a process of its own (the device world's logger role).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <thread>

#include "core/program_folder.h"
#include "core/tarvo.h"
#include "recorder.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

// A portal client that hands out the world's profile without a portal.
class WorldPortal : public TApiClient {
 public:
  int GetTarvoUserInfo(const QString&, TCredentials& credentials) override {
    credentials = creds;
    return 0;
  }
  TCredentials creds;
};

// The world process: started once for the whole suite (the library starts once per process
// and keeps the configuration it read).
class World {
 public:
  bool start(const QString& folder, QString& error) {
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return false;
    const std::string log = (folder + "/logger-requests.log").toStdString();
    const std::string dataDir = (folder + "/tarvo_config").toStdString();
    const std::string profile = BRANNIC_SAMPLE_DIR "/profile/demo_English.pls";
    const std::string interface = BRANNIC_SAMPLE_DIR "/tarvo_config/standalone.xml";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      ::close(input[1]);
      ::close(output[0]);
      ::execl(BRANNIC_DEVICE_WORLD, BRANNIC_DEVICE_WORLD, "--kind", "logger", "--interface",
              interface.c_str(), "--profile", profile.c_str(), "--request-log", log.c_str(),
              "--data-dir", dataDir.c_str(), "--password", "pw", static_cast<char*>(nullptr));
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
  // The request log's lines ("seconds name body").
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
};

class DeviceCycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new QTemporaryDir;
    ASSERT_TRUE(folder_->isValid());
    QDir(folder_->path()).mkpath("cfg");
    QDir(folder_->path()).mkpath("tarvo_config");
    QFile::copy(BRANNIC_SAMPLE_DIR "/tarvo_config/standalone.xml",
                folder_->path() + "/tarvo_config/standalone.xml");
    QFile system(folder_->path() + "/cfg/system_test.inn");
    ASSERT_TRUE(system.open(QIODevice::WriteOnly));
    system.write("[CommInitTarvo]\r\nDelayBetweenQuestions=1\r\nPauseTime=20\r\nDomain=\r\n");
    system.close();
    world_ = new World;
    QString error;
    ASSERT_TRUE(world_->start(folder_->path(), error)) << error.toStdString();
    // The library's home "tarvo_config" is taken relative to the working folder.
    ASSERT_EQ(::chdir(folder_->path().toLocal8Bit().constData()), 0);
    setProgramFolder(folder_->path());
    tarvo_ = new TUTarvo(QStringList{QStringLiteral(BRANNIC_LIBRARY)});
    ASSERT_TRUE(tarvo_->libraryLoaded());
  }
  static void TearDownTestSuite() {
    if (world_) world_->stop();
    delete world_;
    world_ = nullptr;
    setProgramFolder(QString());
    // The library and its session stay until the process ends, as in the program.
  }
  void SetUp() override {
    ASSERT_TRUE(tarvo_ && world_);
    tarvo_->setTiming(TarvoTiming::real());
    portal_.creds = {world_->email, "pw"};
    portal_.SetAccessToken("token");
    window_ = std::make_unique<TTarvoDevice>(*tarvo_, folder_->path() + "/cfg/system_test.inn",
                                             QString());
    window_->setInitialized(initialized_);
    ASSERT_EQ(window_->init(world_->spId, &portal_), 0);
    ASSERT_TRUE(window_->isInitialized()) << window_->LblTarvo->text().toStdString();
    initialized_ = true;
    before_ = world_->requests().size();
  }
  QStringList newRequests() const { return world_->requests().mid(before_); }

  static QTemporaryDir* folder_;
  static World* world_;
  static TUTarvo* tarvo_;
  static bool initialized_;
  test::MessageRecorder boxes_;
  WorldPortal portal_;
  std::unique_ptr<TTarvoDevice> window_;
  qsizetype before_ = 0;
};

QTemporaryDir* DeviceCycleTest::folder_ = nullptr;
World* DeviceCycleTest::world_ = nullptr;
TUTarvo* DeviceCycleTest::tarvo_ = nullptr;
bool DeviceCycleTest::initialized_ = false;

TEST_F(DeviceCycleTest, CompleteCycleGivesTheValuesInQuestionOrder) {
  TTarvoDevice& w = *window_;
  w.setQuestions({"0;4;120;3", "0;3;10;4", "0;4;123;1"});
  QStringList cycles;
  w.OnCycleDone = [&] { cycles << w.TarvoResultstring; };
  w.startLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cycles.isEmpty(); }, 60000));
  w.stopLog();
  const QStringList values = cycles.front().split("; ");
  ASSERT_EQ(values.size(), 9) << cycles.front().toStdString();  // 8 values, each closed by "; "
  EXPECT_EQ(values.mid(3, 4), (QStringList{"215", "180", "1", "600"}));  // the profile's setpoints
  for (int i = 0; i < 3; ++i) {
    const int tenths = values[i].toInt();
    EXPECT_GE(tenths, 165);
    EXPECT_LE(tenths, 265);
  }
  const QStringList asked = newRequests();
  ASSERT_GE(asked.size(), 3);
  EXPECT_TRUE(asked[0].startsWith(R"(datapointReadValue.json {"address":120,"length":3,"obj":0})"));
  EXPECT_TRUE(asked[1].startsWith(R"(setpointReadValue.json {"address":10,"length":4,"obj":0})"));
  EXPECT_TRUE(asked[2].startsWith(R"(datapointReadValue.json {"address":123,"length":1,"obj":0})"));
}

TEST_F(DeviceCycleTest, ErrorReplyShowsErrorComAndRestartsAtOnce) {
  TTarvoDevice& w = *window_;
  w.setQuestions({"0;4;120;1", "9;4;1;1"});
  int cycles = 0;
  w.OnCycleDone = [&] { ++cycles; };
  w.startLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.LblTarvo->text().endsWith(" -> Error Com"); }, 60000));
  EXPECT_EQ(w.LedTarvo->TrueColor(), QColor(Qt::red));
  // The first question follows without the pause.
  ASSERT_TRUE(QTest::qWaitFor([&] { return newRequests().size() >= 3; }, 60000));
  w.stopLog();
  EXPECT_EQ(cycles, 0);
  EXPECT_TRUE(newRequests()[2].contains(R"("address":120)"));
  EXPECT_FALSE(tarvo_->errormessage.isEmpty());
}

TEST_F(DeviceCycleTest, SingleReadAsksObjectZeroForObjectsAboveTen) {
  const QString reply = window_->ReadValue(3, 100, 12);
  EXPECT_EQ(window_->GetDataList(reply), "0; ");
  const QStringList asked = newRequests();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], R"(setpointReadValue.json {"address":100,"length":1,"obj":0})");
}

TEST_F(DeviceCycleTest, EventsDuringTheRequestPumpStartNoSecondRequest) {
  TTarvoDevice& w = *window_;
  w.setQuestions({"0;4;120;1"});
  TarvoTiming timing = TarvoTiming::real();
  int pumps = 0;
  timing.pumpEvents = [&] {
    ++pumps;
    w.timerQueryTimer();
    w.btnPing->click();
  };
  tarvo_->setTiming(timing);
  window_->ReadValue(4, 120, 0);
  tarvo_->setTiming(TarvoTiming::real());
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(newRequests().size(), 1);
}

}  // namespace
}  // namespace brannic
