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
#include "logger_world_window.h"
#include "recorder.h"
#include "ui/datalogging.h"
#include "ui/mainform.h"
#include "ui/modbuspanel.h"
#include "ui/scope.h"
#include "ui/splash.h"
#include "ui/tarvodriver.h"

namespace brannic {
namespace {

using test::WorldPortal;

// One logger serves the whole suite and its request list keeps growing, so each test looks only at
// what came after its own SetUp. The window comes from openWindow for each test.
class DeviceCycleTest : public test::LoggerWorldTest<DeviceCycleTest> {
 protected:
  static void SetUpTestSuite() { startSuite({}, {}); }
  void SetUp() override {
    // The window is opened before the count is taken, so requests made while opening do not show
    // up in newRequests(). A fatal failure in openWindow leaves SetUp here, and the test body is
    // then not run.
    ASSERT_NO_FATAL_FAILURE(openWindow());
    before_ = world_->requests().size();
  }
  // Fetches the list anew on each call, which lets the tests poll it inside qWaitFor.
  QStringList newRequests() const { return world_->requests().mid(before_); }

  test::MessageRecorder boxes_;
  qsizetype before_ = 0;
};

TEST_F(DeviceCycleTest, CompleteCycleGivesTheValuesInQuestionOrder) {
  TTarvoDevice& w = *window_;
  // A question reads object;function;address;length. Function 4 becomes a datapoint read and
  // function 3 a setpoint read, as the requests checked below show. The lengths 3 + 4 + 1 give the
  // eight values.
  w.setQuestions({"0;4;120;3", "0;3;10;4", "0;4;123;1"});
  QStringList cycles;
  w.OnCycleDone = [&] { cycles << w.TarvoResultstring; };
  w.startLog();
  // qWaitFor keeps the event loop running, which the window's timer needs to go through the
  // questions.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cycles.isEmpty(); }, 60000));
  w.stopLog();
  const QStringList values = cycles.front().split("; ");
  ASSERT_EQ(values.size(), 9) << cycles.front().toStdString();  // 8 values, each closed by "; "
  // The first question fills indexes 0 to 2, so the four setpoints start at index 3.
  EXPECT_EQ(values.mid(3, 4), (QStringList{"215", "180", "1", "600"}));  // the profile's setpoints
  for (int i = 0; i < 3; ++i) {
    const int tenths = values[i].toInt();
    EXPECT_GE(tenths, 165);
    EXPECT_LE(tenths, 265);
  }
  const QStringList asked = newRequests();
  // At least three and not exactly three: the next cycle may already have sent a request before
  // stopLog.
  ASSERT_GE(asked.size(), 3);
  EXPECT_TRUE(asked[0].startsWith(R"(datapointReadValue.json {"address":120,"length":3,"obj":0})"));
  EXPECT_TRUE(asked[1].startsWith(R"(setpointReadValue.json {"address":10,"length":4,"obj":0})"));
  EXPECT_TRUE(asked[2].startsWith(R"(datapointReadValue.json {"address":123,"length":1,"obj":0})"));
}

TEST_F(DeviceCycleTest, ErrorReplyShowsErrorComAndRestartsAtOnce) {
  TTarvoDevice& w = *window_;
  // Object 9 is the one the simulated logger answers with an error. The first question succeeds,
  // the second fails, and the third request must therefore be the first question again.
  w.setQuestions({"0;4;120;1", "9;4;1;1"});
  int cycles = 0;
  w.OnCycleDone = [&] { ++cycles; };
  w.startLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.LblTarvo->text().endsWith(" -> Error Com"); }, 60000));
  EXPECT_EQ(w.LedTarvo->TrueColor(), QColor(Qt::red));
  // The first question follows without the pause.
  ASSERT_TRUE(QTest::qWaitFor([&] { return newRequests().size() >= 3; }, 60000));
  w.stopLog();
  // A cycle broken off by an error must not be reported as done, even though its first question
  // was answered.
  EXPECT_EQ(cycles, 0);
  EXPECT_TRUE(newRequests()[2].contains(R"("address":120)"));
  EXPECT_FALSE(tarvo_->errormessage.isEmpty());
}

