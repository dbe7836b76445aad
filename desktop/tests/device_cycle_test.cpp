// The device window's cycle through the real library against the simulated logger, which runs
// with a base station in a process of its own (the device world's logger role).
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
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"
#include "world_process.h"

namespace brannic {
namespace {

// A portal client that hands out the world's profile without a portal.
class WorldPortal : public TApiClient {
 public:
  // Ignores the user id and returns 0 for success, handing out whatever SetUp stored in creds
  // before the window's init.
  int GetTarvoUserInfo(const QString&, TCredentials& credentials) override {
    credentials = creds;
    return 0;
  }
  TCredentials creds;
};

// The folder, the logger process and the library session are created once and shared by all tests
// here. The window, portal, message recorder and request mark are new for each test, so a test has
// to leave the shared library object as it found it.
class DeviceCycleTest : public ::testing::Test {
 protected:
  // The order matters: the configuration files must exist before the logger starts, and the
  // working folder must be changed before the library is loaded. A failed assertion only leaves
  // this function, so later pointers stay null.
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
    // Closing writes the buffered text to disk before a window is given the path.
    system.close();
    world_ = new test::LoggerWorld;
    QString error;
    ASSERT_TRUE(world_->start(BRANNIC_DEVICE_WORLD, BRANNIC_SAMPLE_DIR, folder_->path(), error))
        << error.toStdString();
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
    // Stops the test here when the suite setup broke off early, before a null pointer is used.
    ASSERT_TRUE(tarvo_ && world_);
    tarvo_->setTiming(TarvoTiming::real());
    portal_.creds = {world_->email, "pw"};
    portal_.SetAccessToken("token");
    window_ = std::make_unique<TTarvoDevice>(*tarvo_, folder_->path() + "/cfg/system_test.inn",
                                             QString());
    // The session outlives the windows. The first window is told that none exists yet, and later
    // ones that an earlier window already initialised it.
    window_->setInitialized(initialized_);
    ASSERT_EQ(window_->init(world_->spId, &portal_), 0);
    ASSERT_TRUE(window_->isInitialized()) << window_->LblTarvo->text().toStdString();
    initialized_ = true;
    // Taken after init, so the requests made while connecting do not count as the test's own.
    before_ = world_->requests().size();
  }
  QStringList newRequests() const { return world_->requests().mid(before_); }

  static QTemporaryDir* folder_;
  static test::LoggerWorld* world_;
  static TUTarvo* tarvo_;
  static bool initialized_;
  test::MessageRecorder boxes_;
  WorldPortal portal_;
  std::unique_ptr<TTarvoDevice> window_;
  qsizetype before_ = 0;
};

QTemporaryDir* DeviceCycleTest::folder_ = nullptr;
test::LoggerWorld* DeviceCycleTest::world_ = nullptr;
TUTarvo* DeviceCycleTest::tarvo_ = nullptr;
bool DeviceCycleTest::initialized_ = false;

// In each question the second field picks the call, 4 for data points and 3 for setpoints,
// followed by address and length. The lengths 3, 4 and 1 add up to the 8 values expected.
TEST_F(DeviceCycleTest, CompleteCycleGivesTheValuesInQuestionOrder) {
  TTarvoDevice& w = *window_;
  w.setQuestions({"0;4;120;3", "0;3;10;4", "0;4;123;1"});
  QStringList cycles;
  // Copies the result text at the moment the cycle ends, since the window goes on to the next
  // cycle until the log is stopped.
  w.OnCycleDone = [&] { cycles << w.TarvoResultstring; };
  w.startLog();
  // Waiting this way keeps the event loop running, which the window's timers need; a plain sleep
  // would stall the cycle.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cycles.isEmpty(); }, 60000));
  w.stopLog();
  const QStringList values = cycles.front().split("; ");
  ASSERT_EQ(values.size(), 9) << cycles.front().toStdString();  // 8 values, each closed by "; "
  EXPECT_EQ(values.mid(3, 4), (QStringList{"215", "180", "1", "600"}));  // the profile's setpoints
  // The first three values vary with time, so only their range is checked: 215 plus or minus 50.
  for (int i = 0; i < 3; ++i) {
    const int tenths = values[i].toInt();
    EXPECT_GE(tenths, 165);
    EXPECT_LE(tenths, 265);
  }
  const QStringList asked = newRequests();
  // At least three, because the next cycle may already have asked something before the log
  // stopped.
  ASSERT_GE(asked.size(), 3);
  EXPECT_TRUE(asked[0].startsWith(R"(datapointReadValue.json {"address":120,"length":3,"obj":0})"));
  EXPECT_TRUE(asked[1].startsWith(R"(setpointReadValue.json {"address":10,"length":4,"obj":0})"));
  EXPECT_TRUE(asked[2].startsWith(R"(datapointReadValue.json {"address":123,"length":1,"obj":0})"));
}

// The second question draws an error reply. The expected requests are therefore address 120, the
// failing one, then address 120 again, since the cycle starts over instead of moving on.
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
  // A cycle broken off by an error does not call OnCycleDone, so its partial values are not
  // reported as a result.
  EXPECT_EQ(cycles, 0);
  EXPECT_TRUE(newRequests()[2].contains(R"("address":120)"));
  EXPECT_FALSE(tarvo_->errormessage.isEmpty());
}