TEST_F(DeviceCycleTest, SingleReadAsksObjectZeroForObjectsAboveTen) {
  // The arguments are function, address, object, an order unlike that of a question string. Object
  // 12 goes out as "obj":0.
  const QString reply = window_->ReadValue(3, 100, 12);
  EXPECT_EQ(window_->GetDataList(reply), "0; ");
  const QStringList asked = newRequests();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], R"(setpointReadValue.json {"address":100,"length":1,"obj":0})");
}

TEST_F(DeviceCycleTest, EventsDuringTheRequestPumpStartNoSecondRequest) {
  TTarvoDevice& w = *window_;
  // A question has to be set, or the timer call in the pump would have nothing to send and the
  // test would prove nothing.
  w.setQuestions({"0;4;120;1"});
  TarvoTiming timing = TarvoTiming::real();
  int pumps = 0;
  // Plays events that arrive while a request is under way: a timer tick and a click on the ping
  // button. Both must be turned away, so the two pumps counted below still leave a single request.
  timing.pumpEvents = [&] {
    ++pumps;
    w.timerQueryTimer();
    w.btnPing->click();
  };
  tarvo_->setTiming(timing);
  window_->ReadValue(4, 120, 0);
  // The pump holds references to locals of this test, so the real timing must be back before they
  // go out of scope.
  tarvo_->setTiming(TarvoTiming::real());
  EXPECT_EQ(pumps, 2);
  EXPECT_EQ(newRequests().size(), 1);
}

// The real update step on real cycles: each cycle becomes a datalog line, chart points and,
// every second line, a partial datalog file.
TEST_F(DeviceCycleTest, CyclesBecomeChartPointsThroughTheUpdateStep) {
  TTarvoDevice& w = *window_;
  QDir(folder_->path()).mkpath("log/userlog");
  TScope scope;
  // The fourth field is the column in the datalog line. The questions give addresses 120 to 124
  // from column 3 on, so T1 takes address 120 and Seconds, in column 6, takes address 123, the
  // seconds counter.
  scope.setGraphPoints({"T1;1;red;3;0;1;0;;;;;;1", "Seconds;2;blue;6;0;0;200;;;;;;1"}, {});
  scope.GraphInit(true);
  TUpdateTimerCallBackEvents events;
  events.DatalogCount = 2;
  TDataLogging logging(scope, events);
  w.setQuestions({"0;4;120;3", "0;4;123;2"});
  // The cycle's values reach the logging only through events.str_ModbusEthernet; the update step
  // hooked up below is what turns them into a line.
  w.OnCycleDone = [&] { events.str_ModbusEthernet = w.TarvoResultstring; };
  w.MainUpdateStep = [&] { logging.UpdateTimerTimer(); };
  // StartLog and StopLog of the logging drive the device window through these two hooks, so the
  // test never starts the window itself.
  logging.deviceStartLog = [&] { w.startLog(); };
  logging.deviceStopLog = [&] { w.stopLog(); };
  ASSERT_EQ(logging.StartLog(false, true), 0);
  // The logger's seconds counter moves on between lines.
  auto counterMoved = [&] {
    // Three samples also mean that the second line has passed, the one that brings the partial
    // file checked below. Comparing last with first shows that fresh values arrive and not one
    // repeated answer.
    const auto& seconds = scope.store().DataLogDataValues[1];
    return seconds.size() >= 3 && seconds.back() > seconds.front();
  };
  ASSERT_TRUE(QTest::qWaitFor(counterMoved, 60000));
  // Logging stops before anything is counted, so that samples and chart points can be compared
  // without new lines coming in between.
  logging.StopLog();
  const std::int64_t lines = scope.store().sampleCount();
  EXPECT_EQ(scope.channelPoints(0).size(), lines);
  EXPECT_EQ(scope.channelPoints(1).size(), lines);
  for (int i = 0; i < lines; ++i) {
    // The logger sends tenths, 165 to 265, and the chart shows them divided by ten.
    EXPECT_GE(scope.channelPoints(0)[i].y(), 16.5);
    EXPECT_LE(scope.channelPoints(0)[i].y(), 26.5);
  }
  EXPECT_TRUE(scope.channel(1)->name().startsWith("Seconds:["));
  const QStringList partial =
      QDir(folder_->path() + "/log/userlog").entryList({"datalog*partial.csv"}, QDir::Files);
  ASSERT_FALSE(partial.isEmpty());
  QStringList fileLines;
  ASSERT_TRUE(ReadTextFileLines(folder_->path() + "/log/userlog/" + partial.front(), fileLines));
  // The data lines come first, numbered from 1, and the header closes the file.
  EXPECT_TRUE(fileLines.back().startsWith(";[HeaderStart]"));
  EXPECT_TRUE(fileLines.front().startsWith("1;"));
}