// The object number 12 is sent as 0, while address 100 stays unchanged and the length is 1.
TEST_F(DeviceCycleTest, SingleReadAsksObjectZeroForObjectsAboveTen) {
  const QString reply = window_->ReadValue(3, 100, 12);
  EXPECT_EQ(window_->GetDataList(reply), "0; ");
  const QStringList asked = newRequests();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], R"(setpointReadValue.json {"address":100,"length":1,"obj":0})");
}

// While a request waits, the library wrapper pumps events, so a timer or a click can re-enter the
// window. The hook calls both handlers directly, and each has to return without sending anything.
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
  // The hook refers to local variables of this test, and the library object is shared, so the real
  // timing has to be restored before they go out of scope.
  tarvo_->setTiming(TarvoTiming::real());
  // Shows that the hook really ran; without this, a single request would prove nothing.
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(newRequests().size(), 1);
}

// The demo profile's cycle through the main window: each answer lands at its question's index
// of the first device's answer list, and the device window's "show read list" button shows the
// cycle read list.
TEST_F(DeviceCycleTest, CycleAnswersLandInTheFirstDevicesAnswerList) {
  QDir(folder_->path()).mkpath("profile");
  const QString profile = folder_->path() + "/profile/demo_English.pls";
  // QFile::copy does not overwrite, so a profile left in the shared folder would make the copy
  // fail.
  QFile::remove(profile);
  ASSERT_TRUE(QFile::copy(BRANNIC_SAMPLE_DIR "/profile/demo_English.pls", profile));
  TFormMain form;
  // Keeps the form's timed start from firing once the wait below runs the event loop.
  form.InitTimer->stop();
  // The fixture still owns the window; the form only borrows it and is destroyed first, at the end
  // of the test.
  form.TarvoDevice = window_.get();
  form.MutablePaths().plsfile = profile;
  form.OpenProfile(profile);
  form.ReloadDeviceData();
  ASSERT_EQ(window_->Questions, (QStringList{"0;4;120;3", "0;4;123;2", "0;3;10;4"}));
  ASSERT_EQ(form.ModbusPanel->FMDeviceList.Count(), 1);
  form.ConnectDeviceWindow();
  QStringList cycles;
  // Set before logging starts, so the first cycle cannot be missed.
  form.CycleObserver = [&](int, const QString& values) { cycles << values; };
  form.StartLog(false, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cycles.isEmpty(); }, 60000));
  form.StopLog();
  const QStringList answers = form.ModbusPanel->FMDeviceList.GetDevice(0)->ResponsList;
  ASSERT_EQ(answers.size(), 3);
  // Every value is closed by a semicolon, so the counts match the question lengths 3 and 2.
  EXPECT_EQ(answers[0].count(';'), 3);
  EXPECT_EQ(answers[1].count(';'), 2);
  EXPECT_EQ(answers[2], "215; 180; 1; 600; ");
  // Joined in question order, the answers give back the full cycle text, so no value is lost or
  // assigned twice.
  EXPECT_EQ(answers.join(QString()), cycles.front());
  // Drops messages shown earlier in the test, so the comparison sees only what the button shows.
  boxes_.shown.clear();
  window_->btnShowReadList->click();
  EXPECT_EQ(boxes_.texts(), QStringList{form.ModbusPanel->CycleReadListGetListText()});
  EXPECT_TRUE(boxes_.texts().front().startsWith("1;3;10;4;LoggerSetpoints;Device Logger;0;\n"));
  form.MutablePaths().plsfile.clear();
}

}  // namespace
}  // namespace brannic