// The demo profile's cycle through the main window: each answer lands at its question's index
// of the first device's answer list, and the device window's "show read list" button shows the
// cycle read list.
TEST_F(DeviceCycleTest, CycleAnswersLandInTheFirstDevicesAnswerList) {
  QDir(folder_->path()).mkpath("profile");
  const QString profile = folder_->path() + "/profile/demo_English.pls";
  // QFile::copy does not overwrite, so a profile already in the folder would make the copy fail.
  QFile::remove(profile);
  ASSERT_TRUE(QFile::copy(BRANNIC_SAMPLE_DIR "/profile/demo_English.pls", profile));
  TFormMain form;
  // Stopped before the event loop runs, so that the form is set up by the explicit calls below
  // alone.
  form.InitTimer()->stop();
  // The form gets a plain pointer; the fixture keeps ownership, and its window outlives the form,
  // which is local to this test.
  form.setTarvoDevice(window_.get());
  form.MutablePaths().plsfile = profile;
  form.OpenProfile(profile);
  form.ReloadDeviceData();
  // This order decides where the answers land: index 0 and 1 hold the datapoints, index 2 the
  // setpoints.
  ASSERT_EQ(window_->Questions, (QStringList{"0;4;120;3", "0;4;123;2", "0;3;10;4"}));
  ASSERT_EQ(form.ModbusPanel()->FMDeviceList.Count(), 1);
  form.ConnectDeviceWindow();
  QStringList cycles;
  form.setCycleObserver([&](int, const QString& values) { cycles << values; });
  form.StartLog(false, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cycles.isEmpty(); }, 60000));
  form.StopLog();
  const QStringList answers = form.ModbusPanel()->FMDeviceList.GetDevice(0)->ResponsList;
  ASSERT_EQ(answers.size(), 3);
  // Every value is closed by a semicolon, so the count equals the question's length: 3 here and 2
  // for the next one.
  EXPECT_EQ(answers[0].count(';'), 3);
  EXPECT_EQ(answers[1].count(';'), 2);
  EXPECT_EQ(answers[2], "215; 180; 1; 600; ");
  // Each answer keeps its closing "; ", so joining them without a separator gives exactly the
  // string the cycle reported.
  EXPECT_EQ(answers.join(QString()), cycles.front());
  // Drops boxes shown earlier, leaving only the one the button brings up.
  boxes_.shown.clear();
  window_->btnShowReadList->click();
  EXPECT_EQ(boxes_.texts(), QStringList{form.ModbusPanel()->CycleReadListGetListText()});
  EXPECT_TRUE(boxes_.texts().front().startsWith("1;3;10;4;LoggerSetpoints;Device Logger;0;\n"));
  form.MutablePaths().plsfile.clear();
}

}  // namespace
}  // namespace brannic
